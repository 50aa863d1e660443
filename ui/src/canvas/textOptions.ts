// Text options as the canvas applies them to text objects.
import type { TextOptions } from './canvasApi';

export const UI_FONT = '-apple-system, BlinkMacSystemFont, Segoe UI, sans-serif';

export function normaliseTextOptions(o: Partial<TextOptions> | undefined) {
  const size = typeof o?.fontSize === 'number' && Number.isFinite(o.fontSize) ? Math.min(Math.max(o.fontSize, 6), 240) : 32;
  return {
    fontFamily: o?.fontFamily || UI_FONT,
    fontSize: size,
    fontWeight: o?.bold ? '700' : '400',
    fontStyle: o?.italic ? 'italic' : 'normal',
    underline: !!o?.underline,
    textAlign: o?.textAlign || 'left',
  };
}

