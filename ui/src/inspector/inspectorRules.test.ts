import { describe, expect, it, vi } from 'vitest';
import { sliderText, trackFill, SLIDER_COMMIT_KEYS, fieldText } from './sliderMath';
import { createHistogramMemo, createPyramidPoller, curvePoints, histogramScale, PYRAMID_IDLE_INTERVAL_MS, PYRAMID_MIN_INTERVAL_MS } from './histogramDraw';
import { tabAfterKey } from './tabOrder';
import { addMask, canAddPaintMask, maskTitle } from './maskEdits';
import { pickerColour, scaleForSize } from './propertyMath';
import { historyCount } from './HistoryPanel';
import { createAiMask, createMask, type LocalMask } from '../develop/layerParams';

describe('slider text and track', () => {
  it.each([
    // value, min, max, step, text
    [0.5, -1, 1, 0.01, '+0.50'],
    [-0.25, -1, 1, 0.01, '-0.25'],
    [0.004, -1, 1, 0.01, '0.00'],
    [1.5, -3, 3, 0.1, '+1.5'],
    [0.04, -3, 3, 0.1, '0.0'],
    [40, 0, 100, 1, '40.0'],
    [0.3, 0, 1, 0.01, '0.30'],
  ])('%s on %s..%s step %s shows %s', (v, min, max, step, text) => {
    expect(sliderText(v, min, max, step)).toBe(text);
  });

  it.each([
    [0.5, -1, 1, 0.01, { from: 50, to: 75 }],
    [-1, -1, 1, 0.01, { from: 0, to: 50 }],
    [0.005, -1, 1, 0.01, { from: 50, to: 50 }],
    [25, 0, 100, 1, { from: 0, to: 25 }],
  ])('fill of %s on %s..%s', (v, min, max, step, fill) => {
    expect(trackFill(v, min, max, step)).toEqual(fill);
  });

  it('keyboard moves commit like a release; fields round to two decimals', () => {
    for (const k of ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']) expect(SLIDER_COMMIT_KEYS.has(k)).toBe(true);
    expect(SLIDER_COMMIT_KEYS.has('Tab')).toBe(false);
    expect(fieldText(12.3456)).toBe('12.35');
    expect(fieldText(200)).toBe('200');
  });
});

describe('histogram drawing', () => {
  it('scales every curve by the luminance maximum, so a larger colour count runs off the top', () => {
    const l = new Array(256).fill(0);
    l[10] = 100;
    const scale = histogramScale(l, 100);
    expect(scale).toBeCloseTo(96 / 115, 10);
    const r = new Array(256).fill(0);
    r[0] = 300;
    const pts = curvePoints(r, 220, 100, scale);
    expect(pts).toHaveLength(256);
    expect(pts[0][1]).toBeLessThan(0);
    expect(pts[255]).toEqual([220, 98]);
    expect(histogramScale(new Array(256).fill(0), 100)).toBeCloseTo(96 / 1.15, 10);
  });
});

describe('pyramid histogram requests', () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('one request at a time and none sooner than the interval after the last start', async () => {
    let clock = 0;
    const pending: ((v: unknown) => void)[] = [];
    const ask = vi.fn(() => new Promise<null>((res) => pending.push(res as never)));
    const poller = createPyramidPoller(ask, () => {}, () => clock);
    expect(poller.tick(8)).toBe(true);
    await settle();
    expect(ask).toHaveBeenCalledWith(8);
    // Many frames while the answer is out: nothing more is asked.
    for (let i = 0; i < 20; i++) {
      clock += 16;
      expect(poller.tick(8)).toBe(false);
    }
    pending.shift()!(null);
    await settle();
    await settle();
    expect(poller.tick(8)).toBe(true);
    await settle();
    pending.shift()!(null);
    await settle();
    await settle();
    clock += PYRAMID_MIN_INTERVAL_MS - 1;
    expect(poller.tick(8)).toBe(false);
    clock += 1;
    expect(poller.tick(8)).toBe(true);
    await settle();
    expect(ask).toHaveBeenCalledTimes(3);
  });

  it('over a second of frames it asks about thirty times when answers are quick', async () => {
    let clock = 0;
    const ask = vi.fn(async () => ({ r: [], g: [], b: [], l: [] }));
    const poller = createPyramidPoller(ask, () => {}, () => clock);
    for (; clock < 1000; clock += 4) {
      poller.tick(4);
      await settle();
    }
    expect(ask.mock.calls.length).toBeGreaterThanOrEqual(28);
    expect(ask.mock.calls.length).toBeLessThanOrEqual(31);
  });

  it('while the answers stay the same it asks once a second; a changed one brings the frame rate back', async () => {
    let clock = 0;
    const answers = [true, false, false, true];
    const ask = vi.fn(async () => ({ r: [], g: [], b: [], l: [] }));
    const poller = createPyramidPoller(ask, () => answers.shift(), () => clock);
    const asksWithin = async (ms: number) => {
      const before = ask.mock.calls.length;
      for (const end = clock + ms; clock < end; clock += 4) {
        poller.tick(4);
        await settle();
      }
      return ask.mock.calls.length - before;
    };
    expect(await asksWithin(PYRAMID_MIN_INTERVAL_MS + 4)).toBe(2); // changed, then the same
    expect(await asksWithin(PYRAMID_IDLE_INTERVAL_MS)).toBe(1); // the same again
    expect(await asksWithin(PYRAMID_IDLE_INTERVAL_MS)).toBe(1); // changed
    expect(await asksWithin(PYRAMID_MIN_INTERVAL_MS + 4)).toBe(1);
    poller.reset();
  });

  it('an unchanged histogram is drawn once, even when its counts are filled in place', () => {
    const counts = { r: new Uint32Array(256), g: new Uint32Array(256), b: new Uint32Array(256), l: new Uint32Array(256) };
    const memo = createHistogramMemo();
    expect(memo.changed(counts)).toBe(true);
    expect(memo.changed(counts)).toBe(false);
    expect(memo.changed({ r: [...counts.r], g: [...counts.g], b: [...counts.b], l: [...counts.l] })).toBe(false);
    counts.b[255] = 1;
    expect(memo.changed(counts)).toBe(true);
    expect(memo.changed(counts)).toBe(false);
    memo.forget();
    expect(memo.changed(counts)).toBe(true);
  });

  it('a failure clears the drawing; an answer after a reset is dropped', async () => {
    const got: [unknown, boolean][] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let clock = 0;
    const failing = createPyramidPoller(() => Promise.reject(new Error('no pyramid')), (d, f) => got.push([d, f]), () => clock);
    failing.tick(2);
    await settle();
    await settle();
    expect(got).toEqual([[null, true]]);
    warn.mockRestore();

    let answer: (v: unknown) => void = () => {};
    const late = createPyramidPoller(() => new Promise((r) => (answer = r)) as never, (d, f) => got.push([d, f]), () => clock);
    late.tick(1);
    await settle();
    late.reset();
    answer({ r: [1], g: [1], b: [1], l: [1] });
    await settle();
    expect(got).toHaveLength(1);
    clock = 1000;
    expect(late.tick(1)).toBe(true);
  });
});

