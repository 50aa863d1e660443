// Native open, save and question dialogs.
import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

// The chosen path (paths with `multiple`), or null when the user cancelled.
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { ...options });
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { ...options });
}

type Buttons = 'Ok' | 'OkCancel' | 'YesNo';

function messageArgs(text: string, options: string | MessageDialogOptions | undefined, buttons: Buttons) {
  const o: MessageDialogOptions = typeof options === 'string' ? { title: options } : (options ?? {});
  return { message: text, title: o.title, kind: o.kind ?? 'info', buttons, okLabel: o.okLabel, cancelLabel: o.cancelLabel };
}

export async function message(text: string, options?: string | MessageDialogOptions): Promise<void> {
  await invoke<boolean>('plugin:dialog|message', messageArgs(text, options, 'Ok'));
}

// Yes / No: true for Yes.
export function ask(text: string, options?: string | MessageDialogOptions): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|message', messageArgs(text, options, 'YesNo'));
}

// Ok / Cancel: true for Ok.
export function confirm(text: string, options?: string | MessageDialogOptions): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|message', messageArgs(text, options, 'OkCancel'));
}
