// Draws the editor's mark characters (the presets' and looks' marks, the tab kinds) as icons of
// the icon set: no emoji font ships with the program, so the characters would show as boxes.
import { Camera, Circle, CircleDot, Clapperboard, Film, Folder, Layers, Mountain, Palette, Sunrise, Triangle, type LucideIcon } from 'lucide-react';

const ICONS: Record<string, { Icon: LucideIcon; filled?: boolean }> = {
  '🌅': { Icon: Sunrise },
  '🌄': { Icon: Mountain },
  '⚫': { Icon: Circle, filled: true },
  '🎬': { Icon: Clapperboard },
  '📷': { Icon: Camera },
  '🔘': { Icon: CircleDot },
  '🎞️': { Icon: Film },
  '🎨': { Icon: Palette },
  '📁': { Icon: Folder },
  '🔺': { Icon: Triangle },
  '🗂': { Icon: Layers },
};

export function MarkIcon({ mark, size = 14, label }: { mark: string; size?: number; label?: string }) {
  const entry = ICONS[mark];
  const a11y = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true as const };
  if (!entry) return <span {...a11y}>{mark}</span>;
  const { Icon, filled } = entry;
  return <Icon size={size} fill={filled ? 'currentColor' : 'none'} className="qs-mark-icon" data-mark={mark} {...a11y} />;
}
