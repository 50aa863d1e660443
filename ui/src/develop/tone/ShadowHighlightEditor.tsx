// Shadows and highlights: two amounts and two widths.
import { useEffect, useState } from 'react';
import { useT } from '../../i18n';
import { DEFAULT_SHADOW_HIGHLIGHT, type ShadowHighlight } from '../toneDefaults';
import { ToneSlider } from './ToneSlider';
import './tone.css';

export { DEFAULT_SHADOW_HIGHLIGHT } from '../toneDefaults';

export interface ShadowHighlightEditorProps {
  shadowHighlight?: ShadowHighlight;
  onChange?(values: ShadowHighlight): void;
  onChangeCommitted?(values: ShadowHighlight): void;
}

const SLIDERS: { key: keyof ShadowHighlight; label: string }[] = [
  { key: 'shadowAmount', label: 'sh.shadowAmount' },
  { key: 'shadowWidth', label: 'sh.shadowWidth' },
  { key: 'highlightAmount', label: 'sh.highlightAmount' },
  { key: 'highlightWidth', label: 'sh.highlightWidth' },
];

export function ShadowHighlightEditor({ shadowHighlight = DEFAULT_SHADOW_HIGHLIGHT, onChange, onChangeCommitted }: ShadowHighlightEditorProps) {
  const { t } = useT();
  const [value, setValue] = useState<ShadowHighlight>({ ...DEFAULT_SHADOW_HIGHLIGHT, ...shadowHighlight });
  useEffect(() => setValue({ ...DEFAULT_SHADOW_HIGHLIGHT, ...shadowHighlight }), [shadowHighlight]);
  const changed = SLIDERS.some((s) => value[s.key] !== DEFAULT_SHADOW_HIGHLIGHT[s.key]);
  const change = (key: keyof ShadowHighlight, v: number) => {
    const next = { ...value, [key]: v };
    setValue(next);
    onChange?.(next);
    return next;
  };
  const reset = () => {
    const next = { ...DEFAULT_SHADOW_HIGHLIGHT };
    setValue(next);
    onChange?.(next);
    onChangeCommitted?.(next);
  };
  return (
    <div className="qs-tone-editor" data-testid="shadow-highlight-editor">
      <div className="qs-tone-heading">
        <span>{t('sh.title')}</span>
        {changed && (
          <button type="button" className="qs-tone-reset" onClick={reset}>
            {t('sh.reset')}
          </button>
        )}
      </div>
      {SLIDERS.map((s) => (
        <ToneSlider
          key={s.key}
          label={t(s.label)}
          min={-100}
          max={100}
          step={1}
          signed
          value={value[s.key]}
          testId={`sh-${s.key}`}
          onChange={(v) => change(s.key, v)}
          onCommit={(v) => onChangeCommitted?.(change(s.key, v))}
        />
      ))}
    </div>
  );
}

export default ShadowHighlightEditor;
