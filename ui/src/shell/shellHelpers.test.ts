import { describe, expect, it, vi } from 'vitest';
import { exifRows, exifSummary, fetchExif, formatExifNumber, type ExifInfo } from './exifSummary';
import { DOC_PRESETS, orient, presetSize, typedSide } from './newDocument';
import { placeInside } from './placement';
import { railForWorkspace, resizePaneImageIds, withoutShortcutHint } from '../stores/tools';

describe('EXIF chip', () => {
  it.each([
    ['only a size', { width: 4000, height: 3000 }, '4000×3000'],
    ['aperture 2.80', { aperture: 2.8, width: 4000, height: 3000 }, 'ƒ/2.8'],
    ['every part', { aperture: 4, shutter: '1/250', iso: 200, focal_length: 35.0, camera: 'X100V', width: 1, height: 1 }, 'ƒ/4 · 1/250 · ISO 200 · 35mm'],
    ['the camera while fewer than four parts', { iso: 800, focal_length: 23.04, camera: 'Canon EOS 5D' }, 'ISO 800 · 23mm · Canon EOS 5D'],
    ['a zero aperture is hidden', { aperture: 0, shutter: '1/60' }, '1/60'],
    ['nothing known', { lens: null, camera: '' }, null],
  ])('%s', (_name, exif, summary) => {
    expect(exifSummary(exif as ExifInfo)).toBe(summary);
  });

  it('formats numbers: integers as is, else one decimal without trailing zeros', () => {
    expect([2.8, 2.0, 1.25, 4.04, -1, Infinity, NaN].map(formatExifNumber)).toEqual(['2.8', '2', '1.3', '4', null, null, null]);
  });

  it('the hover table lists present fields only', () => {
    expect(exifRows({ camera: 'A', aperture: 2.8, focal_length: 50, width: 6000, height: 4000 })).toEqual([
      ['exif.camera', 'A'],
      ['exif.aperture', 'ƒ/2.8'],
      ['exif.focalLength', '50mm'],
      ['exif.size', '6000×4000'],
    ]);
  });

  it.each([
    ['a JPEG with data asks once', '/p/a.jpg', { 'read_exif_command': { camera: 'A' } }, ['read_exif_command'], { camera: 'A' }],
    ['a JPEG without data also asks the RAW reader', '/p/a.jpg', { 'read_exif_command': { camera: null }, 'read_raw_exif_command': { iso: 100 } }, ['read_exif_command', 'read_raw_exif_command'], { iso: 100 }],
    ['a RAW file asks both and prefers the RAW answer', '/p/A.NEF', { 'read_exif_command': { camera: 'A' }, 'read_raw_exif_command': { camera: 'B' } }, ['read_exif_command', 'read_raw_exif_command'], { camera: 'B' }],
    ['failures leave no chip', '/p/a.dng', {}, ['read_exif_command', 'read_raw_exif_command'], null],
  ])('fetch: %s', async (_name, path, answers, calls, result) => {
    const asked: string[] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const invoke = (async (cmd: string) => {
      asked.push(cmd);
      if (!(cmd in answers)) throw new Error('no reader');
      return (answers as Record<string, unknown>)[cmd];
    }) as never;
    expect(await fetchExif(path, invoke)).toEqual(result);
    warn.mockRestore();
    expect(asked).toEqual(calls);
  });
});

describe('new document', () => {
  it('presets follow the orientation; switching swaps contradicting sides', () => {
    const a4 = DOC_PRESETS.find((p) => p.id === 'a4')!;
    expect(presetSize(a4, 'landscape')).toEqual({ width: 3508, height: 2480 });
    const fhd = DOC_PRESETS.find((p) => p.id === 'fhd')!;
    expect(presetSize(fhd, 'portrait')).toEqual({ width: 1080, height: 1920 });
    expect(orient(2480, 3508, 'landscape')).toEqual({ width: 3508, height: 2480 });
    expect(orient(3508, 2480, 'landscape')).toEqual({ width: 3508, height: 2480 });
  });

  it.each([
    ['abc', 10],
    ['', 10],
    ['3', 10],
    ['1200', 1200],
    ['640.7', 640],
  ])('typing %j keeps %d', (text, value) => {
    expect(typedSide(text)).toBe(value);
  });
});

describe('shell layout rules', () => {
  it('places a menu opened 10 px from the right edge 8 px inside the window', () => {
    expect(placeInside(1430, 100, 220, 300, 1440, 900)).toEqual({ x: 1440 - 220 - 8, y: 100 });
    expect(placeInside(-5, 880, 100, 100, 1440, 900)).toEqual({ x: 8, y: 792 });
  });

  it('the develop rail shows its six tools plus the active brush; studio shows all', () => {
    const ids = (ws: string, tool: string) => railForWorkspace(ws, tool).flatMap((i) => (i.kind === 'tool' ? [i.id] : []));
    expect(ids('develop', 'brush')).toEqual(['select', 'crop', 'hand', 'zoom', 'eyedropper', 'layers', 'brush']);
    expect(ids('develop', 'crop')).toHaveLength(6);
    expect(ids('studio', 'select')).toHaveLength(20);
    expect(railForWorkspace('studio', 'select').filter((i) => i.kind === 'separator')).toHaveLength(4);
  });

  it('pane image ids follow the pane count', () => {
    expect(resizePaneImageIds(['tab_a', '__pane_1', 'tab_c', '__pane_3'], 1)).toEqual(['tab_a']);
    expect(resizePaneImageIds(['tab_a'], 4)).toEqual(['tab_a', '__pane_1', '__pane_2', '__pane_3']);
  });

  it('tool labels lose their shortcut hint', () => {
    expect(['Brush (B)', 'Liquify', '画笔 (B)'].map(withoutShortcutHint)).toEqual(['Brush', 'Liquify', '画笔']);
  });
});
