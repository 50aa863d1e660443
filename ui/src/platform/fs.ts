// File reading within the page's file-system scope (refusals read "forbidden path: ...").
import { invoke } from './core';

export async function readFile(path: string): Promise<Uint8Array> {
  const value = await invoke<Uint8Array | number[]>('plugin:fs|read_file', { path });
  return value instanceof Uint8Array ? value : Uint8Array.from(value);
}
