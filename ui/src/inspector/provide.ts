// Hands the inspector to the shell's right-hand aside, and keeps each document's LUT on the
// renderer whether or not the inspector is shown.
import { fabric } from 'fabric';
import { configureLayersStore } from '../develop/layersStore';
import type { CanvasLibrary } from '../develop/layerParams';
import { provideOverlay, provideView } from '../shell/integrations';
import { LutFollower } from '../color/LutFollower';
import { Inspector } from './Inspector';

provideView('inspector', Inspector);
provideOverlay('lutFollower', LutFollower);
// Layer effects are drawn with the canvas library's shadow.
configureLayersStore({ getCanvasLibrary: () => fabric as unknown as CanvasLibrary });