describe('tab bar keys', () => {
  it.each([
    ['layers', 'ArrowLeft', 'browse'],
    ['layers', 'ArrowUp', 'browse'],
    ['browse', 'ArrowRight', 'layers'],
    ['color', 'ArrowDown', 'lut'],
    ['history', 'Home', 'layers'],
    ['adjust', 'End', 'browse'],
    ['adjust', 'a', null],
  ] as const)('%s + %s -> %s', (from, key, to) => {
    expect(tabAfterKey(from, key)).toBe(to);
  });
});

describe('masks of the adjust tab', () => {
  const t = (k: string) => ({ 'mask.addLinear': 'Add Linear Mask', 'mask.addRadial': 'Add Radial Mask', 'mask.paintTitle': 'Paint Mask', 'mask.selectSubject': 'Select Subject', 'mask.selectBackground': 'Select Background' })[k] ?? k;

  it('a fifth linear or radial mask can be added; a paint mask only below four', () => {
    let masks: LocalMask[] = [];
    for (let i = 0; i < 4; i++) masks = addMask(masks, i % 2 ? 'radial' : 'linear', 'L1');
    expect(canAddPaintMask(masks)).toBe(false);
    masks = addMask(masks, 'linear', 'L1');
    expect(masks).toHaveLength(5);
    expect(canAddPaintMask(masks.slice(0, 3))).toBe(true);
    const paint = addMask([], 'paint', 'L1')[0];
    expect(paint.paintedAlphaRef).toBe(`mask:L1:${paint.id}`);
  });

  it.each([
    [createMask('linear'), 0, 'Add Linear Mask 1'],
    [createMask('radial'), 2, 'Add Radial Mask 3'],
    [createMask('paint'), 1, 'Paint Mask'],
    [createAiMask('background', undefined, 'isnet'), 0, 'Select Background · isnet'],
    [{ ...createAiMask('subject'), modelId: '' }, 0, 'Select Subject · u2netp'],
  ])('card title %#', (mask, index, title) => {
    expect(maskTitle(mask, index, t)).toBe(title);
  });
});

describe('properties rules', () => {
  it('typing 200 into W of an object 100 wide sends scale 2; colours outside #rrggbb show black', () => {
    expect(scaleForSize(200, 100)).toBe(2);
    expect(scaleForSize(50, 0)).toBe(50);
    expect(pickerColour('red')).toBe('#000000');
    expect(pickerColour('#abc')).toBe('#000000');
    expect(pickerColour('#A0b1C2')).toBe('#A0b1C2');
  });

  it('history count', () => {
    expect(historyCount(0, 0)).toBe('0 / 0');
    expect(historyCount(2, 5)).toBe('3 / 5');
    expect(historyCount(2, 5, '/')).toBe('3/5');
  });
});
