import { describe, expect, it, vi } from 'vitest';
import type { CanvasApi, CanvasHistoryArchive } from '../canvas/canvasApi';
import { createParamStore } from './paramStore';
import { restoreTabCanvasHistory } from './canvasHistory';
import { multiplyAlphaByMask } from './pixelSurface';

describe('restoring a tab canvas history', () => {
  const archive: CanvasHistoryArchive = { stackId: 'cs_old', tabId: 't', archivedAt: 1, stack: ['s0', 's1', 's2'], index: 2, bitmaps: [[], [], []] };

  it('moves the handles of the archived stack to the new one and fills the current handle', () => {
    const store = createParamStore();
    const s = () => store.getState();
    s().setActiveTab('t');
    s().attachLayerState({ index: 0, stackId: 'cs_old' });
    s().canvasSave('edit');
    s().attachLayerState({ index: 2, stackId: 'cs_old' });
    const api = {
      restoreHistoryArchive: vi.fn((_a: unknown, o: { onSettled(): void }) => (o.onSettled(), true)),
      getCurrentStackId: () => 'cs_new',
    } as unknown as CanvasApi;
    const done = vi.fn();
    expect(restoreTabCanvasHistory('t', api, archive, done, store)).toBe(true);
    expect(s().history.map((e) => e.layerState?.stackId)).toEqual(['cs_new', 'cs_new']);
    expect(s().history[1].layerState).toMatchObject({ index: 2, stack: archive.stack, bitmaps: archive.bitmaps, stackId: 'cs_new' });
    expect(s().byTab.t.history[0].layerState?.stackId).toBe('cs_new');
    expect(done).toHaveBeenCalledOnce();
  });

  it('without an archive nothing is restored', () => {
    const api = { restoreHistoryArchive: vi.fn() } as unknown as CanvasApi;
    expect(restoreTabCanvasHistory('t', api, null, undefined, createParamStore())).toBe(false);
    expect(api.restoreHistoryArchive).not.toHaveBeenCalled();
  });
});

describe('cut-out alpha', () => {
  it('stretches the mask over the image and scales each alpha by it', () => {
    // a 4 x 2 image, a 2 x 1 mask: left half kept, right half at one third
    const rgba = new Uint8Array(4 * 2 * 4).fill(255);
    multiplyAlphaByMask(rgba, 4, 2, [255, 85], 2, 1);
    const alphas = [...rgba].filter((_, i) => i % 4 === 3);
    expect(alphas).toEqual([255, 255, 85, 85, 255, 255, 85, 85]);
    const half = new Uint8Array([0, 0, 0, 101]);
    multiplyAlphaByMask(half, 1, 1, [128], 1, 1);
    expect(half[3]).toBe(51);
  });
});
