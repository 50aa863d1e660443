import { describe, expect, test } from 'vitest';
import { chooseFrameLevel, fitTransform, levelForZoom, quadVertices, tileExtent, visibleTiles, type LevelMeta, type Matrix, type PyramidMeta } from './geometry';

// Level sizes as the native side builds them: ceiling halves until both sides fit one tile.
function pyramid(w: number, h: number, tile: number): PyramidMeta {
  const levels: LevelMeta[] = [];
  let [lw, lh] = [w, h];
  for (let level = 0; ; level++) {
    levels.push({ level, width: lw, height: lh, cols: Math.ceil(lw / tile), rows: Math.ceil(lh / tile) });
    if (lw <= tile && lh <= tile) break;
    lw = Math.max(1, (lw + 1) >> 1);
    lh = Math.max(1, (lh + 1) >> 1);
  }
  return { original_width: w, original_height: h, tile_size: tile, num_levels: levels.length, levels };
}
const zoom = (s: number, e = 0, f = 0): Matrix => [s, 0, 0, s, e, f];
const at = (left: number, top: number, w: number, h: number, scale = 1) => ({ left, top, width: w, height: h, scaleX: scale, scaleY: scale });

describe('level for the viewport zoom', () => {
  test.each([
    [[1, 0, 0, 1, 0, 0], 0],
    [[0.5, 0, 0, 0.5, 0, 0], 1],
    [[0.3, 0, 0, 0.3, 0, 0], 1],
    [[0.25, 0, 0, 0.25, 0, 0], 2],
    [[0.25, 0, 0, 0.5, 0, 0], 1],
    [[2, 0, 0, 2, 0, 0], 0],
    [[0, 0, 0, 0, 0, 0], 0],
    [[0.0001, 0, 0, 0.0001, 0, 0], 5],
  ])('%j gives level %i of 6', (m, level) => {
    expect(levelForZoom(m as Matrix, 6)).toBe(level);
  });
});

describe('visible tiles', () => {
  const lm: LevelMeta = { level: 0, width: 1000, height: 800, cols: 4, rows: 4 };
  test.each([
    ['identity', zoom(1), [0, 2, 0, 2]],
    ['panned right by 300', zoom(1, -300), [1, 3, 0, 2]],
    ['zoomed in twice', zoom(2), [0, 1, 0, 1]],
    ['zoomed out: the whole image', zoom(0.25), [0, 3, 0, 3]],
  ])('%s', (_name, m, [c0, c1, r0, r1]) => {
    const tiles = visibleTiles(m, 512, 512, at(0, 0, 1000, 800), lm, 256);
    const expected = [];
    for (let row = r0; row <= r1; row++) for (let col = c0; col <= c1; col++) expected.push({ col, row });
    expect(tiles).toEqual(expected);
  });

  test('an image scaled into the canvas maps canvas units to level pixels', () => {
    // 1000 x 800 drawn at half size from (100, 50): the canvas' left 300 units show image x 0..400.
    const tiles = visibleTiles(zoom(1), 300, 1000, at(100, 50, 1000, 800, 0.5), lm, 256);
    expect(new Set(tiles.map((t) => t.col))).toEqual(new Set([0, 1]));
    expect(new Set(tiles.map((t) => t.row))).toEqual(new Set([0, 1, 2, 3]));
  });

  test.each([
    ['off screen', zoom(1, 5000, 0)],
    ['a singular matrix', [0, 0, 0, 0, 0, 0] as Matrix],
  ])('%s gives no tiles', (_name, m) => {
    expect(visibleTiles(m, 512, 512, at(0, 0, 1000, 800), lm, 256)).toEqual([]);
  });
});

describe('frame level', () => {
  test('the fit of a 20000 x 15000 image needs only a level about its screen size', () => {
    const meta = pyramid(20000, 15000, 512);
    const fit = fitTransform(20000, 15000, 1440, 900)!;
    const choice = chooseFrameLevel(zoom(1), 1440, 900, fit, meta, 64)!;
    expect(choice.level).toBe(4);
    expect(meta.levels[4]).toMatchObject({ width: 1250, height: 938 });
    expect(choice.tiles).toHaveLength(6);
  });

  test('a view at scale 1 keeps level 0', () => {
    const meta = pyramid(20000, 15000, 512);
    const choice = chooseFrameLevel(zoom(1), 1440, 900, at(0, 0, 20000, 15000), meta, 64)!;
    expect(choice.level).toBe(0);
    expect(choice.tiles).toHaveLength(3 * 2);
  });

  test('a visible set larger than the cache goes to a coarser level', () => {
    const meta = pyramid(5000, 5000, 256);
    const choice = chooseFrameLevel(zoom(1), 5000, 5000, at(0, 0, 5000, 5000), meta, 64)!;
    expect(choice.level).toBe(2);
    expect(choice.tiles.length).toBeLessThanOrEqual(64);
  });

  test.each([0.5, 0.1, 0.02, 0.004])('never more tiles than the cache holds (image scale %f, zoom 0.5 .. 8)', (scale) => {
    const meta = pyramid(40000, 30000, 256);
    for (const z of [0.5, 1, 2, 4, 8]) {
      const t = at(0, 0, 40000, 30000, scale);
      const choice = chooseFrameLevel(zoom(z), 1920, 1080, t, meta, 64)!;
      expect(choice.tiles.length).toBeLessThanOrEqual(64);
      expect(choice.tiles.length).toBeGreaterThan(0);
    }
  });

  test('no metadata for the level gives no frame', () => {
    expect(chooseFrameLevel(zoom(1), 100, 100, at(0, 0, 10, 10), { original_width: 10, original_height: 10, tile_size: 512, num_levels: 1, levels: [] }, 64)).toBeNull();
  });
});

test('edge tiles are uploaded at their true size', () => {
  const lm: LevelMeta = { level: 0, width: 300, height: 200, cols: 3, rows: 2 };
  expect(tileExtent(lm, 128, 0, 0)).toEqual([128, 128]);
  expect(tileExtent(lm, 128, 2, 1)).toEqual([44, 72]);
});

describe('fit into the canvas', () => {
  test.each([
    [[20000, 15000, 1440, 900], { scaleX: 0.06, left: 120, top: 0 }],
    [[100, 50, 1440, 900], { scaleX: 1, left: 670, top: 425 }],
  ])('%j', ([w, h, W, H], expected) => {
    expect(fitTransform(w, h, W, H)).toMatchObject({ ...expected, width: w, height: h });
  });
  test('a non-positive size has no fit', () => {
    expect(fitTransform(0, 10, 100, 100)).toBeNull();
  });
});

test('quad corners go through the viewport into clip space, top-left first', () => {
  const v = quadVertices(new Float32Array(16), 0, 0, 100, 50, [0, 0, 1, 1], [2, 0, 0, 2, -100, 0], 200, 100);
  expect(Array.from(v)).toEqual([-2, 1, 0, 0, 0, 1, 1, 0, -2, -1, 0, 1, 0, -1, 1, 1]);
});
