// One slider of the tone editors: every movement reports a change, the release commits.
import { useId, type KeyboardEvent } from 'react';
import { useParamStore } from '../paramStore';
import { formatSliderValue } from './curveEditing';
import { useLiveValue } from '../liveValue';

const COMMIT_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End']);

export interface ToneSliderProps {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  signed?: boolean;
  accent?: string;
  testId?: string;
  onChange(v: number): void;
  onCommit(v: number): void;
}

export function ToneSlider({ label, min, max, step, value, signed, accent, testId, onChange, onCommit }: ToneSliderProps) {
  const live = useLiveValue(value, onChange);
  const commit = (el: HTMLInputElement) => {
    live.flush();
    onCommit(Number(el.value));
  };
  // Consecutive key steps on this slider make one history entry; leaving it ends the run.
  const keyStepId = useId();
  return (
    <label className="qs-tone-slider">
      <span className="qs-tone-slider-label">{label}</span>
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={live.shown}
        data-testid={testId}
        style={accent ? { accentColor: accent } : undefined}
        onChange={(e) => live.change(Number(e.currentTarget.value))}
        onPointerUp={(e) => commit(e.currentTarget)}
        onTouchEnd={(e) => commit(e.currentTarget)}
        onKeyUp={(e: KeyboardEvent<HTMLInputElement>) => COMMIT_KEYS.has(e.key) && useParamStore.getState().asKeyStep(keyStepId, () => commit(e.currentTarget))}
        onBlur={() => {
          live.flush();
          useParamStore.getState().endKeySteps();
        }}
      />
      <span className="qs-tone-slider-value">{formatSliderValue(live.shown, step, signed)}</span>
    </label>
  );
}
