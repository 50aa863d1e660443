// The properties tab's small rules.
import type { LayerEffects } from '../develop/layerParams';

// Typing W (or H) scales the object: the size typed over its unscaled size.
export function scaleForSize(typed: number, size: number): number {
  return typed / (size || 1);
}

// The colour picker takes "#" and six hex digits only.
export function pickerColour(v: unknown): string {
  return typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v : '#000000';
}

export function withEffectChange(
  effects: LayerEffects,
  patch: { shadow?: Partial<LayerEffects['shadow']>; stroke?: Partial<LayerEffects['stroke']> },
): LayerEffects {
  return { shadow: { ...effects.shadow, ...patch.shadow }, stroke: { ...effects.stroke, ...patch.stroke } };
}
