// What the inspector's sliders show: the value text and the filled part of the track.

// Within one step of zero counts as zero (no sign, no fill).
export function effectiveValue(value: number, step: number): number {
  return Math.abs(value) < step ? 0 : value;
}

export function sliderText(value: number, min: number, max: number, step: number): string {
  const v = effectiveValue(value, step);
  const text = v.toFixed(step < 0.1 ? 2 : 1);
  return min < 0 && max > 0 && v > 0 ? `+${text}` : text;
}

// The accented span of the track in percent: from the zero point to the value on a range that
// spans 0, else from the start to the value.
export function trackFill(value: number, min: number, max: number, step: number): { from: number; to: number } {
  const span = max - min || 1;
  const pct = (x: number) => Math.min(100, Math.max(0, ((x - min) / span) * 100));
  const v = pct(effectiveValue(value, step));
  if (min < 0 && max > 0) {
    const zero = pct(0);
    return { from: Math.min(zero, v), to: Math.max(zero, v) };
  }
  return { from: 0, to: v };
}

export function trackGradient(value: number, min: number, max: number, step: number): string {
  const { from, to } = trackFill(value, min, max, step);
  const base = 'rgb(var(--color-border))';
  const accent = 'rgb(var(--color-accent))';
  return `linear-gradient(to right, ${base} 0%, ${base} ${from}%, ${accent} ${from}%, ${accent} ${to}%, ${base} ${to}%, ${base} 100%)`;
}

// Number fields show two decimals at most.
export const fieldText = (v: number) => String(Math.round(v * 100) / 100);

// Keys that move a range input; their release commits like a pointer release.
export const SLIDER_COMMIT_KEYS: ReadonlySet<string> = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
