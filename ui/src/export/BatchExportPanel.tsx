// The batch export panel: rows of files, a template's options, a LUT choice, and the progress of
// one run from the native export queue's events.
import { useEffect, useState } from 'react';
import { Check, Loader2, X, XCircle } from 'lucide-react';
import { useT } from '../i18n';
import { useShellStore } from '../stores/shellStore';
import { useTabStore } from '../stores/tabStore';
import { MarkIcon } from '../shell/MarkIcon';
import { Modal } from '../shell/modal';
import {
  addCurrentImage,
  addFiles,
  cancel,
  clearRows,
  closePanel,
  loadCustomLut,
  openPanel,
  pendingRows,
  presetIcon,
  removeCustomLut,
  removeRow,
  retryFailed,
  setLutChoice,
  setOptions,
  setRowLut,
  setStrength,
  start,
  useBatchStore,
  type LutChoice,
} from './batchStore';
import { BUILT_IN_TEMPLATES, loadUserTemplates } from './exportRules';
import { activeImageId } from './fullResChain';
import { defaultExportOptions, gatherRecipeParams } from './recipe';
import './export.css';

const fileName = (p: string) => p.split(/[\\/]/).pop() ?? p;
const START_GUARD_MS = 1000;

function BatchPanelBody({ onClose }: { onClose(): void }) {
  const { t } = useT();
  const s = useBatchStore();
  const tab = useTabStore((x) => x.tabs.find((tb) => tb.tabId === x.activeTabId) ?? null);
  const currentPath = tab?.filePath ?? null;
  const [templateId, setTemplateId] = useState('');
  const [fullRes, setFullRes] = useState(false);
  const templates = [...BUILT_IN_TEMPLATES, ...loadUserTemplates()];

  useEffect(() => {
    void openPanel();
    return () => closePanel();
  }, []);

  const choiceLabel = (c: LutChoice | undefined) => {
    if (!c || c === 'off') return t('batch.none');
    if (c === 'custom') return s.customLut ? <MarkIcon mark="📁" size={12} label={s.customLut.title} /> : '?';
    if (c.startsWith('preset:')) {
      const preset = s.presets.find((p) => p.id === c.slice(7));
      return preset ? <MarkIcon mark={presetIcon(preset.id)} size={12} label={preset.title} /> : '?';
    }
    return '?';
  };
  const failedCount = Object.values(s.progress).filter((p) => p.status === 'failed').length;
  const pendingCount = pendingRows(s).length;
  // Start takes Cancel's place when a run ends: it stays disabled for a moment, so a click meant
  // for Cancel (or a double click on it) does not start the rows again.
  const [justEnded, setJustEnded] = useState(false);
  const [wasRunning, setWasRunning] = useState(s.running);
  if (wasRunning !== s.running) {
    setWasRunning(s.running);
    if (!s.running) setJustEnded(true);
  }
  useEffect(() => {
    if (!justEnded) return;
    const timer = setTimeout(() => setJustEnded(false), START_GUARD_MS);
    return () => clearTimeout(timer);
  }, [justEnded]);
  const sum = s.summary;

  return (
    <>
      <div className="qs-modal-header">
        <h2 id="qs-batch-title">
          {t('batch.title')} <span className="qs-muted">({s.rows.length})</span>
        </h2>
        <button type="button" className="qs-icon-btn" aria-label={t('general.close')} onClick={onClose} disabled={s.running}>
          <X size={16} />
        </button>
      </div>
      <div className="qs-export-row">
        <button type="button" className="qs-btn" data-testid="batch-current" disabled={!currentPath || s.running} onClick={() => void addCurrentImage(currentPath, gatherRecipeParams(), { on: fullRes, imageId: tab?.imageId || activeImageId() })}>
          {t('batch.current')}
        </button>
        <button type="button" className="qs-btn" data-testid="batch-add" disabled={s.running} onClick={() => void addFiles(gatherRecipeParams(), { raw: t('batch.filterRaw'), all: t('batch.filterAllImages') })}>
          {t('batch.addFiles')}
        </button>
        <button type="button" className="qs-btn" data-testid="batch-clear" disabled={s.running || s.rows.length === 0} onClick={clearRows}>
          {t('batch.clear')}
        </button>
        <label className="qs-check">
          <input type="checkbox" checked={fullRes} onChange={(e) => setFullRes(e.target.checked)} />
          {t('export.fullres')}
        </label>
      </div>
      <label className="qs-field">
        <span>{t('export.template')}</span>
        <select
          className="qs-input"
          value={templateId}
          data-testid="batch-template"
          onChange={(e) => {
            setTemplateId(e.target.value);
            const tpl = templates.find((x) => x.id === e.target.value);
            setOptions(tpl ? tpl.options : defaultExportOptions());
          }}
        >
          <option value="">{t('export.template')}</option>
          {templates.map((x) => (
            <option key={x.id} value={x.id}>
              {x.nameKey ? t(x.nameKey) : x.name}
            </option>
          ))}
        </select>
      </label>
      <div className="qs-batch-lut" data-testid="batch-lut">
        <button type="button" className={`qs-chip ${s.lutChoice === 'off' ? 'qs-chip-on' : ''}`} onClick={() => setLutChoice('off')}>
          {t('batch.off')}
        </button>
        <button type="button" className={`qs-chip ${s.lutChoice === 'custom' ? 'qs-chip-on' : ''}`} onClick={() => void loadCustomLut('Cube LUT')}>
          {s.customLut ? (
            <>
              <MarkIcon mark="📁" size={13} /> {s.customLut.title}
            </>
          ) : (
            t('batch.customCube')
          )}
        </button>
        {s.customLut && (
          <button type="button" className="qs-icon-btn" aria-label={t('batch.removeCustomLut')} title={t('batch.removeCustomLut')} onClick={removeCustomLut}>
            <X size={12} />
          </button>
        )}
        <span className="qs-muted">{s.presets.length === 0 ? t('batch.loading') : t('batch.builtIn')}</span>
        {s.presets.map((p) => (
          <button key={p.id} type="button" title={p.title} data-testid={`batch-preset-${p.id}`} className={`qs-chip ${s.lutChoice === `preset:${p.id}` ? 'qs-chip-on' : ''}`} onClick={() => setLutChoice(`preset:${p.id}`)}>
            <MarkIcon mark={presetIcon(p.id)} label={p.title} />
          </button>
        ))}
        {s.lutChoice !== 'off' && (
          <label className="qs-field">
            <span>
              {t('batch.strength')} {Math.round(s.strength * 100)}%
            </span>
            <input type="range" min={0} max={1} step={0.01} value={s.strength} data-testid="batch-strength" onChange={(e) => setStrength(Number(e.target.value))} />
          </label>
        )}
        <p className="qs-muted">{t('batch.lutHelp')}</p>
      </div>
      <ul className="qs-batch-rows" data-testid="batch-rows">
        {s.rows.length === 0 && <li className="qs-muted">{t('batch.empty')}</li>}
        {s.rows.map((row, i) => {
          const p = s.progress[i];
          // A refused row was never queued, so it may still be removed.
          const removable = !p?.status || (!!sum?.refused && p.status === 'failed');
          return (
            <li key={`${row.input}-${i}`} className="qs-batch-row" data-testid="batch-row" data-status={p?.status ?? ''}>
              <span className="qs-batch-status">
                {p?.status === 'running' && <Loader2 size={14} className="qs-spin" />}
                {p?.status === 'ok' && <Check size={14} color="#3ba55d" />}
                {p?.status === 'failed' && <XCircle size={14} color="#e5484d" />}
              </span>
              <span title={row.input}>{fileName(row.input)}</span>
              <span className="qs-muted">→ {fileName(row.output)}</span>
              {p?.status === 'failed' && p.error && <span className="qs-export-error">{p.error}</span>}
              {typeof p?.elapsedMs === 'number' && <span className="qs-muted">{(p.elapsedMs / 1000).toFixed(1)}s</span>}
              {!s.running && (
                <label className="qs-check">
                  <input type="checkbox" checked={!!row.useItemLut} onChange={(e) => setRowLut(i, { useItemLut: e.target.checked })} />
                  {t('batch.overrideLut')}
                </label>
              )}
              {row.useItemLut && !s.running ? (
                <select className="qs-input" value={row.itemLut ?? 'off'} onChange={(e) => setRowLut(i, { itemLut: e.target.value })}>
                  <option value="off">{t('batch.none')}</option>
                  {s.presets.map((pr) => (
                    <option key={pr.id} value={`preset:${pr.id}`}>
                      {pr.title}
                    </option>
                  ))}
                  {s.customLut && <option value="custom">{s.customLut.title}</option>}
                </select>
              ) : (
                !row.useItemLut && (
                  <span className="qs-muted">
                    ({t('batch.followGlobal')}: {choiceLabel(s.lutChoice)})
                  </span>
                )
              )}
              {!s.running && removable && (
                <button type="button" className="qs-icon-btn" aria-label={t('general.remove')} onClick={() => removeRow(i)}>
                  <X size={12} />
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {s.error && (
        <p className="qs-export-error" role="alert" data-testid="batch-error">
          {s.error}
        </p>
      )}
      {sum && (
        <p className="qs-batch-summary" data-testid="batch-summary">
          {sum.refused
            ? t('batch.refused', { refused: sum.refused, total: sum.total })
            : sum.cancelled
            ? `${t('batch.cancelled')} ${sum.processed} ${t('batch.images')}`
            : `${t('batch.finished')}：${sum.succeeded} ${t('batch.succeeded')} / ${sum.failed} ${t('batch.failed')}（${(sum.elapsedMs / 1000).toFixed(1)}s）`}
        </p>
      )}
      <div className="qs-modal-footer">
        {sum && !sum.cancelled && !sum.refused && failedCount > 0 && !s.running && (
          <button type="button" className="qs-btn" data-testid="batch-retry" onClick={() => void retryFailed()}>
            {t('batch.retry')}（{failedCount}）
          </button>
        )}
        <span className="qs-topbar-spacer" />
        {s.running ? (
          <button type="button" className="qs-btn" data-testid="batch-cancel" onClick={() => void cancel()}>
            {t('batch.cancelBtn')}
          </button>
        ) : (
          <button type="button" className="qs-btn qs-btn-accent" data-testid="batch-start" disabled={pendingCount === 0 || !s.listenerReady || justEnded} onClick={() => void start()}>
            {t('batch.startBtn')}
          </button>
        )}
      </div>
    </>
  );
}

export default function BatchExportPanel() {
  const open = useShellStore((s) => s.dialogs.batchExport);
  const close = () => useShellStore.getState().closeDialog('batchExport');
  if (!open) return null;
  return (
    <Modal onClose={() => !useBatchStore.getState().running && close()} labelledBy="qs-batch-title" className="qs-batch-panel" testId="batch-panel" closeOnBackdrop={false}>
      <BatchPanelBody onClose={close} />
    </Modal>
  );
}
