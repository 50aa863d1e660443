// Hands the inspector to the shell's right-hand aside, and keeps each document's LUT on the
// renderer whether or not the inspector is shown.
import { fabric } from 'fabric';
import { configureLayersStore } from '../develop/layersStore';
import type { CanvasLibrary } from '../develop/layerParams';
import { provide, provideOverlay, provideView } from '../stores/integrations';
import { LutFollower } from '../color/LutFollower';
import { documentKey, useLutStore } from '../color/lutState';
import { Inspector } from './Inspector';

provideView('inspector', Inspector);
provideOverlay('lutFollower', LutFollower);
// Exports of the full-resolution chain carry the active document's LUT.
provide({
  lut: {
    activeLut: () => {
      const choice = useLutStore.getState().byDocument[documentKey()];
      return choice ? { size: choice.size, rgba8: choice.rgba8, strength: choice.intensity } : null;
    },
  },
});
// Layer effects are drawn with the canvas library's shadow.
configureLayersStore({ getCanvasLibrary: () => fabric as unknown as CanvasLibrary });
