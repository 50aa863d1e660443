// The eight-band HSL mixer.
import { useEffect, useState } from 'react';
import { useT } from '../../i18n';
import { DEFAULT_HSL, HSL_CHANNELS, type Hsl, type HslBand } from '../toneDefaults';
import { ToneSlider } from './ToneSlider';
import './tone.css';

export { DEFAULT_HSL, HSL_CHANNELS } from '../toneDefaults';

export interface HslPanelProps {
  hsl?: Hsl;
  onChange?(hsl: Hsl): void;
  onChangeCommitted?(hsl: Hsl): void;
}

const PARTS: { key: keyof HslBand; label: string; accent: string; title: string }[] = [
  { key: 'h', label: 'H', accent: '#3b82f6', title: 'hsl.hue' },
  { key: 's', label: 'S', accent: '#ec4899', title: 'hsl.saturation' },
  { key: 'l', label: 'L', accent: '#eab308', title: 'hsl.luminance' },
];

const full = (hsl: Partial<Hsl> | undefined): Hsl =>
  Object.fromEntries(HSL_CHANNELS.map((c) => [c.id, { h: 0, s: 0, l: 0, ...(hsl?.[c.id] ?? {}) }])) as Hsl;

export function HslPanel({ hsl = DEFAULT_HSL, onChange, onChangeCommitted }: HslPanelProps) {
  const { t } = useT();
  const [value, setValue] = useState<Hsl>(full(hsl));
  useEffect(() => setValue(full(hsl)), [hsl]);
  const anySet = HSL_CHANNELS.some((c) => value[c.id].h !== 0 || value[c.id].s !== 0 || value[c.id].l !== 0);
  const change = (band: keyof Hsl, key: keyof HslBand, v: number) => {
    const next = { ...value, [band]: { ...value[band], [key]: v } };
    setValue(next);
    onChange?.(next);
    return next;
  };
  const reset = () => {
    const next = full(undefined);
    setValue(next);
    onChange?.(next);
    onChangeCommitted?.(next);
  };
  return (
    <div className="qs-tone-editor" data-testid="hsl-panel">
      <div className="qs-tone-heading">
        <span>{t('hsl.title')}</span>
        {anySet && (
          <button type="button" className="qs-tone-reset" onClick={reset}>
            {t('hsl.reset')}
          </button>
        )}
      </div>
      <div className="qs-hsl-row qs-hsl-columns">
        <span />
        {PARTS.map((p) => (
          <span key={p.key} title={t(p.title)}>
            {p.label}
          </span>
        ))}
      </div>
      {HSL_CHANNELS.map((c) => (
        <div className="qs-hsl-row" key={c.id} data-band={c.id}>
          <span className="qs-hsl-swatch" title={t(`hsl.${c.id}`)} style={{ background: c.swatch }} />
          {PARTS.map((p) => (
            <ToneSlider
              key={p.key}
              label=""
              min={-100}
              max={100}
              step={1}
              value={value[c.id][p.key]}
              accent={p.accent}
              testId={`hsl-${c.id}-${p.key}`}
              onChange={(v) => change(c.id, p.key, v)}
              onCommit={(v) => onChangeCommitted?.(change(c.id, p.key, v))}
            />
          ))}
        </div>
      ))}
    </div>
  );
}

export default HslPanel;
