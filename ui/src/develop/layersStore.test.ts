import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CanvasApi, CanvasObject } from '../canvas/canvasApi';
import { setAlertImpl } from '../stores/alert';
import { createParamStore, type ParamStore } from './paramStore';
import { createAiMask, createMask, type LocalMask } from './layerParams';

// Segmentation and pixel work need a browser; the tests decide what they answer.
const seg = vi.hoisted(() => ({ next: [] as Array<Promise<unknown>>, calls: 0 }));
vi.mock('./aiSegmentation', () => ({
  SEGMENT_MAX_SIDE: 2048,
  segmentForMask: vi.fn(() => {
    seg.calls++;
    return seg.next.shift() ?? Promise.reject(new Error('no answer queued'));
  }),
}));
vi.mock('./pixelSurface', () => ({
  cutOut: vi.fn(() => ({ width: 40, height: 30, cut: true })),
  sourceSize: (el: { width: number; height: number }) => ({ width: el.width, height: el.height }),
  makeCanvas: () => ({ width: 0, height: 0, getContext: () => null }),
  readScaledPixels: vi.fn(),
  canvasFromRgba: vi.fn(),
  drawScaled: vi.fn(),
}));

const { buildLayerRows, buildLayerTree, configureLayersStore, createLayersStore, filterCommitLabel, masksWithAiMask } = await import('./layersStore');
type Store = ReturnType<typeof createLayersStore>;

class FakeObject {
  [key: string]: unknown;
  type!: string;
  constructor(props: Record<string, unknown>) {
    Object.assign(this, props);
  }
  set(key: string | Record<string, unknown>, value?: unknown) {
    if (typeof key === 'object') Object.assign(this, key);
    else this[key] = value;
    return this;
  }
  setCoords() {}
  getElement() {
    return this._el;
  }
  setElement(el: unknown) {
    this._el = el;
  }
}
const obj = (props: Record<string, unknown>) => new FakeObject(props) as unknown as CanvasObject;

function fakeApi(objects: CanvasObject[]) {
  const canvas = {
    objects,
    active: null as CanvasObject | null,
    getWidth: () => 800,
    getHeight: () => 600,
    getObjects: () => canvas.objects,
    getActiveObject: () => canvas.active,
    setActiveObject: vi.fn(),
    add: vi.fn(),
    remove: vi.fn((o: CanvasObject) => (canvas.objects = canvas.objects.filter((x) => x !== o))),
    requestRenderAll: vi.fn(),
  };
  const api = {
    getCanvas: () => canvas,
    getObjects: () => canvas.objects,
    canUndo: vi.fn(() => true),
    canRedo: vi.fn(() => false),
    setObjectsOrder: vi.fn(),
    applyFilters: vi.fn(),
    setNextCanvasSaveLabel: vi.fn(),
    saveSnapshot: vi.fn(),
    registerAiMaskRuntime: vi.fn(() => true),
    clearAiMaskRuntime: vi.fn(),
    reloadActiveImageInWebGL: vi.fn(),
    setWebGLExposure: vi.fn(),
    setCurves: vi.fn(),
    setLevels: vi.fn(),
    setHSL: vi.fn(),
    setShadowHighlight: vi.fn(),
    setDevelop: vi.fn(),
    resetAdjustmentsToOriginal: vi.fn(() => true),
    requestBake: vi.fn(),
    setFabricCanvasBlendMode: vi.fn(),
  };
  return { api: api as unknown as CanvasApi & typeof api, canvas };
}

let params: ParamStore;
let store: Store;
let tabId: string;
let alerts: string[];
let canUndo: boolean[];

function setup(objects: CanvasObject[]) {
  const f = fakeApi(objects);
  configureLayersStore({
    getCanvasApi: () => f.api,
    paramStore: params,
    getCurrentTabId: () => tabId,
    setCanUndo: (v) => canUndo.push(v),
    setCanRedo: () => {},
  });
  store.getState().handleObjectsChange(objects);
  return f;
}

beforeEach(() => {
  params = createParamStore();
  store = createLayersStore();
  tabId = 'tab_1';
  alerts = [];
  canUndo = [];
  seg.next = [];
  seg.calls = 0;
  setAlertImpl((text) => alerts.push(text));
});
afterEach(() => setAlertImpl(() => {}));

