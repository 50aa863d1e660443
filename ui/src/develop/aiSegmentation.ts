// AI segmentation of a layer's source for masks and cut-outs: the source scaled to fit 2048
// pixels, the model made ready, the subject's alpha asked from the native side.
import { invoke } from '../platform';
import { readScaledPixels } from './pixelSurface';

export const SEGMENT_MAX_SIDE = 2048;

export interface Segmentation {
  alpha: Uint8Array;
  width: number;
  height: number;
  sourceWidth: number;
  sourceHeight: number;
  modelId: string;
}

function asBytes(v: unknown): Uint8Array | null {
  if (v instanceof Uint8Array) return v;
  if (Array.isArray(v)) return Uint8Array.from(v as number[]);
  return null;
}

export async function segmentForMask(source: CanvasImageSource): Promise<Segmentation> {
  const px = readScaledPixels(source, SEGMENT_MAX_SIDE, 'high');
  const ready = await invoke<boolean>('ai_segmentation_ready_command');
  if (!ready) await invoke('init_ai_segmentation_command', { modelPath: 'default' });
  let modelId = 'u2netp';
  try {
    modelId = (await invoke<string>('get_active_ai_model_command')) || 'u2netp';
  } catch {
    // keep the default model's id
  }
  const alpha = asBytes(await invoke('segment_subject_command', { pixels: px.rgba, width: px.width, height: px.height }));
  const expected = px.width * px.height;
  if (!alpha || alpha.length !== expected) throw new Error(`AI returned alpha length ${alpha?.length ?? 0}, expected ${expected}`);
  return { alpha, width: px.width, height: px.height, sourceWidth: px.sourceWidth, sourceHeight: px.sourceHeight, modelId };
}
