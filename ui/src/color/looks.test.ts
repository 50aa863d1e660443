import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useTransport } from '../platform';
import { FakeTransport } from '../platform/fakeTransport';
import { useParamStore } from '../develop/paramStore';
import { useLayersStore, buildLayerRows } from '../develop/layersStore';
import { createMask, createPaintMask } from '../develop/layerParams';
import { lookExportName, lookFileText, lookIcon, lookLutLine, lookValuesLine, newLookId, normalizeMaskList, parseLookText } from './lookFile';
import { createLookStore } from './lookStore';
import { applyLookToEditor, gatherDevelopParams, lookLevelsToEditor } from './applyLook';

const fixed = () => new Date('2026-01-02T03:04:05.000Z');

describe('reading a .look text', () => {
  it.each(['null', '12', '"text"', 'true'])('%s is not a look', (text) => {
    expect(() => parseLookText(text)).toThrow('Invalid look JSON');
  });

  it('broken JSON fails with the parser message', () => {
    expect(() => parseLookText('{"id":')).toThrow();
  });

  it('an array gives a look with every member defaulted', () => {
    const look = parseLookText('[1,2]', fixed);
    expect(look.id).toMatch(/^look_[0-9a-z]+_[0-9a-z]{7}$/);
    expect(look).toMatchObject({ name: 'Imported Look', createdAt: '2026-01-02T03:04:05.000Z', tags: [] });
    expect(look.params).toEqual({
      lut: { id: 'identity', intensity: 1 },
      exposure: 0,
      contrast: 0,
      saturation: 0,
      brightness: 0,
      levels: { inBlack: 0, inGamma: 1, inWhite: 1, outBlack: 0, outWhite: 1 },
      shadowHighlight: { shadowAmount: 0, shadowWidth: 50, highlightAmount: 0, highlightWidth: 50 },
    });
  });

  it('created_at is not read; createdAt is; params lose paint masks and the scope', () => {
    const text = JSON.stringify({
      id: 'x1',
      name: 'Warm',
      created_at: '2020-01-01T00:00:00Z',
      params: { exposure: 0.5, adjustScope: 'below', masks: [createPaintMask(undefined, 'L'), { type: 'radial', feather: 7, alpha: [1, 2] }, { type: 'blob' }] },
      tags: ['a', 3, 'b'],
    });
    const look = parseLookText(text, fixed);
    expect(look.createdAt).toBe('2026-01-02T03:04:05.000Z');
    expect(look.tags).toEqual(['a', 'b']);
    expect(look.params.adjustScope).toBeUndefined();
    const masks = look.params.masks as Record<string, unknown>[];
    expect(masks.map((m) => m.type)).toEqual(['radial']);
    expect(masks[0]).toMatchObject({ feather: 1, centerX: 0.5, enabled: true, invert: false });
    expect(masks[0].alpha).toBeUndefined();
    expect(parseLookText(JSON.stringify({ createdAt: '2024-05-05T00:00:00Z' })).createdAt).toBe('2024-05-05T00:00:00Z');
  });
});

describe('mask lists of looks', () => {
  it('keeps the first four known masks laid over fresh ones', () => {
    const list = normalizeMaskList([
      { type: 'ai', id: 'a1', source: 'sky', modelId: '', runtimeAlpha: [1] },
      { type: 'paint', paintedAlphaRef: 5, paintedRev: -2 },
      { type: 'linear', enabled: false, invert: 'yes', adjustments: { exposure: 1 } },
      'junk',
      { type: 'radial', id: 'r' },
      { type: 'linear', id: 'fifth' },
    ]);
    expect(list.map((m) => m.type)).toEqual(['ai', 'paint', 'linear', 'radial']);
    expect(list[0]).toMatchObject({ id: 'a1', source: 'subject', modelId: 'u2netp', algorithm: 'u2net' });
    expect(list[0].runtimeAlpha).toBeUndefined();
    expect(list[1]).toMatchObject({ paintedAlphaRef: '', paintedRev: 0 });
    expect(list[1].id).toMatch(/^mask_paint_/);
    expect(list[2]).toMatchObject({ enabled: false, invert: true, feather: 0.15, startX: 0.15 });
    expect(list[2].adjustments).toEqual({ exposure: 1, temperature: 0, tint: 0, contrast: 0, saturation: 0 });
    expect(normalizeMaskList('nope')).toEqual([]);
  });
});

