// The properties tab: position and size, transform, blend mode and layer effects of the active
// layer's object.
import { useEffect, useState } from 'react';
import { useT } from '../i18n';
import type { LayerRow } from '../develop/layersStore';
import { normalizeLayerEffects, type LayerEffects } from '../develop/layerParams';
import { useParamStore } from '../develop/paramStore';
import type { InspectorHandlers } from './handlers';
import { NumberField, Section, Slider, Toggle } from './controls';
import { pickerColour, scaleForSize, withEffectChange } from './propertyMath';

export const BLEND_MODES: { value: string; key: string }[] = [
  { value: 'source-over', key: 'properties.blend.normal' },
  { value: 'multiply', key: 'properties.blend.multiply' },
  { value: 'screen', key: 'properties.blend.screen' },
  { value: 'overlay', key: 'properties.blend.overlay' },
  { value: 'darken', key: 'properties.blend.darken' },
  { value: 'lighten', key: 'properties.blend.lighten' },
  { value: 'difference', key: 'properties.blend.difference' },
  { value: 'exclusion', key: 'properties.blend.exclusion' },
  { value: 'color-dodge', key: 'properties.blend.dodge' },
  { value: 'color-burn', key: 'properties.blend.burn' },
  { value: 'hard-light', key: 'properties.blend.hard' },
  { value: 'soft-light', key: 'properties.blend.soft' },
];

type Props = { layer: LayerRow | null; handlers: Pick<InspectorHandlers, 'onPropertyChange' | 'onEffectsChange'> };

// Re-renders when the object moves on the canvas (the object is mutated in place).
function useObjectTick(layer: LayerRow | null): void {
  const [, tick] = useState(0);
  useEffect(() => {
    const c = layer?.object.canvas as unknown as { on?(e: string, f: () => void): void; off?(e: string, f: () => void): void } | null | undefined;
    if (!c?.on) return;
    const f = () => tick((n) => n + 1);
    c.on('object:modified', f);
    c.on('object:moving', f);
    c.on('object:scaling', f);
    c.on('object:rotating', f);
    return () => {
      c.off?.('object:modified', f);
      c.off?.('object:moving', f);
      c.off?.('object:scaling', f);
      c.off?.('object:rotating', f);
    };
  }, [layer?.object]);
}

