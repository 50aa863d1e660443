import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useTransport } from '../platform/core';
import { FakeTransport } from '../platform/fakeTransport';
import { useTabStore } from '../stores/tabStore';
import { pyramidStore, usePyramidStore } from './pyramidStore';

const meta = (w: number) => ({ original_width: w, original_height: 100, tile_size: 512, num_levels: 1 });
let fake: FakeTransport;

beforeEach(() => {
  fake = new FakeTransport();
  fake.answers.create_pyramid_from_path_with_id_command = (a) => meta(a.imageId === 'big' ? 9000 : 5000);
  useTransport(fake);
  usePyramidStore.setState({ metas: new Map(), loading: new Map(), errors: new Map(), activeImageId: '__default' });
  useTabStore.setState({ tabs: [], activeTabId: null, closedRecently: [] });
});
afterEach(() => useTransport(null));

const active = () => usePyramidStore.getState().activeImageId;
const tab = (id: string) => ({ tabId: id, imageId: id, filePath: `/p/${id}`, name: id, kind: 'pyramid' as const, dirty: false, revision: 0, createdAt: 0, fabricSnapshot: null });

describe('pyramid store', () => {
  it('loading records the meta, the loading flag and the active id; a failure keeps its text', async () => {
    await pyramidStore.loadFromPath('/p/a.jpg', 'a');
    expect(fake.callsOf('create_pyramid_from_path_with_id_command')).toEqual([{ imageId: 'a', filePath: '/p/a.jpg', tileSize: 512 }]);
    expect(usePyramidStore.getState().metas.get('a')).toEqual(meta(5000));
    expect(usePyramidStore.getState().loading.get('a')).toBe(false);
    expect(active()).toBe('a');
    fake.answers.create_pyramid_from_path_with_id_command = () => {
      throw new Error('cannot decode');
    };
    await expect(pyramidStore.loadFromPath('/p/b.jpg', 'b')).rejects.toThrow('cannot decode');
    expect(usePyramidStore.getState().errors.get('b')).toBe('cannot decode');
    expect(active()).toBe('a');
  });

  it('dropping the active id with two others loaded makes the older active; the last makes "__default"', async () => {
    for (const id of ['x', 'y', 'z']) await pyramidStore.loadFromPath(`/p/${id}`, id);
    await pyramidStore.drop('z');
    expect(active()).toBe('x');
    await pyramidStore.drop('x');
    await pyramidStore.drop('y');
    expect(active()).toBe('__default');
    expect(fake.callsOf('drop_pyramid_with_id_command').map((a) => a.imageId)).toEqual(['z', 'x', 'y']);
  });

  it('dropping an id never loaded still asks the native side once and changes nothing else', async () => {
    await pyramidStore.loadFromPath('/p/a', 'a');
    await pyramidStore.drop('never');
    expect(fake.callsOf('drop_pyramid_with_id_command')).toEqual([{ imageId: 'never' }]);
    expect([...usePyramidStore.getState().metas.keys()]).toEqual(['a']);
    expect(active()).toBe('a');
  });

  it("a tab's pyramid finishing after its tab lost focus does not become active; a drop never promotes another tab's", async () => {
    useTabStore.setState({ tabs: [tab('t1'), tab('t2')], activeTabId: 't2' });
    await pyramidStore.loadFromPath('/p/t2', 't2');
    await pyramidStore.loadFromPath('/p/t1', 't1');
    expect(active()).toBe('t2');
    useTabStore.setState({ tabs: [tab('t1')], activeTabId: 't1' });
    useTabStore.setState({ tabs: [tab('t1'), tab('t3')], activeTabId: 't3' });
    await pyramidStore.drop('t2');
    expect(active()).toBe('__default');
  });

  it('drop all drops every pyramid in order and resets', async () => {
    for (const id of ['a', 'b']) await pyramidStore.loadFromPath(`/p/${id}`, id);
    await pyramidStore.dropAll();
    expect(fake.callsOf('drop_pyramid_with_id_command').map((a) => a.imageId)).toEqual(['a', 'b']);
    expect(usePyramidStore.getState().metas.size).toBe(0);
    expect(active()).toBe('__default');
  });

  it.each([
    ['a Uint8Array', new Uint8Array([1, 2, 3, 255]), [1, 2, 3, 255]],
    ['a Uint8ClampedArray', new Uint8ClampedArray([0, 9, 8, 7]), [0, 9, 8, 7]],
    ['a list of bytes', [4, 5, 6, 7], [4, 5, 6, 7]],
    ['an empty list', [], []],
  ])('pixels from %s go as one binary buffer', async (_name, pixels, bytes) => {
    fake.answers.create_pyramid_with_id_command = () => meta(1);
    await pyramidStore.loadFromPixels(pixels, 1, 1, 'px');
    const sent = fake.sentBytes.filter((c) => c.cmd === 'create_pyramid_with_id_command');
    expect(sent).toHaveLength(1);
    expect(sent[0].parts.map((p) => Array.from(p))).toEqual([bytes]);
    expect(fake.callsOf('create_pyramid_with_id_command')[0]).toEqual({ imageId: 'px', pixels: bytes, width: 1, height: 1, channels: 4, tileSize: 512 });
  });

  it('a pixel list holding values that are not bytes goes as numbers for the native side to refuse', async () => {
    await pyramidStore.loadFromPixels([1, 256, -1, 0.5], 1, 1, 'px');
    expect(fake.sentBytes.find((c) => c.cmd === 'create_pyramid_with_id_command')?.parts).toEqual([]);
    expect(fake.callsOf('create_pyramid_with_id_command')[0].pixels).toEqual([1, 256, -1, 0.5]);
  });
});