describe('look files and cards', () => {
  it('writes our looks in their own key order and built-in looks as sent', () => {
    const ours = { tags: ['t'], params: { exposure: 1 }, createdAt: 'c', name: 'N', id: 'i' };
    expect(Object.keys(JSON.parse(lookFileText(ours)))).toEqual(['id', 'name', 'createdAt', 'params', 'tags']);
    expect(lookFileText(ours)).toContain('\n  "name": "N"');
    const builtIn = { id: 'bw', name: 'B', created_at: 'z', params: { exposure: 0 }, tags: [] };
    expect(Object.keys(JSON.parse(lookFileText(builtIn)))).toEqual(['id', 'name', 'created_at', 'params', 'tags']);
  });

  it.each([
    ['My Look #1!', 'my_look_1_.look'],
    ['', 'look.look'],
    ['a-b_c', 'a-b_c.look'],
    ['Ünïcode   spaces', 'ünïcode_spaces.look'],
    ['夜景 look', '夜景_look.look'],
  ])('export name of %j', (name, file) => {
    expect(lookExportName({ name })).toBe(file);
  });

  it('icons by id, then tags; lut and value lines', () => {
    expect(lookIcon({ id: 'bw_classic', tags: [] })).toBe('⚫');
    expect(lookIcon({ id: 'x', tags: ['film'] })).toBe('📷');
    expect(lookIcon({ id: 'x', tags: ['portrait'] })).toBe('🎬');
    expect(lookIcon({ id: 'x', tags: [] })).toBe('🎨');
    expect(lookLutLine({ lut: { id: 'ilford_hp5_bw', intensity: 0.8 } })).toBe('ilford_hp5_bw · 80%');
    expect(lookLutLine({})).toBe('identity · 100%');
    expect(lookValuesLine({ exposure: 0.15, contrast: -0.2 })).toBe('exp +0.15 con -0.20 sat 0.00');
  });

  it('new ids', () => {
    expect(newLookId(36 ** 3, () => 0.5)).toBe('look_1000_iiiiiii');
  });
});

describe('the look store', () => {
  let fake: FakeTransport;
  const files: Record<string, string> = {};
  beforeEach(() => {
    fake = new FakeTransport();
    fake.answers.import_look_file = (a) => {
      if (!(String(a.path) in files)) throw 'forbidden path';
      return files[String(a.path)];
    };
    fake.answers.list_look_presets = () => [{ id: 'bw_classic', name: 'B&W', created_at: 'x', params: {}, tags: [] }];
    useTransport(fake);
    files['/t/with-id.look'] = JSON.stringify({ id: 'fixed', name: 'Fixed' });
    files['/t/no-id.look'] = JSON.stringify({ name: 'Loose' });
  });
  afterEach(() => useTransport(null));

  it('importing the same file twice keeps one entry; a file without id gets a new id each time', async () => {
    const s = createLookStore();
    await s.getState().importLook('/t/with-id.look');
    await s.getState().importLook('/t/with-id.look');
    expect(s.getState().imported.map((l) => l.id)).toEqual(['fixed']);
    const a = await s.getState().importLook('/t/no-id.look');
    const b = await s.getState().importLook('/t/no-id.look');
    expect(a.id).not.toBe(b.id);
    expect(s.getState().imported.map((l) => l.name)).toEqual(['Loose', 'Loose', 'Fixed']);
    await expect(s.getState().importLook('/t/missing.look')).rejects.toBe('forbidden path');
  });

  it('saves names cut to 60, newest first, without paint masks; finds built-in first', async () => {
    const s = createLookStore();
    const long = 'x'.repeat(80);
    const first = s.getState().saveLook({ name: long, params: { masks: [createPaintMask(undefined, 'L'), createMask('linear')], adjustScope: 'below' } });
    const second = s.getState().saveLook({ name: '', params: {} });
    expect(first.name).toHaveLength(60);
    expect(second.name).toBe('Untitled Look');
    expect(s.getState().myLooks.map((l) => l.id)).toEqual([second.id, first.id]);
    expect((first.params.masks as { type: string }[]).map((m) => m.type)).toEqual(['linear']);
    expect(first.params.adjustScope).toBeUndefined();
    await s.getState().loadBuiltIn();
    expect(s.getState().getLookById('bw_classic')?.name).toBe('B&W');
    expect(s.getState().applyLook(first.id)).toEqual({ look: first, target: 'store' });
    expect(s.getState().applyLook('none')).toBeNull();
    s.getState().deleteLook(first.id);
    expect(s.getState().myLooks).toHaveLength(1);
  });

  it('a failing preset list leaves the built-in list empty', async () => {
    fake.answers.list_look_presets = () => {
      throw 'boom';
    };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = createLookStore();
    await s.getState().loadBuiltIn();
    expect(s.getState().builtIn).toEqual([]);
    expect(warn.mock.calls[0][0]).toBe('[useLookStore] list_look_presets failed:');
    warn.mockRestore();
  });

  it('exports the file text through the native command', async () => {
    const s = createLookStore();
    const look = s.getState().saveLook({ name: 'E', params: { exposure: 1 }, tags: ['a'] });
    await s.getState().exportLookFile(look, '/t/e.look');
    const call = fake.callsOf('export_look_file')[0];
    expect(call.path).toBe('/t/e.look');
    expect(JSON.parse(String(call.json))).toEqual({ id: look.id, name: 'E', createdAt: look.createdAt, params: { exposure: 1 }, tags: ['a'] });
  });
});

