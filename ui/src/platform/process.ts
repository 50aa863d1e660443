// Restarts the program (exit handlers run first).
import { invoke } from './core';

export async function relaunch(): Promise<void> {
  await invoke('plugin:process|restart');
}