describe('layer rows', () => {
  it('names, ids, opacity and flags', () => {
    const rows = buildLayerRows([
      obj({ type: 'image' }),
      obj({ type: 'image', customName: 'Sky', opacity: 0 }),
      obj({ type: 'image', opacity: 0.456, lockMovementX: true }),
      obj({ type: 'rect', id: 'r1', visible: false, globalCompositeOperation: 'multiply' }),
      obj({ type: '' }),
    ]);
    expect(rows.map((r) => r.name)).toEqual(['Image 1', 'Sky', 'Image 3', 'rect', 'Layer 5']);
    expect(rows.map((r) => r.opacity)).toEqual([100, 0, 46, 100, 100]);
    expect(rows.map((r) => r.locked)).toEqual([false, false, true, false, false]);
    expect(rows[3]).toMatchObject({ id: 'r1', visible: false, blendMode: 'multiply' });
    expect(rows[0].blendMode).toBe('source-over');
    expect(rows[0].id).toMatch(/^layer_\d+_\d{1,6}$/);
    expect(rows[0].object.id).toBe(rows[0].id);
  });

  it.each([
    ['keeps the active layer while listed', 'b', null, 'b'],
    ['else takes the canvas selection', 'gone', 'a', 'a'],
    ['else the last row', 'gone', null, 'c'],
  ])('active layer: %s', (_name, before, selected, after) => {
    const objects = ['a', 'b', 'c'].map((id) => obj({ type: 'rect', id }));
    const f = setup(objects);
    f.canvas.active = objects.find((o) => o.id === selected) ?? null;
    store.getState().setActiveLayerId(before);
    store.getState().handleObjectsChange(objects);
    expect(store.getState().activeLayerId).toBe(after);
  });

  it('no rows, no active layer; the undo flag comes from the canvas', () => {
    setup([]);
    expect(store.getState().activeLayerId).toBeNull();
    expect(canUndo).toEqual([true]);
  });

  it('tree rows open expanded groups, nesting their members', () => {
    const inner = obj({ type: 'group', id: 'g2', _objects: [obj({ type: 'rect', opacity: 0.5 })] });
    const group = obj({ type: 'group', id: 'g1', _objects: [obj({ type: 'i-text', customName: 'Title', id: 't1' }), inner] });
    const rows = buildLayerRows([obj({ type: 'image', id: 'i1' }), group, obj({ type: 'group', id: 'empty', _objects: [] })]);
    const closed = buildLayerTree(rows, new Set());
    expect(closed.map((r) => [r.id, r.depth, r.hasChildren, r.isGroupOpen])).toEqual([
      ['i1', 0, false, false],
      ['g1', 0, true, false],
      ['empty', 0, false, false],
    ]);
    const open = buildLayerTree(rows, new Set(['g1', 'g2']));
    expect(open.map((r) => [r.id, r.name, r.depth, r.opacity])).toEqual([
      ['i1', 'Image 1', 0, 100],
      ['g1', 'group', 0, 100],
      ['t1', 'Title', 1, 100],
      ['g2', 'group', 1, 100],
      ['g2:c0', 'rect', 2, 50],
      ['empty', 'group', 0, 100],
    ]);
  });
});

describe('labels and masks', () => {
  it.each([
    ['curves', { RGB: [] }, 'Adjust curves'],
    ['masks', [], 'Adjust mask'],
    ['brightness', 0.25, 'brightness=0.25'],
    ['grayscale', true, 'grayscale=true'],
  ])('the committed %s change is labelled %j', (key, value, label) => {
    expect(filterCommitLabel(key, value)).toBe(label);
  });

  it('an AI mask replaces the previous AI mask and keeps the last three others', () => {
    const others = ['a', 'b', 'c', 'd'].map((id) => createMask('linear', id));
    const before: LocalMask[] = [others[0], createAiMask('subject', 'old_ai'), ...others.slice(1)];
    const fresh = createAiMask('background', 'new_ai', 'u2net_big');
    expect(masksWithAiMask(before, fresh).map((m) => m.id)).toEqual(['b', 'c', 'd', 'new_ai']);
    expect(fresh).toMatchObject({ source: 'background', modelId: 'u2net_big', algorithm: 'u2net' });
  });
});