describe('applying a look', () => {
  it.each([
    // a fractional record (the built-in looks) goes onto 0..255
    [{ inBlack: 0.1, inGamma: 1.2, inWhite: 1, outBlack: 0, outWhite: 1 }, { inBlack: 26, inGamma: 1.2, inWhite: 255, outBlack: 0, outWhite: 255 }],
    // an editor record keeps its small values
    [{ inBlack: 1, inGamma: 1, inWhite: 200, outBlack: 0, outWhite: 255 }, { inBlack: 1, inGamma: 1, inWhite: 200, outBlack: 0, outWhite: 255 }],
    [{ inBlack: 1, inWhite: 1, outWhite: 250 }, { inBlack: 1, inGamma: 1, inWhite: 1, outBlack: 0, outWhite: 250 }],
    [{}, { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 }],
    [null, { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 }],
  ])('levels %j', (raw, levels) => {
    expect(lookLevelsToEditor(raw)).toEqual(levels);
  });

  it('sets the globals and the active layer, then writes one history entry', () => {
    const ps = useParamStore;
    ps.getState().setActiveTab('t1');
    const obj = { type: 'image', id: 'L1', set() {} } as never;
    useLayersStore.setState({ layers: buildLayerRows([obj]), activeLayerId: 'L1' });
    const before = ps.getState().history.length;
    applyLookToEditor({
      id: 'x',
      name: 'Warm',
      tags: [],
      params: { exposure: 0.5, contrast: 0.2, masks: [{ type: 'linear', id: 'm' }], levels: { inWhite: 1, outWhite: 1 }, develop: { vignette: -20 }, lut: { id: 'k' } },
    });
    const s = ps.getState();
    expect(s.history.length).toBe(before + 1);
    expect(s.history.at(-1)!.label).toBe('Apply: Warm');
    expect(s.global.exposure).toBe(0.5);
    expect(s.global.levels).toEqual({ inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 });
    expect(s.global.develop.vignette).toBe(-20);
    expect(s.perLayer.L1.contrast).toBe(0.2);
    expect(s.perLayer.L1.masks[0]).toMatchObject({ id: 'm', feather: 0.15 });
    expect(s.perLayer.L1.lut).toBeUndefined();
    const gathered = gatherDevelopParams();
    expect(gathered).toMatchObject({ exposure: 0.5, contrast: 0.2, levels: s.global.levels });
    expect(gathered.adjustScope).toBeUndefined();
  });
});
