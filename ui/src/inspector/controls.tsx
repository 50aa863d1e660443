// The inspector's shared controls: slider, number field and collapsible section.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight } from 'lucide-react';
import { fieldText, SLIDER_COMMIT_KEYS, sliderText, trackGradient } from './sliderMath';
import { useParamStore } from '../develop/paramStore';
import { useLiveValue } from '../develop/liveValue';

export interface SliderProps {
  label: string;
  icon?: ReactNode;
  min: number;
  max: number;
  step: number;
  value: number;
  testId?: string;
  disabled?: boolean;
  format?(v: number): string;
  onChange(v: number): void;
  onCommit?(v: number): void;
}

export function Slider({ label, icon, min, max, step, value, testId, disabled, format, onChange, onCommit }: SliderProps) {
  const live = useLiveValue(Number.isFinite(value) ? value : 0, onChange);
  const v = live.shown;
  const commit = (el: HTMLInputElement) => {
    live.flush();
    onCommit?.(Number(el.value));
  };
  // Consecutive key steps on this slider make one history entry; leaving it ends the run.
  const keyStepId = useId();
  const commitKeyStep = (el: HTMLInputElement) => useParamStore.getState().asKeyStep(keyStepId, () => commit(el));
  return (
    <label className="qs-slider" data-testid={testId}>
      <span className="qs-slider-head">
        <span className="qs-slider-label">
          {icon}
          {label}
        </span>
        <span className="qs-slider-value">{format ? format(v) : sliderText(v, min, max, step)}</span>
      </span>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={v}
        disabled={disabled}
        style={{ background: trackGradient(v, min, max, step) }}
        onChange={(e) => live.change(Number(e.currentTarget.value))}
        onMouseUp={(e) => commit(e.currentTarget)}
        onTouchEnd={(e) => commit(e.currentTarget)}
        onKeyUp={(e) => SLIDER_COMMIT_KEYS.has(e.key) && commitKeyStep(e.currentTarget)}
        onBlur={() => {
          live.flush();
          useParamStore.getState().endKeySteps();
        }}
      />
    </label>
  );
}

export interface NumberFieldProps {
  label: string;
  value: number;
  suffix?: string;
  testId?: string;
  step?: number;
  onChange(v: number): void;
  onCommit?(v: number): void;
}

// Shows round(value x 100) / 100 while not being edited; every finite entry is reported; blur
// commits; Enter blurs.
export function NumberField({ label, value, suffix, testId, step, onChange, onCommit }: NumberFieldProps) {
  const [text, setText] = useState<string | null>(null);
  const last = useRef(value);
  last.current = value;
  return (
    <label className="qs-number-field">
      <span className="qs-number-label">{label}</span>
      <input
        className="qs-input"
        type="number"
        aria-label={label}
        data-testid={testId}
        step={step ?? 'any'}
        value={text ?? fieldText(Number.isFinite(value) ? value : 0)}
        onFocus={() => setText(fieldText(Number.isFinite(value) ? value : 0))}
        onChange={(e) => {
          setText(e.currentTarget.value);
          const n = Number(e.currentTarget.value);
          if (e.currentTarget.value.trim() !== '' && Number.isFinite(n)) onChange(n);
        }}
        onBlur={() => {
          setText(null);
          onCommit?.(last.current);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
      />
      {suffix && <span className="qs-number-suffix">{suffix}</span>}
    </label>
  );
}

export interface SectionProps {
  title: string;
  meta?: ReactNode;
  count?: number;
  defaultOpen?: boolean;
  testId?: string;
  children: ReactNode;
}

export function Section({ title, meta, count, defaultOpen = true, testId, children }: SectionProps) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <section className="qs-section" data-testid={testId} data-open={open ? 'true' : 'false'}>
      <button type="button" className="qs-section-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <span className="qs-section-title">{title}</span>
        {meta !== undefined && meta !== null && <span className="qs-section-meta">{meta}</span>}
        {count !== undefined && <span className="qs-badge">{count}</span>}
      </button>
      {open && <div className="qs-section-body">{children}</div>}
    </section>
  );
}

// A toggle button that reports its new state.
export function Toggle({ label, on, testId, onToggle }: { label: string; on: boolean; testId?: string; onToggle(next: boolean): void }) {
  return (
    <button type="button" className={`qs-chip ${on ? 'qs-chip-on' : ''}`} aria-pressed={on} data-testid={testId} onClick={() => onToggle(!on)}>
      {label}
    </button>
  );
}

// Runs `fn` once a second while mounted (and once at once).
export function useEverySecond(fn: () => void, enabled = true): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!enabled) return;
    ref.current();
    const id = setInterval(() => ref.current(), 1000);
    return () => clearInterval(id);
  }, [enabled]);
}
