import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../stores/testStorage';
import { canvasEncoding, fullResFormat, isRawPath, loadUserTemplates, outputSize, saveUserTemplate, watermarkOrigin, TEMPLATES_KEY } from './exportRules';
import { defaultExportOptions } from './recipe';

describe('output size rule', () => {
  it.each([
    ['original', 3000, 2000, undefined, [3000, 2000]],
    ['long edge 2048 on 6000 x 4000', 6000, 4000, { mode: 'long_edge', pixels: 2048, prevent_upscale: true }, [2048, 1365]],
    ['short edge 1000 on 6000 x 4000', 6000, 4000, { mode: 'short_edge', pixels: 1000, prevent_upscale: true }, [1500, 1000]],
    ['long edge cannot enlarge', 1000, 800, { mode: 'long_edge', pixels: 2048, prevent_upscale: true }, [1000, 800]],
    ['long edge may enlarge without prevent upscale', 1000, 800, { mode: 'long_edge', pixels: 2000, prevent_upscale: false }, [2000, 1600]],
    ['percentage 25', 1000, 800, { mode: 'percentage', percent: 25, prevent_upscale: true }, [250, 200]],
    ['percentage 150 with prevent upscale', 1000, 800, { mode: 'percentage', percent: 150, prevent_upscale: true }, [1000, 800]],
    ['percentage 150 without', 1000, 800, { mode: 'percentage', percent: 150, prevent_upscale: false }, [1500, 1200]],
    ['exact 4000 x 4000 with prevent upscale', 3000, 2000, { mode: 'exact', width: 4000, height: 4000, prevent_upscale: true }, [3000, 2000]],
    ['exact 4000 x 4000 without', 3000, 2000, { mode: 'exact', width: 4000, height: 4000, prevent_upscale: false }, [4000, 4000]],
    ['exact with a zero side keeps it', 3000, 2000, { mode: 'exact', width: 1080, height: 0, prevent_upscale: true }, [1080, 2000]],
    ['never below one pixel', 3000, 10, { mode: 'percentage', percent: 1, prevent_upscale: true }, [30, 1]],
  ])('%s', (_n, w, h, resize, [ew, eh]) => {
    expect(outputSize(w, h, resize as never)).toEqual({ width: ew, height: eh });
  });
});

describe('watermark placement', () => {
  it.each([
    ['top_left', [10, 10]],
    ['top', [45, 10]],
    ['top_right', [80, 10]],
    ['left', [10, 40]],
    ['center', [45, 40]],
    ['right', [80, 40]],
    ['bottom_left', [10, 70]],
    ['bottom', [45, 70]],
    ['bottom_right', [80, 70]],
    ['somewhere', [80, 70]],
  ])('%s', (pos, xy) => {
    expect(watermarkOrigin(pos, 100, 100, 10, 20, 10)).toEqual(xy);
  });
});

describe('formats and sources', () => {
  it.each([
    ['a.NEF', true],
    ['/x/b.dng', true],
    ['c.jpg', false],
    ['raw', false],
    [null, false],
  ])('RAW test of %s', (p, raw) => expect(isRawPath(p as string | null)).toBe(raw));

  it('maps formats to their chains', () => {
    expect(canvasEncoding('JPEG')).toEqual({ ext: 'jpg', mime: 'image/jpeg' });
    expect(canvasEncoding('webp')).toEqual({ ext: 'webp', mime: 'image/webp' });
    expect(canvasEncoding('gif')).toEqual({ ext: 'png', mime: 'image/png' });
    expect(fullResFormat('webp')).toEqual({ format: 'jpg', filter: 'JPEG' });
    expect(fullResFormat('tiff')).toEqual({ format: 'tiff', filter: 'TIFF' });
  });
});

describe('user templates', () => {
  beforeEach(() => vi.stubGlobal('localStorage', memoryStorage()));
  afterEach(() => vi.unstubAllGlobals());

  const tpl = (name: string, quality = 80) => ({ name, format: 'jpg', quality, options: defaultExportOptions() });

  it('replaces a template of the same name and keeps the newest 20', () => {
    saveUserTemplate(tpl('a', 70), 1);
    const afterReplace = saveUserTemplate(tpl('a', 75), 2);
    expect(afterReplace).toHaveLength(1);
    expect(afterReplace[0]).toMatchObject({ name: 'a', quality: 75, id: 'custom-2' });
    for (let i = 0; i < 21; i++) saveUserTemplate(tpl(`t${i}`), 10 + i);
    const list = loadUserTemplates();
    expect(list).toHaveLength(20);
    expect(list[0].name).toBe('t1');
    expect(list[19].name).toBe('t20');
  });

  it('reads unreadable storage as an empty list', () => {
    localStorage.setItem(TEMPLATES_KEY, '{not json');
    expect(loadUserTemplates()).toEqual([]);
    localStorage.setItem(TEMPLATES_KEY, '{"a":1}');
    expect(loadUserTemplates()).toEqual([]);
  });
});
