// Hands the command palette, the shortcuts dialog, the global key handler and the runner of
// pinned commands to the shell.
import './commands.css';
import { useEffect } from 'react';
import { provide, provideOverlay } from '../stores/integrations';
import { commandRunner } from './actions';
import { CommandPalette } from './CommandPalette';
import { installGlobalKeys } from './keyboard';
import { ShortcutsDialog } from './ShortcutsDialog';

function GlobalKeys() {
  useEffect(() => installGlobalKeys(window), []);
  return null;
}

provideOverlay('palette', CommandPalette);
provideOverlay('shortcuts', ShortcutsDialog);
provideOverlay('globalKeys', GlobalKeys);
provide({ commands: commandRunner });
