// The current window and its web view.
import { invoke, listen, type EventCallback, type UnlistenFn } from './core';

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  scaleFactor: number;
}

// "#rrggbb", "#rrggbbaa", [r, g, b, a?] or {red, green, blue, alpha?}; bytes 0..255.
export type Color =
  | string
  | [number, number, number]
  | [number, number, number, number]
  | { red: number; green: number; blue: number; alpha?: number };

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: PhysicalPosition }
  | { type: 'over'; position: PhysicalPosition }
  | { type: 'drop'; paths: string[]; position: PhysicalPosition }
  | { type: 'leave' };

export const RESIZED = 'orvelo://resize';
export const DRAG_ENTER = 'orvelo://drag-enter';
export const DRAG_OVER = 'orvelo://drag-over';
export const DRAG_DROP = 'orvelo://drag-drop';
export const DRAG_LEAVE = 'orvelo://drag-leave';

export class AppWindow {
  constructor(readonly label: string) {}

  private call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${name}`, { label: this.label, ...args });
  }

  startDragging(): Promise<void> {
    return this.call('start_dragging');
  }
  minimize(): Promise<void> {
    return this.call('minimize');
  }
  maximize(): Promise<void> {
    return this.call('maximize');
  }
  unmaximize(): Promise<void> {
    return this.call('unmaximize');
  }
  toggleMaximize(): Promise<void> {
    return this.call('internal_toggle_maximize');
  }
  isMaximized(): Promise<boolean> {
    return this.call('is_maximized');
  }
  isMinimized(): Promise<boolean> {
    return this.call('is_minimized');
  }
  isFullscreen(): Promise<boolean> {
    return this.call('is_fullscreen');
  }
  isFocused(): Promise<boolean> {
    return this.call('is_focused');
  }
  isDecorated(): Promise<boolean> {
    return this.call('is_decorated');
  }
  isVisible(): Promise<boolean> {
    return this.call('is_visible');
  }
  // A close request: the close guard may turn it into `show-exit-confirm`.
  close(): Promise<void> {
    return this.call('close');
  }
  // Closes at once, without a close request.
  destroy(): Promise<void> {
    return this.call('destroy');
  }
  setBackgroundColor(color: Color | null): Promise<void> {
    return this.call('set_background_color', { color });
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call('inner_size');
  }
  outerSize(): Promise<PhysicalSize> {
    return this.call('outer_size');
  }
  innerPosition(): Promise<PhysicalPosition> {
    return this.call('inner_position');
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.call('outer_position');
  }
  scaleFactor(): Promise<number> {
    return this.call('scale_factor');
  }
  title(): Promise<string> {
    return this.call('title');
  }
  theme(): Promise<'light' | 'dark' | null> {
    return this.call('theme');
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.call('current_monitor');
  }

  onResized(handler: EventCallback<PhysicalSize>): Promise<UnlistenFn> {
    return listen<PhysicalSize>(RESIZED, handler);
  }

  // Files dragged over the window from outside, with their paths.
  async onDragDropEvent(handler: EventCallback<DragDropEvent>): Promise<UnlistenFn> {
    type Raw = { paths?: string[]; position?: PhysicalPosition } | null;
    const forward =
      (type: DragDropEvent['type']): EventCallback<Raw> =>
      (e) => {
        const p = e.payload ?? {};
        const payload = (
          type === 'leave'
            ? { type }
            : type === 'over'
              ? { type, position: p.position ?? { x: 0, y: 0 } }
              : { type, paths: p.paths ?? [], position: p.position ?? { x: 0, y: 0 } }
        ) as DragDropEvent;
        handler({ event: e.event, id: e.id, payload });
      };
    const offs = await Promise.all([
      listen<Raw>(DRAG_ENTER, forward('enter')),
      listen<Raw>(DRAG_OVER, forward('over')),
      listen<Raw>(DRAG_DROP, forward('drop')),
      listen<Raw>(DRAG_LEAVE, forward('leave')),
    ]);
    return () => offs.forEach((off) => off());
  }
}

export class Webview {
  constructor(readonly label: string) {}
  setBackgroundColor(color: Color | null): Promise<void> {
    return invoke('plugin:webview|set_webview_background_color', { label: this.label, color });
  }
}

// The page runs in the one window, "main".
export function getCurrentWindow(): AppWindow {
  return new AppWindow('main');
}

export function getCurrentWebview(): Webview {
  return new Webview('main');
}
