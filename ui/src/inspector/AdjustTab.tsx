// The adjust tab: scope, auto-enhance, presets, the live histogram and the develop sections of
// the active image layer; on a large image's tab (a pyramid, no layers) the histogram and the
// global develop sections, whose values the full-resolution export develops with.
import { lazy, Suspense, useState } from 'react';
import { useT } from '../i18n';
import { FILTER_PRESETS, type LayerRow } from '../develop/layersStore';
import { freshLayerParams, type LayerParams } from '../develop/layerParams';
import { useParamStore, type GlobalParams } from '../develop/paramStore';
import type { Develop } from '../develop/toneDefaults';
import type { PaintMaskTarget } from '../canvas/canvasApi';
import type { InspectorHandlers } from './handlers';
import { Section, Slider, Toggle } from './controls';
import { Histogram } from './Histogram';
import { MaskCards } from './MaskCards';

const CurvesEditor = lazy(() => import('../develop/tone/CurvesEditor'));
const LevelsEditor = lazy(() => import('../develop/tone/LevelsEditor'));
const ShadowHighlightEditor = lazy(() => import('../develop/tone/ShadowHighlightEditor'));

const LAYER_SLIDERS: { key: 'brightness' | 'contrast' | 'saturation' | 'blur'; label: string; min: number }[] = [
  { key: 'brightness', label: 'adjust.brightness', min: -1 },
  { key: 'contrast', label: 'adjust.contrast', min: -1 },
  { key: 'saturation', label: 'adjust.saturation', min: -1 },
  { key: 'blur', label: 'adjust.blur', min: 0 },
];

const DEVELOP_GROUPS: { title: string; sliders: { key: keyof Develop; label: string; min: number; max: number }[] }[] = [
  {
    title: 'develop.raw',
    sliders: [
      { key: 'temperature', label: 'develop.temperature', min: -100, max: 100 },
      { key: 'tint', label: 'develop.tint', min: -100, max: 100 },
      { key: 'distortion', label: 'develop.distortion', min: -100, max: 100 },
      { key: 'chromaticAberration', label: 'develop.chromaticAberration', min: 0, max: 100 },
    ],
  },
  {
    title: 'develop.detail',
    sliders: [
      { key: 'sharpen', label: 'develop.sharpen', min: 0, max: 100 },
      { key: 'noiseReduction', label: 'develop.noiseReduction', min: 0, max: 100 },
    ],
  },
  {
    title: 'develop.effects',
    sliders: [
      { key: 'vignette', label: 'develop.vignette', min: -100, max: 100 },
      { key: 'grain', label: 'develop.grain', min: 0, max: 100 },
    ],
  },
];

type Props = {
  layer: LayerRow | null;
  params: LayerParams | undefined;
  global: GlobalParams;
  paintTarget: PaintMaskTarget | null;
  handlers: InspectorHandlers;
  // The image id of the active tab's pyramid, when it shows one.
  pyramidId?: string | null;
};

export function AdjustTab({ layer, params, global, paintTarget, handlers: h, pyramidId }: Props) {
  const { t } = useT();
  const [enhancing, setEnhancing] = useState(false);
  if (pyramidId) return <PyramidAdjust imageId={pyramidId} global={global} handlers={h} />;
  if (!layer || layer.object.type !== 'image') return <div className="qs-empty">{t('adjust.noLayer')}</div>;
  const id = layer.id;
  const p = { ...freshLayerParams(), ...params };
  const autoEnhance = async () => {
    setEnhancing(true);
    try {
      await h.onAutoEnhance();
    } finally {
      setEnhancing(false);
    }
  };
  const toggle = (key: 'grayscale' | 'sepia' | 'invert', on: boolean) => {
    h.onFilterChange(id, key, on);
    h.onFilterChangeCommitted(id, key, on);
  };
  return (
    <div className="qs-adjust-tab" data-testid="adjust-tab">
      <div className="qs-scope" role="group" aria-label={t('adjust.scope.label')}>
        {(['layer', 'below'] as const).map((s) => (
          <button
            key={s}
            type="button"
            className={`qs-chip ${global.adjustScope === s ? 'qs-chip-on' : ''}`}
            aria-pressed={global.adjustScope === s}
            title={t(s === 'layer' ? 'adjust.scope.layerHint' : 'adjust.scope.belowHint')}
            onClick={() => h.onAdjustScopeChange(s)}
          >
            {t(s === 'layer' ? 'adjust.scope.layer' : 'adjust.scope.below')}
          </button>
        ))}
      </div>
      {global.adjustScope === 'below' && <div className="qs-warning">{t('adjust.scope.belowWarning')}</div>}
      <button type="button" className="qs-btn qs-btn-accent qs-wide" title={t('adjust.autoHint')} disabled={enhancing} onClick={() => void autoEnhance()}>
        {enhancing ? t('adjust.autoRunning') : t('adjust.auto')}
      </button>
      <div className="qs-preset-grid">
        {FILTER_PRESETS.map((preset) => (
          <button key={preset.name} type="button" className="qs-btn" onClick={() => h.onApplyPreset(preset)}>
            {preset.nameKey ? t(preset.nameKey) : preset.name}
          </button>
        ))}
      </div>
      <Histogram />
      <Section title={t('rp.basic')} testId="basic-section">
        <ExposureSlider global={global} handlers={h} />
        {LAYER_SLIDERS.map((s) => (
          <Slider
            key={s.key}
            label={t(s.label)}
            testId={`adjust-${s.key}`}
            min={s.min}
            max={1}
            step={0.01}
            value={Number(p[s.key]) || 0}
            onChange={(v) => h.onFilterChange(id, s.key, v)}
            onCommit={(v) => h.onFilterChangeCommitted(id, s.key, v)}
          />
        ))}
      </Section>
      <MaskCards layerId={id} masks={p.masks ?? []} paintTarget={paintTarget} handlers={h} />
      <ToneSections curvesKey={id} curves={p.curves} global={global} handlers={h} />
      <Section title={t('rp.effects')} defaultOpen={false} testId="filter-effects-section">
        <div className="qs-button-row">
          <Toggle label={t('adjust.grayscale')} on={!!p.grayscale} testId="adjust-grayscale" onToggle={(v) => toggle('grayscale', v)} />
          <Toggle label={t('adjust.sepia')} on={!!p.sepia} testId="adjust-sepia" onToggle={(v) => toggle('sepia', v)} />
          <Toggle label={t('adjust.invert')} on={!!p.invert} testId="adjust-invert" onToggle={(v) => toggle('invert', v)} />
        </div>
      </Section>
      <button type="button" className="qs-btn qs-wide" onClick={() => h.onResetFilters(id)}>
        {t('adjust.reset')}
      </button>
    </div>
  );
}

