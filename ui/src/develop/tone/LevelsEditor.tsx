// The Levels editor: input black, gamma and white, output black and white.
import { useEffect, useState } from 'react';
import { useT } from '../../i18n';
import { DEFAULT_LEVELS, type Levels } from '../toneDefaults';
import { clampLevels } from './curveEditing';
import { ToneSlider } from './ToneSlider';
import './tone.css';

export { DEFAULT_LEVELS } from '../toneDefaults';

export interface LevelsEditorProps {
  levels?: Levels;
  onChange?(levels: Levels): void;
  onChangeCommitted?(levels: Levels): void;
}

const SLIDERS: { key: keyof Levels; label: string; min: number; max: number; step: number }[] = [
  { key: 'inBlack', label: 'levels.inBlack', min: 0, max: 255, step: 1 },
  { key: 'inGamma', label: 'levels.inGamma', min: 0.1, max: 3, step: 0.01 },
  { key: 'inWhite', label: 'levels.inWhite', min: 0, max: 255, step: 1 },
  { key: 'outBlack', label: 'levels.outBlack', min: 0, max: 255, step: 1 },
  { key: 'outWhite', label: 'levels.outWhite', min: 0, max: 255, step: 1 },
];

export function LevelsEditor({ levels = DEFAULT_LEVELS, onChange, onChangeCommitted }: LevelsEditorProps) {
  const { t } = useT();
  const [value, setValue] = useState<Levels>({ ...DEFAULT_LEVELS, ...levels });
  useEffect(() => setValue({ ...DEFAULT_LEVELS, ...levels }), [levels]);
  const change = (key: keyof Levels, v: number) => {
    const next = clampLevels({ ...value, [key]: v });
    setValue(next);
    onChange?.(next);
    return next;
  };
  const slider = (s: (typeof SLIDERS)[number]) => (
    <ToneSlider
      key={s.key}
      label={t(s.label)}
      min={s.min}
      max={s.max}
      step={s.step}
      value={value[s.key]}
      testId={`levels-${s.key}`}
      onChange={(v) => change(s.key, v)}
      onCommit={(v) => onChangeCommitted?.(change(s.key, v))}
    />
  );
  const reset = () => {
    const next = { ...DEFAULT_LEVELS };
    setValue(next);
    onChange?.(next);
    onChangeCommitted?.(next);
  };
  return (
    <div className="qs-tone-editor" data-testid="levels-editor">
      <div className="qs-tone-heading">
        <span>{t('levels.title')}</span>
        <button type="button" className="qs-tone-reset" onClick={reset}>
          {t('levels.resetAll')}
        </button>
      </div>
      {SLIDERS.slice(0, 3).map(slider)}
      <div className="qs-tone-subheading">{t('levels.output')}</div>
      {SLIDERS.slice(3).map(slider)}
    </div>
  );
}

export default LevelsEditor;
