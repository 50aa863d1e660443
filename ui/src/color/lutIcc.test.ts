import { describe, expect, it } from 'vitest';
import { clampIntensity, isFullPath, presetIcon, syncRendererLut, useLutStore, type LutChoice } from './lutState';
import { lutTableOf } from '../develop/renderer/lutTexture';
import { embeddedProfile, pixelFault, sameTarget, targetText } from './iccChecks';
import type { CanvasApi } from '../canvas/canvasApi';

// A WebGL2 stand-in that hands out textures and records the 3D uploads.
function fakeGl() {
  const uploads: number[] = [];
  let n = 0;
  const gl = {
    TEXTURE1: 1,
    TEXTURE_3D: 0x806f,
    RGBA8: 1,
    RGBA: 2,
    UNSIGNED_BYTE: 3,
    UNPACK_ALIGNMENT: 4,
    TEXTURE_WRAP_S: 5,
    TEXTURE_WRAP_T: 6,
    TEXTURE_WRAP_R: 7,
    TEXTURE_MIN_FILTER: 8,
    TEXTURE_MAG_FILTER: 9,
    CLAMP_TO_EDGE: 10,
    LINEAR: 11,
    createTexture: () => ({ n: ++n }),
    activeTexture() {},
    bindTexture() {},
    pixelStorei() {},
    texImage3D: (_t: number, _l: number, _f: number, size: number) => void uploads.push(size),
    texParameteri() {},
    isContextLost: () => false,
  };
  return { gl: gl as unknown as WebGL2RenderingContext, uploads };
}

function fakeApi(gl: WebGL2RenderingContext | null) {
  const calls: string[] = [];
  let texture: unknown = null;
  const api = {
    getWebGLContext: () => gl,
    getWebGLCanvas: () => null,
    setLUT: (t: unknown) => {
      texture = t;
      calls.push('set');
    },
    setLUTIntensity: (v: number) => calls.push(`intensity ${v}`),
    clearLUT: () => {
      texture = null;
      calls.push('clear');
    },
  };
  return { api: api as unknown as CanvasApi, calls, texture: () => texture };
}

const table = (size: number): LutChoice => ({ size, title: `T${size}`, rgba8: new Uint8Array(size ** 3 * 4), intensity: 1 });

describe('the LUT on the renderer', () => {
  it('makes the texture with the renderer maker, changes only the strength for the same table, clears on none', () => {
    const { gl, uploads } = fakeGl();
    const { api, calls, texture } = fakeApi(gl);
    const a = table(2);
    expect(syncRendererLut(api, a)).toBe('set');
    expect(uploads).toEqual([2]);
    // The renderer can make it again after a context restore.
    expect(lutTableOf(texture() as WebGLTexture)?.size).toBe(2);
    expect(syncRendererLut(api, { ...a, intensity: 0.4 })).toBe('intensity');
    expect(uploads).toEqual([2]);
    expect(syncRendererLut(api, table(3))).toBe('set');
    expect(uploads).toEqual([2, 3]);
    expect(syncRendererLut(api, null)).toBe('cleared');
    expect(syncRendererLut(api, null)).toBe('none');
    expect(calls).toEqual(['set', 'intensity 1', 'intensity 0.4', 'clear', 'set', 'intensity 1', 'clear']);
  });

  it('without a context nothing is set', () => {
    const { api, calls } = fakeApi(null);
    expect(syncRendererLut(api, table(2))).toBe('no-context');
    expect(calls).toEqual([]);
    expect(syncRendererLut(null, table(2))).toBe('none');
  });

  it('keeps one LUT per document until the document goes', () => {
    const s = useLutStore.getState();
    s.set('t1', table(2));
    s.set('t2', table(3));
    s.set('pane:__pane_0', table(2));
    s.setIntensity('t1', 'x');
    expect(useLutStore.getState().byDocument.t1.intensity).toBe(0);
    useLutStore.getState().forgetMissing(new Set(['t2']));
    expect(Object.keys(useLutStore.getState().byDocument).sort()).toEqual(['pane:__pane_0', 't2']);
  });

  it.each([
    ['/home/u/look.cube', true],
    ['C:\\luts\\a.cube', true],
    ['\\\\server\\share\\a.cube', true],
    ['look.cube', false],
    ['./look.cube', false],
    ['', false],
    [undefined, false],
  ])('%j is a full path: %s', (p, full) => {
    expect(isFullPath(p)).toBe(full);
  });

  it('strength and icons', () => {
    expect([clampIntensity(1.5), clampIntensity(-1), clampIntensity(0.25), clampIntensity('0.5')]).toEqual([1, 0, 0.25, 0]);
    expect(presetIcon('ilford_hp5_bw')).toBe('⚫');
    expect(presetIcon('mine')).toBe('🎞️');
  });
});

describe('ICC panel checks', () => {
  const t = (k: string, p?: Record<string, unknown>) => (k === 'icc.embeddedFilename' ? `Embedded ICC (${p?.source})` : k);

  it.each([
    [null, 'icc.noPixelObject'],
    [{ rgba: [1, 2, 3, 4], width: 1, height: 1 }, 'icc.notUint8'],
    [{ rgba: new Uint8Array(4), width: 0, height: 1 }, 'icc.badDimensions'],
    [{ rgba: new Uint8Array(4), width: 1.5, height: 1 }, 'icc.badDimensions'],
    [{ rgba: new Uint8Array(7), width: 2, height: 1 }, 'Pixel buffer does not match dimensions: 2×1 RGBA needs 8 bytes, got 7.'],
    [{ rgba: new Uint8Array(8), width: 2, height: 1 }, null],
  ])('pixels %#', (px, fault) => {
    expect(pixelFault(px, t)).toBe(fault);
  });

  it('an embedded profile from the opener event', () => {
    expect(embeddedProfile({ bytes: [] }, t)).toBeNull();
    expect(embeddedProfile({ bytes: [1, 2, 3] }, t)).toEqual({
      path: '(auto-detected from JPEG)',
      filename: 'Embedded ICC (embedded)',
      bytes: [1, 2, 3],
      description: 'Embedded ICC Profile (3 bytes)',
      size: 3,
      source: 'embedded',
    });
    expect(embeddedProfile({ bytes: new Uint8Array([9]), description: 'Adobe RGB (1998)', source: 'jpeg' }, t)).toMatchObject({ filename: 'Embedded ICC (jpeg)', description: 'Adobe RGB (1998)', bytes: [9] });
  });

  it('targets', () => {
    expect(targetText({ tabId: 't1', layerId: 'L' })).toBe('t1/L');
    expect(targetText(null)).toBe('—');
    expect(sameTarget({ tabId: 't1', layerId: 'L' }, { tabId: 't1', layerId: 'L' })).toBe(true);
    expect(sameTarget({ tabId: 't1', layerId: 'L' }, { tabId: 't2', layerId: 'L' })).toBe(false);
    expect(sameTarget({ tabId: 't1', layerId: 'L' }, null)).toBe(false);
  });
});
