// The bridge to the native side: commands, events, window, dialogs, files, process, updater.
export { invoke, giveBackBytes, listen, once, emit, emitTo, transportKind, useTransport } from './core';
export type { Event, EventCallback, UnlistenFn } from './core';
export { getCurrentWindow, getCurrentWebview, AppWindow, Webview } from './window';
export type { Color, DragDropEvent, PhysicalPosition, PhysicalSize, Monitor } from './window';
export * as dialog from './dialog';
export { readFile } from './fs';
export { relaunch } from './process';
export * as updater from './updater';
export { getVersion, getName, getIdentifier } from './app';
