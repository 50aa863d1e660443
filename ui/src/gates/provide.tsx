// Hands the loading card, the update gate and the exit guard to the shell.
import './gates.css';
import { provide, provideOverlay, provideView } from '../stores/integrations';
import { setShortcutBlocker } from '../commands/keyboard';
import { ExitGuard } from './ExitDialog';
import { requestExit } from './exitGuard';
import { LoadingCard } from './LoadingCard';
import { UpdateGate } from './UpdateGate';
import { gateDeps, gateLocks, useUpdateGate } from './updateGate';

provideView('loadingCard', LoadingCard);
provideOverlay('updateGate', UpdateGate);
provideOverlay('exitGuard', ExitGuard);
provide({ exitGuard: { requestExit } });
setShortcutBlocker(() => gateDeps.hasBridge() && gateLocks(useUpdateGate.getState().mode));

