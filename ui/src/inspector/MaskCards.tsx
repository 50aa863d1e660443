// The local adjustments of the adjust tab: add buttons and one card per mask.
import { useState } from 'react';
import { useT } from '../i18n';
import type { LocalMask } from '../develop/layerParams';
import type { PaintMaskTarget } from '../canvas/canvasApi';
import { errorText, showAlert } from '../stores/alert';
import type { InspectorHandlers } from './handlers';
import { NumberField, Section, Slider } from './controls';
import { addMask, canAddPaintMask, clampUnit, GEOMETRY, MASK_ADJUSTMENTS, maskTitle, patchAdjustment, patchMask, removeMask } from './maskEdits';

type Props = {
  layerId: string;
  masks: LocalMask[];
  paintTarget: PaintMaskTarget | null;
  handlers: Pick<InspectorHandlers, 'onFilterChange' | 'onFilterChangeCommitted' | 'onPaintTargetChange' | 'onRebuildAiMask'>;
};

export function MaskCards({ layerId, masks, paintTarget, handlers }: Props) {
  const { t } = useT();
  const [rebuilding, setRebuilding] = useState<string | null>(null);
  const change = (list: LocalMask[]) => handlers.onFilterChange(layerId, 'masks', list);
  const commit = (list: LocalMask[]) => handlers.onFilterChangeCommitted(layerId, 'masks', list);
  const now = (list: LocalMask[]) => {
    change(list);
    commit(list);
  };
  const rebuild = async (maskId: string) => {
    setRebuilding(maskId);
    try {
      await handlers.onRebuildAiMask(layerId, maskId);
    } catch (e) {
      showAlert(`${t('mask.rebuildFailed')}: ${errorText(e)}`);
    } finally {
      setRebuilding(null);
    }
  };
  const isTarget = (m: LocalMask) => paintTarget?.layerId === layerId && paintTarget.maskId === m.id;
  return (
    <Section title={t('mask.title')} meta={masks.length} defaultOpen={false} testId="masks-section">
      <div className="qs-button-row">
        <button type="button" className="qs-btn" onClick={() => now(addMask(masks, 'linear', layerId))}>
          {t('mask.addLinear')}
        </button>
        <button type="button" className="qs-btn" onClick={() => now(addMask(masks, 'radial', layerId))}>
          {t('mask.addRadial')}
        </button>
        <button type="button" className="qs-btn" disabled={!canAddPaintMask(masks)} onClick={() => now(addMask(masks, 'paint', layerId))}>
          {t('mask.addPaint')}
        </button>
      </div>
      {masks.map((m, i) => (
        <div key={m.id} className="qs-mask-card" data-testid="mask-card" data-mask-id={m.id}>
          <div className="qs-mask-title">{maskTitle(m, i, t)}</div>
          <div className="qs-button-row">
            {m.type === 'ai' && (
              <button type="button" className="qs-btn" disabled={rebuilding !== null} onClick={() => void rebuild(m.id)}>
                {rebuilding === m.id ? t('mask.rebuilding') : t('mask.rebuild')}
              </button>
            )}
            {m.type === 'paint' && (
              <>
                <button
                  type="button"
                  className={`qs-btn ${isTarget(m) ? 'qs-on' : ''}`}
                  onClick={() => handlers.onPaintTargetChange(isTarget(m) ? null : { layerId, maskId: m.id, mode: 'add' })}
                >
                  {isTarget(m) ? t('mask.paintStop') : t('mask.paint')}
                </button>
                {(['add', 'erase'] as const).map((mode) => (
                  <button
                    key={mode}
                    type="button"
                    className={`qs-btn ${isTarget(m) && paintTarget?.mode === mode ? 'qs-on' : ''}`}
                    onClick={() => handlers.onPaintTargetChange(isTarget(m) ? { layerId, maskId: m.id, mode } : null)}
                  >
                    {t(mode === 'add' ? 'mask.paintAdd' : 'mask.paintErase')}
                  </button>
                ))}
              </>
            )}
            <button type="button" className={`qs-btn ${m.invert ? 'qs-on' : ''}`} aria-pressed={!!m.invert} onClick={() => now(patchMask(masks, m.id, { invert: !m.invert }))}>
              {t('mask.invert')}
            </button>
            <button
              type="button"
              className="qs-btn qs-danger"
              onClick={() => {
                if (isTarget(m)) handlers.onPaintTargetChange(null);
                now(removeMask(masks, m.id));
              }}
            >
              {t('mask.delete')}
            </button>
          </div>
          <Slider
            label={t('mask.feather')}
            min={0}
            max={1}
            step={0.01}
            value={typeof m.feather === 'number' ? m.feather : 0.15}
            onChange={(v) => change(patchMask(masks, m.id, { feather: v }))}
            onCommit={(v) => commit(patchMask(masks, m.id, { feather: v }))}
          />
          {(m.type === 'radial' || m.type === 'linear') && (
            <div className="qs-field-grid">
              {GEOMETRY[m.type].map((g) => (
                <NumberField
                  key={String(g.key)}
                  label={g.label.startsWith('mask.') ? t(g.label) : g.label}
                  step={0.01}
                  value={Number(m[g.key] ?? 0)}
                  onChange={(v) => change(patchMask(masks, m.id, { [g.key]: clampUnit(v) }))}
                  onCommit={(v) => commit(patchMask(masks, m.id, { [g.key]: clampUnit(v) }))}
                />
              ))}
            </div>
          )}
          {MASK_ADJUSTMENTS.map((a) => (
            <Slider
              key={a.key}
              label={t(a.label)}
              min={a.min}
              max={a.max}
              step={a.step}
              value={Number(m.adjustments?.[a.key] ?? 0)}
              onChange={(v) => change(patchAdjustment(masks, m.id, a.key, v))}
              onCommit={(v) => commit(patchAdjustment(masks, m.id, a.key, v))}
            />
          ))}
        </div>
      ))}
    </Section>
  );
}
