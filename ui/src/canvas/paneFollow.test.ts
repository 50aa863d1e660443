import { describe, expect, test } from 'vitest';
import { followPaneSize, type ViewState } from './paneFollow';

const id = (zoom = 100): ViewState => ({ vt: [zoom / 100, 0, 0, zoom / 100, 0, 0], zoom, fit: null });

describe('the view following its pane', () => {
  test('an empty document keeps its view', () => {
    const v = id();
    expect(followPaneSize(v, { width: 1000, height: 600 }, { width: 700, height: 600 }, null)).toBe(v);
  });

  test('a fitted document shrinks with the pane about the new centre and grows back to its zoom, not beyond', () => {
    // 900 x 500 drawn at (50, 50) in a 1000 x 600 pane
    const box = { left: 50, top: 50, width: 900, height: 500 };
    const small = followPaneSize(id(), { width: 1000, height: 600 }, { width: 700, height: 600 }, box);
    expect(small.zoom).toBeCloseTo(70);
    expect(small.vt[0]).toBe(small.vt[3]);
    // the old centre (500, 300) lies on the new centre (350, 300)
    expect(small.vt[0] * 500 + small.vt[4]).toBeCloseTo(350);
    expect(small.vt[3] * 300 + small.vt[5]).toBeCloseTo(300);
    expect(small.fit).toEqual({ zoom: 100, width: 1000, height: 600 });
    const shown = { left: 50 * 0.7 + small.vt[4], top: 50 * 0.7 + small.vt[5], width: 630, height: 350 };
    const part = followPaneSize(small, { width: 700, height: 600 }, { width: 850, height: 600 }, shown);
    expect(part.zoom).toBeCloseTo(85);
    const back = followPaneSize(part, { width: 850, height: 600 }, { width: 1400, height: 600 }, shown);
    expect(back.zoom).toBeCloseTo(100);
    expect(back.fit).toBe(null);
    expect(back.vt[0] * 500 + back.vt[4]).toBeCloseTo(700);
  });

  const cases: [string, { left: number; top: number; width: number; height: number }, { width: number; height: number }][] = [
    ['a document that still fits after the shift keeps its zoom', { left: 300, top: 100, width: 400, height: 400 }, { width: 800, height: 600 }],
    ['a document larger than the pane (zoomed in) keeps its zoom', { left: -200, top: -100, width: 1400, height: 800 }, { width: 700, height: 600 }],
    ['a wider pane never magnifies a document that was not shrunk', { left: 50, top: 50, width: 900, height: 500 }, { width: 1600, height: 600 }],
  ];
  for (const [name, box, to] of cases)
    test(name, () => {
      const v = followPaneSize(id(), { width: 1000, height: 600 }, to, box);
      expect(v.zoom).toBe(100);
      expect(v.vt.slice(0, 4)).toEqual([1, 0, 0, 1]);
      expect(v.vt[4]).toBeCloseTo((to.width - 1000) / 2);
    });
});
