import { expect, test } from 'vitest';
import { TileCache } from './tileCache';

function cache(capacity: number) {
  let clock = 0;
  const deleted: string[] = [];
  const c = new TileCache<string>(capacity, (t) => deleted.push(t), () => clock);
  return { c, deleted, tick: (ms = 1) => (clock += ms) };
}

test('the least recently used tile goes first and its texture is deleted', () => {
  const { c, deleted, tick } = cache(3);
  for (const k of ['a', 'b', 'c']) {
    c.set(k, `tex-${k}`, 256, 256);
    tick();
  }
  c.get('a');
  tick();
  c.set('d', 'tex-d', 256, 256);
  expect(deleted).toEqual(['tex-b']);
  expect(c.keys()).toEqual(['a', 'c', 'd']);
});

test('equally old entries leave in insertion order', () => {
  const { c, deleted } = cache(2);
  c.set('x', 'tx', 1, 1);
  c.set('y', 'ty', 1, 1);
  c.set('z', 'tz', 1, 1);
  expect(deleted).toEqual(['tx']);
  expect(c.size).toBe(2);
});

test('64 entries at most; replacing a key deletes the old texture; clearing deletes all', () => {
  const { c, deleted, tick } = cache(64);
  for (let i = 0; i < 70; i++) {
    c.set(`0:${i}:0`, `t${i}`, 512, 512);
    tick();
  }
  expect(c.size).toBe(64);
  expect(deleted).toEqual(['t0', 't1', 't2', 't3', 't4', 't5']);
  c.set('0:69:0', 't69b', 512, 100);
  expect(deleted.at(-1)).toBe('t69');
  expect(c.get('0:69:0')).toMatchObject({ texture: 't69b', width: 512, height: 100 });
  deleted.length = 0;
  c.clear();
  expect(c.size).toBe(0);
  expect(deleted).toHaveLength(64);
});