describe('layer actions', () => {
  const image = () => obj({ type: 'image', id: 'img', width: 40, height: 30, _el: { width: 40, height: 30 } });
  const answer = (alpha: number[]) => ({ alpha: Uint8Array.from(alpha), width: 2, height: 1, sourceWidth: 40, sourceHeight: 30, modelId: 'u2netp' });

  it('an AI subject mask becomes a mask with its runtime alpha and a labelled canvas step', async () => {
    const o = image();
    const { api } = setup([o]);
    params.getState().setLayerParam('img', 'masks', [createAiMask('subject', 'old')]);
    seg.next.push(Promise.resolve(answer([0, 255])));
    await store.getState().handleLayerAction('subjectMask');
    const masks = params.getState().perLayer.img.masks;
    expect(masks).toHaveLength(1);
    expect(masks[0]).toMatchObject({ type: 'ai', source: 'subject' });
    expect(masks[0].id).not.toBe('old');
    expect(api.registerAiMaskRuntime).toHaveBeenCalledWith('img', masks[0].id, Uint8Array.from([0, 255]), 2, 1);
    expect(api.setNextCanvasSaveLabel).toHaveBeenCalledWith('AI subject mask');
    expect(api.saveSnapshot).toHaveBeenCalledTimes(1);
    expect(api.applyFilters).toHaveBeenCalledWith(o, expect.objectContaining({ masks }));
    expect(canUndo.at(-1)).toBe(true);
  });

  it('runs one AI job at a time', async () => {
    setup([image()]);
    let release!: (v: unknown) => void;
    seg.next.push(new Promise((r) => (release = r)));
    const first = store.getState().handleLayerAction('backgroundMask');
    await store.getState().handleLayerAction('subjectMask');
    expect(seg.calls).toBe(1);
    release(answer([1, 2]));
    await first;
    expect(params.getState().perLayer.img.masks[0].source).toBe('background');
  });

  it('a cut-out that finishes after a tab switch changes nothing', async () => {
    const o = image();
    const { api } = setup([o]);
    let release!: (v: unknown) => void;
    seg.next.push(new Promise((r) => (release = r)));
    const job = store.getState().handleLayerAction('cutout');
    tabId = 'tab_2';
    release(answer([0, 0]));
    await job;
    expect(o._el).toEqual({ width: 40, height: 30 });
    expect(api.saveSnapshot).not.toHaveBeenCalled();
  });

  it('a cut-out in the same tab replaces the pixels and records "Magic cut"', async () => {
    const o = image();
    const { api } = setup([o]);
    seg.next.push(Promise.resolve(answer([0, 255])));
    await store.getState().handleLayerAction('segment');
    expect(o._el).toMatchObject({ cut: true });
    expect(o._renderCanvas).toBe(o._el);
    expect(o._qsOriginalElement).toBe(o._el);
    expect(api.setNextCanvasSaveLabel).toHaveBeenCalledWith('Magic cut');
    expect(api.reloadActiveImageInWebGL).toHaveBeenCalled();
  });

  it('a failed AI selection shows its alert', async () => {
    setup([image()]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    seg.next.push(Promise.reject(new Error('AI returned alpha length 0, expected 2')));
    await store.getState().handleLayerAction('subjectMask');
    warn.mockRestore();
    expect(alerts).toEqual(['AI selection failed: AI returned alpha length 0, expected 2']);
  });

  it('rebuilds an AI mask with the new model id, refusing other masks', async () => {
    const { api } = setup([image()]);
    params.getState().setLayerParam('img', 'masks', [createMask('radial', 'r'), createAiMask('subject', 'ai1')]);
    expect(await store.getState().rebuildAiMask('img', 'r')).toBe(false);
    seg.next.push(Promise.resolve({ ...answer([9, 9]), modelId: 'u2net_human' }));
    expect(await store.getState().rebuildAiMask('img', 'ai1')).toBe(true);
    expect(params.getState().perLayer.img.masks[1].modelId).toBe('u2net_human');
    expect(api.setNextCanvasSaveLabel).toHaveBeenCalledWith('Rebuild AI mask');
  });

  it('applyPreset sets the seven filter keys and writes one entry', () => {
    const o = image();
    const { api } = setup([o]);
    store.getState().applyPreset({ name: 'B&W', nameKey: 'presets.bw', brightness: 0, contrast: 0.05, saturation: -1, blur: 0, grayscale: true, sepia: false, invert: false });
    expect(params.getState().perLayer.img).toMatchObject({ contrast: 0.05, saturation: -1, grayscale: true, sepia: false });
    expect(params.getState().history.map((e) => e.label)).toEqual(['Initial', 'Apply preset: B&W']);
    expect(api.applyFilters).toHaveBeenCalledWith(o, expect.objectContaining({ grayscale: true }));
  });

  it('property changes: size through the scale, opacity and blend mode on the row', () => {
    const o = obj({ type: 'rect', id: 'r', width: 100, scaleX: 1, height: 50, scaleY: 2 });
    const { api } = setup([o]);
    store.getState().handlePropertyChange('r', 'width', 200, {});
    store.getState().handlePropertyChange('r', 'height', 50, { commit: true });
    expect([o.scaleX, o.scaleY]).toEqual([2, 1]);
    store.getState().handlePropertyChange('r', 'opacity', 0.37);
    store.getState().handlePropertyChange('r', 'globalCompositeOperation', 'screen');
    expect(store.getState().layers[0]).toMatchObject({ opacity: 37, blendMode: 'screen' });
    expect(api.setFabricCanvasBlendMode).toHaveBeenCalledWith('screen');
    expect(api.saveSnapshot).toHaveBeenCalledTimes(1);
    expect(api.requestBake).toHaveBeenCalledTimes(4);
  });

  it('reset filters resets the renderer and falls back to default filters and a bake', () => {
    const o = image();
    const { api } = setup([o]);
    params.getState().setLayerParam('img', 'brightness', 0.5);
    params.getState().setGlobalParam('exposure', 1);
    api.resetAdjustmentsToOriginal.mockReturnValue(false);
    store.getState().handleResetFilters('img');
    expect(params.getState().perLayer.img.brightness).toBe(0);
    expect(params.getState().global.exposure).toBe(0);
    expect(params.getState().history.at(-1)?.label).toBe('Reset filters');
    expect(api.setWebGLExposure).toHaveBeenCalledWith(0);
    expect(api.setCurves).toHaveBeenCalledWith(null);
    expect(api.applyFilters).toHaveBeenCalledWith(o, expect.objectContaining({ brightness: 0, masks: [] }));
    expect(api.requestBake).toHaveBeenCalled();
  });

  it('reorder hands the new order to the canvas; forward and backward stop at the ends', () => {
    const objects = ['a', 'b', 'c'].map((id) => obj({ type: 'rect', id }));
    const { api } = setup(objects);
    store.getState().handleReorder(0, 2);
    expect((api.setObjectsOrder.mock.calls[0][0] as CanvasObject[]).map((o) => o.id)).toEqual(['b', 'c', 'a']);
    store.getState().setActiveLayerId('c');
    store.getState().handleLayerAction('bringForward');
    expect(api.setObjectsOrder).toHaveBeenCalledTimes(1);
    store.getState().handleLayerAction('sendBackward');
    expect((api.setObjectsOrder.mock.calls[1][0] as CanvasObject[]).map((o) => o.id)).toEqual(['a', 'c', 'b']);
  });

  it('effects are normalised, stored and labelled', () => {
    setup([image()]);
    store.getState().handleEffectsChange('img', { shadow: { enabled: true, color: ' #ABC ', offsetX: Infinity, blur: 'x' }, stroke: { enabled: true, width: -3 } });
    expect(params.getState().perLayer.img.effects).toEqual({
      shadow: { enabled: true, color: '#abc', offsetX: 500, offsetY: 0, blur: 0 },
      stroke: { enabled: true, color: '#000000', width: 0 },
    });
    expect(params.getState().history.at(-1)?.label).toBe('Adjust layer effects');
  });

  it('rename, lock and center act on the active layer', async () => {
    const o = obj({ type: 'rect', id: 'r', width: 100, height: 40, scaleX: 2, scaleY: 1 });
    setup([o]);
    await store.getState().handleLayerAction('rename', { name: '  Frame ' });
    await store.getState().handleLayerAction('rename', { name: '   ' });
    await store.getState().handleLayerAction('lock');
    await store.getState().handleLayerAction('center');
    expect(o.customName).toBe('Frame');
    expect(store.getState().layers[0]).toMatchObject({ name: 'Frame', locked: true });
    expect(o).toMatchObject({ selectable: false, evented: false, lockRotation: true, left: 300, top: 280 });
  });
});