function ExposureSlider({ global, handlers: h }: { global: GlobalParams; handlers: InspectorHandlers }) {
  const { t } = useT();
  return (
    <Slider
      label={t('adjust.exposure').replace(' (WebGL)', '')}
      testId="adjust-exposure"
      min={-3}
      max={3}
      step={0.1}
      value={typeof global.exposure === 'number' ? global.exposure : 0}
      onChange={h.onExposureChange}
      onCommit={h.onExposureChangeCommitted}
    />
  );
}

// Curves (kept under `curvesKey`: the layer's id, or a pyramid's image id), levels,
// shadows/highlights and the RAW, detail and effect sliders.
function ToneSections({ curvesKey, curves, global, handlers: h }: { curvesKey: string; curves: unknown; global: GlobalParams; handlers: InspectorHandlers }) {
  const { t } = useT();
  const develop = global.develop;
  return (
    <>
      <Section title={t('rp.tone')} defaultOpen={false} testId="tone-section">
        <Suspense fallback={<div className="qs-muted">…</div>}>
          <CurvesEditor
            curves={(curves as never) ?? null}
            onCurvesChange={(c) => h.onFilterChange(curvesKey, 'curves', c)}
            onCurvesChangeCommitted={() => h.onFilterChangeCommitted(curvesKey, 'curves', latestCurves(curvesKey))}
          />
          <LevelsEditor levels={global.levels} onChange={h.onLevelsChange} onChangeCommitted={h.onLevelsChangeCommitted} />
        </Suspense>
      </Section>
      <Section title={t('sh.title')} defaultOpen={false} testId="shadow-highlight-section">
        <Suspense fallback={<div className="qs-muted">…</div>}>
          <ShadowHighlightEditor shadowHighlight={global.shadowHighlight} onChange={h.onShadowHighlightChange} onChangeCommitted={h.onShadowHighlightCommitted} />
        </Suspense>
      </Section>
      <Section title={t('develop.raw')} defaultOpen={false} testId="develop-section">
        {DEVELOP_GROUPS.map((g, gi) => (
          <div key={g.title} className="qs-subsection">
            {gi > 0 && <div className="qs-subheading">{t(g.title)}</div>}
            {g.sliders.map((s) => (
              <Slider
                key={s.key}
                label={t(s.label)}
                testId={`develop-${s.key}`}
                min={s.min}
                max={s.max}
                step={1}
                value={Number(develop?.[s.key]) || 0}
                onChange={(v) => h.onDevelopChange({ ...develop, [s.key]: v })}
                onCommit={(v) => h.onDevelopCommitted({ ...develop, [s.key]: v })}
              />
            ))}
          </div>
        ))}
      </Section>
    </>
  );
}

// A pyramid tab has no layers: the global develop settings only, drawn by the pyramid view.
function PyramidAdjust({ imageId, global, handlers: h }: { imageId: string; global: GlobalParams; handlers: InspectorHandlers }) {
  const { t } = useT();
  const curves = useParamStore((s) => s.perLayer[imageId]?.curves);
  return (
    <div className="qs-adjust-tab" data-testid="adjust-tab" data-pyramid={imageId}>
      <div className="qs-muted">{t('adjust.pyramidHint')}</div>
      <Histogram />
      <Section title={t('rp.basic')} testId="basic-section">
        <ExposureSlider global={global} handlers={h} />
      </Section>
      <ToneSections curvesKey={imageId} curves={curves} global={global} handlers={h} />
      <button type="button" className="qs-btn qs-wide" onClick={() => h.onResetFilters(imageId)}>
        {t('adjust.reset')}
      </button>
    </div>
  );
}

// The curves editor commits without a value: the layer's stored curves are the ones it last sent.
function latestCurves(layerId: string): unknown {
  return useParamStore.getState().perLayer[layerId]?.curves ?? null;
}