export function PropertiesTab({ layer, handlers }: Props) {
  const { t } = useT();
  const [, tick] = useState(0);
  const [draft, setDraft] = useState<LayerEffects | null>(null);
  useObjectTick(layer);
  const stored = useParamStore((s) => (layer ? s.perLayer[layer.id]?.effects : undefined));
  if (!layer) return <div className="qs-empty">{t('properties.noLayer')}</div>;
  const o = layer.object;
  const id = layer.id;
  const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  const width = num(o.width, 0);
  const height = num(o.height, 0);
  const change = (key: string, value: unknown, commit = false) => {
    handlers.onPropertyChange(id, key, value, commit ? { commit: true } : undefined);
    tick((n) => n + 1);
  };
  const effects: LayerEffects = draft ?? normalizeLayerEffects(stored);
  type Patch = { shadow?: Partial<LayerEffects['shadow']>; stroke?: Partial<LayerEffects['stroke']> };
  // Sliders show a draft while moving; the release writes the effects (one history entry).
  const setEffects = (patch: Patch) => {
    setDraft(null);
    handlers.onEffectsChange(id, withEffectChange(effects, patch));
  };
  const moveEffects = (patch: Patch) => setDraft(withEffectChange(effects, patch));
  const effectSlider = (label: string, group: 'shadow' | 'stroke', key: string, min: number, max: number, value: number) => (
    <Slider
      label={label}
      min={min}
      max={max}
      step={1}
      value={value}
      testId={`effect-${group}-${key}`}
      onChange={(v) => moveEffects({ [group]: { [key]: v } })}
      onCommit={(v) => setEffects({ [group]: { [key]: v } })}
    />
  );
  const opacity = num(o.opacity, 1);
  return (
    <div className="qs-properties-tab" data-testid="properties-tab">
      <Section title={`${t('properties.position')} & ${t('properties.size')}`}>
        <div className="qs-field-grid">
          <NumberField label="X" testId="prop-x" value={num(o.left)} onChange={(v) => change('left', v)} onCommit={(v) => change('left', v, true)} />
          <NumberField label="Y" testId="prop-y" value={num(o.top)} onChange={(v) => change('top', v)} onCommit={(v) => change('top', v, true)} />
          <NumberField
            label="W"
            testId="prop-w"
            value={width * num(o.scaleX, 1)}
            onChange={(v) => change('scaleX', scaleForSize(v, width))}
            onCommit={(v) => change('width', v, true)}
          />
          <NumberField
            label="H"
            testId="prop-h"
            value={height * num(o.scaleY, 1)}
            onChange={(v) => change('scaleY', scaleForSize(v, height))}
            onCommit={(v) => change('height', v, true)}
          />
        </div>
      </Section>
      <Section title={t('properties.transform')} meta={`${Math.round(opacity * 100)}%`}>
        <NumberField
          label={t('properties.rotate')}
          testId="prop-angle"
          suffix="°"
          value={num(o.angle)}
          onChange={(v) => change('angle', v)}
          onCommit={(v) => change('angle', v, true)}
        />
        <Slider
          label={t('properties.opacity')}
          testId="prop-opacity"
          min={0}
          max={1}
          step={0.01}
          value={opacity}
          onChange={(v) => change('opacity', v)}
          onCommit={(v) => change('opacity', v, true)}
        />
      </Section>
      <Section title={t('properties.blendMode')}>
        <select
          className="qs-input qs-blend-select"
          aria-label={t('properties.blendMode')}
          data-testid="prop-blend"
          value={typeof o.globalCompositeOperation === 'string' ? o.globalCompositeOperation : 'source-over'}
          onChange={(e) => change('globalCompositeOperation', e.currentTarget.value, true)}
        >
          {BLEND_MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {t(m.key)}
            </option>
          ))}
        </select>
      </Section>
      <Section title={t('effects.title')} defaultOpen={false} testId="effects-section">
        <div className="qs-effect-row">
          <span>{t('effects.shadow')}</span>
          <Toggle label={t(effects.shadow.enabled ? 'effects.on' : 'effects.off')} on={effects.shadow.enabled} testId="shadow-toggle" onToggle={(v) => setEffects({ shadow: { enabled: v } })} />
          <input
            type="color"
            aria-label={`${t('effects.shadow')} ${t('effects.color')}`}
            data-testid="shadow-color"
            value={pickerColour(effects.shadow.color)}
            onChange={(e) => setEffects({ shadow: { color: e.currentTarget.value } })}
          />
        </div>
        {effectSlider(t('effects.offsetX'), 'shadow', 'offsetX', -100, 100, effects.shadow.offsetX)}
        {effectSlider(t('effects.offsetY'), 'shadow', 'offsetY', -100, 100, effects.shadow.offsetY)}
        {effectSlider(t('effects.blur'), 'shadow', 'blur', 0, 100, effects.shadow.blur)}
        <button
          type="button"
          className="qs-btn"
          title={t('effects.glowHint')}
          onClick={() => setEffects({ shadow: { enabled: true, offsetX: 0, offsetY: 0, blur: Math.max(20, effects.shadow.blur) } })}
        >
          {t('effects.glowPreset')}
        </button>
        <div className="qs-effect-row">
          <span>{t('effects.stroke')}</span>
          <Toggle label={t(effects.stroke.enabled ? 'effects.on' : 'effects.off')} on={effects.stroke.enabled} testId="stroke-toggle" onToggle={(v) => setEffects({ stroke: { enabled: v } })} />
          <input
            type="color"
            aria-label={`${t('effects.stroke')} ${t('effects.color')}`}
            value={pickerColour(effects.stroke.color)}
            onChange={(e) => setEffects({ stroke: { color: e.currentTarget.value } })}
          />
        </div>
        {effectSlider(t('effects.width'), 'stroke', 'width', 1, 50, Math.max(1, effects.stroke.width))}
        <button
          type="button"
          className="qs-btn"
          disabled={!effects.shadow.enabled && !effects.stroke.enabled}
          onClick={() => setEffects({ shadow: { enabled: false }, stroke: { enabled: false } })}
        >
          {t('effects.reset')}
        </button>
      </Section>
    </div>
  );
}
