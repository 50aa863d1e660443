// The develop renderer: one image with the document's global develop settings, drawn in WebGL2
// under a pane's document canvas. Ordinary images are drawn on demand (previews and bakes); large
// images are drawn tile by tile from a native pyramid. It also counts the preview histogram.
import { giveBackBytes, invoke as platformInvoke } from '../../platform';
import {
  IDENTITY,
  chooseFrameLevel,
  fitTransform,
  quadVertices,
  tileExtent,
  tileKey,
  type ImageTransform,
  type LevelMeta,
  type Matrix,
  type PyramidMeta,
  type TileRef,
} from './geometry';
import { countHistogram, luminanceFromPixels, newCounts, type HistogramCounts } from './histogram';
import { createLutTexture, lutTableOf } from './lutTexture';
import { EVERY_STEP, VERTEX_SOURCE, fragmentSource, stepsKey, type ShaderSteps } from './shaders';
import { TILE_CACHE_CAPACITY, TileCache } from './tileCache';

export type { ImageTransform, Matrix, PyramidMeta, LevelMeta } from './geometry';
export type { HistogramCounts } from './histogram';

export const DEFAULT_IMAGE_ID = '__default';
// Transparent black: WebKitGTK composites this non-premultiplied canvas as if it were
// premultiplied, so any colour under alpha 0 shows (0.95 grey came out as a white field).
const CLEAR: [number, number, number, number] = [0, 0, 0, 0];
const HISTOGRAM_SIZE = 256;
// The histogram is counted apart from the renders that ask for it, at most this often.
export const HISTOGRAM_INTERVAL_MS = 250;
export const HSL_BANDS = ['red', 'orange', 'yellow', 'green', 'aqua', 'blue', 'purple', 'magenta'] as const;
export type HslBandName = (typeof HSL_BANDS)[number];
const DEVELOP_KEYS = ['temperature', 'tint', 'distortion', 'chromaticAberration', 'sharpen', 'noiseReduction', 'vignette', 'grain'] as const;
export type DevelopSettings = Record<(typeof DEVELOP_KEYS)[number], number>;

export interface LevelsSettings {
  inBlack: number;
  inGamma: number;
  inWhite: number;
  outBlack: number;
  outWhite: number;
}
export interface ShadowHighlightSettings {
  shadowAmount: number;
  shadowWidth: number;
  highlightAmount: number;
  highlightWidth: number;
}
export interface CropRect {
  left: number;
  top: number;
  width: number;
  height: number;
  scaleX?: number;
  scaleY?: number;
}
export type RendererImageSource = ImageBitmap | HTMLImageElement | HTMLCanvasElement | OffscreenCanvas | string;

export interface FrameStats {
  imageId: string;
  level: number;
  visible: number;
  drawn: number;
}

export interface DevelopRendererApi {
  setExposure(stops: number): void;
  setLevels(levels: Partial<LevelsSettings> | null | undefined): void;
  setLevelsInBlack(v: number): void;
  setLevelsInGamma(v: number): void;
  setLevelsInWhite(v: number): void;
  setLevelsOutBlack(v: number): void;
  setLevelsOutWhite(v: number): void;
  setHSL(hsl?: Partial<Record<string, Partial<{ h: number; s: number; l: number }>>> | null): void;
  setShadowHighlight(values?: Partial<ShadowHighlightSettings> | null): void;
  setDevelop(values: Partial<DevelopSettings> | null | undefined): void;
  setCurves(table?: unknown): void;
  setLUT(texture: WebGLTexture | null): void;
  setLUTIntensity(v: unknown): void;
  clearLUT(): void;
  // `pixels`, when given, hold the source's own pixels (unpremultiplied RGBA, rows top first) and
  // are uploaded in its place, which spares reading a canvas back.
  loadImage(source: RendererImageSource, transform?: ImageTransform | null, pixels?: ImageData | null): Promise<void>;
  // Whether the image texture was last filled from `source` (by a load or a patch).
  holdsImage(source: unknown): boolean;
  // Copies an RGBA region (rows top first) into the image texture at (x, y) when the texture was
  // filled from `from`; the texture then stands for `to`. False (and nothing done) otherwise.
  patchImage(from: unknown, to: HTMLCanvasElement, region: { data: Uint8ClampedArray | Uint8Array; width: number; height: number }, x: number, y: number): boolean;
  setImageTransform(t: ImageTransform | null | undefined): void;
  setViewportTransform(m?: ArrayLike<number> | null): void;
  setCrop(crop: CropRect | null | undefined): void;
  clearCrop(): void;
  renderActiveLayerSync(): void;
  renderPreview(): void;
  renderActiveLayerToCanvasSync(target: HTMLCanvasElement | OffscreenCanvas, width: number, height: number): boolean;
  getCroppedPixels(): { data: Uint8Array; width: number; height: number; channels: 4 } | null;
  clearMainCanvas(): void;
  getHistogramData(): HistogramCounts;
  getPyramidHistogram(downsample?: number, imageId?: string): Promise<HistogramCounts>;
  setHistogramEnabled(enabled: boolean): void;
  // While held, a count that comes due waits and runs once released (a stroke paints the layer).
  holdHistogram(held: boolean): void;
  loadPyramid(meta: PyramidMeta, imageId?: string): void;
  clearPyramid(imageId?: string): void;
  // Makes the id active: its pyramid when one is loaded, else the ordinary image.
  setActivePyramid(imageId: string): void;
  getActivePyramidId(): string;
  // The transform of what is shown now (the active pyramid's, else the ordinary image's).
  getImageTransform(): ImageTransform | null;
  listPyramidImages(): string[];
  isPyramidMode(): boolean;
  isContextLost(): boolean;
  getGL(): WebGL2RenderingContext | null;
  // Size of the drawing buffer follows the CSS size; called by the owner after a resize.
  resize(cssWidth: number, cssHeight: number): void;
  // What the last pyramid frame drew (for tests and benchmarks).
  getLastFrameStats(): FrameStats | null;
  destroy(): void;
}

export interface DevelopRendererOptions {
  invoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  devicePixelRatio?: () => number;
  // Draw with every step compiled in, whatever the settings: the reference the trimmed
  // programs are checked against.
  everyStep?: boolean;
  // Told what every pyramid frame drew, right after its draw calls (benchmarks time views by it).
  onPyramidFrame?: (stats: FrameStats) => void;
}

// Programs kept per set of steps; a few settings combinations are in use at any time.
const PROGRAM_CACHE_SIZE = 16;
const ATTRIB_POSITION = 0;
const ATTRIB_TEXCOORD = 1;

interface ProgramEntry {
  program: WebGLProgram;
  uniforms: Map<string, WebGLUniformLocation | null>;
}

type UniformValue = { kind: '1f'; v: number } | { kind: '1i'; v: number } | { kind: '1fv'; v: Float32Array } | { kind: '1iv'; v: Int32Array } | { kind: '4f'; v: [number, number, number, number] } | { kind: '2f'; v: [number, number] };

interface PyramidState {
  meta: PyramidMeta;
  // Where the pyramid's full-size image sits in canvas units; kept while another image is shown.
  transform: ImageTransform | null;
}

const num = (v: unknown, fallback: number): number => (typeof v === 'number' && !Number.isNaN(v) ? v : fallback);

function isImageBitmap(v: unknown): v is ImageBitmap {
  return typeof ImageBitmap !== 'undefined' && v instanceof ImageBitmap;
}
function isCanvas(v: unknown): v is HTMLCanvasElement | OffscreenCanvas {
  return (
    (typeof HTMLCanvasElement !== 'undefined' && v instanceof HTMLCanvasElement) ||
    (typeof OffscreenCanvas !== 'undefined' && v instanceof OffscreenCanvas)
  );
}
function isImageElement(v: unknown): v is HTMLImageElement {
  return typeof HTMLImageElement !== 'undefined' && v instanceof HTMLImageElement;
}
function sourceSize(s: ImageBitmap | HTMLImageElement | HTMLCanvasElement | OffscreenCanvas): [number, number] {
  if (isImageElement(s)) return [s.naturalWidth || s.width, s.naturalHeight || s.height];
  return [s.width, s.height];
}

// Turns rows read from the bottom up (as WebGL reads them) into rows from the top down.
function flipRows(px: Uint8ClampedArray, width: number, height: number): void {
  const n = width * 4;
  const row = new Uint8ClampedArray(n);
  for (let top = 0, bottom = height - 1; top < bottom; top++, bottom--) {
    const t = top * n;
    const b = bottom * n;
    row.set(px.subarray(t, t + n));
    px.copyWithin(t, b, b + n);
    px.set(row, b);
  }
}

function loadUrl(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(`image failed to load: ${url.slice(0, 80)}`));
    img.src = url;
  });
}

export function createDevelopRenderer(canvas: HTMLCanvasElement, options: DevelopRendererOptions = {}): DevelopRendererApi {
  const invoke = options.invoke ?? ((cmd: string, args: Record<string, unknown>) => platformInvoke(cmd, args));
  // Tile bytes go back to the transport once uploaded; bytes from a caller's own invoke stay its own.
  const giveBack = options.invoke ? () => {} : giveBackBytes;
  const readRatio = options.devicePixelRatio ?? (() => (typeof window !== 'undefined' ? window.devicePixelRatio || 1 : 1));

  // --- settings -------------------------------------------------------------------------------
  let exposure = 0;
  const levels: LevelsSettings = { inBlack: 0, inGamma: 1, inWhite: 255, outBlack: 0, outWhite: 255 };
  const hslH = new Float32Array(8);
  const hslS = new Float32Array(8);
  const hslL = new Float32Array(8);
  const hslEnabled = new Int32Array(8);
  const shadowHighlight: ShadowHighlightSettings = { shadowAmount: 0, shadowWidth: 50, highlightAmount: 0, highlightWidth: 50 };
  const develop: DevelopSettings = { temperature: 0, tint: 0, distortion: 0, chromaticAberration: 0, sharpen: 0, noiseReduction: 0, vignette: 0, grain: 0 };
  let curvesEnabled = false;
  let curvesTable: Uint8Array | null = null;
  let lutTexture: WebGLTexture | null = null;
  let lutIntensity = 0;
  let crop: CropRect | null = null;
  let imageTransform: ImageTransform | null = null;
  let viewport: Matrix = [...IDENTITY];

  // --- GL state -------------------------------------------------------------------------------
  let ratio = Math.min(readRatio(), 2);
  let gl: WebGL2RenderingContext | null = null;
  // The first program built: set once the context can draw at all.
  let program: WebGLProgram | null = null;
  let vertexShader: WebGLShader | null = null;
  const programs = new Map<string, ProgramEntry>();
  let current: ProgramEntry | null = null;
  let vbo: WebGLBuffer | null = null;
  let vao: WebGLVertexArrayObject | null = null;
  let imageTexture: WebGLTexture | null = null;
  let placeholderLut: WebGLTexture | null = null;
  let curvesTexture: WebGLTexture | null = null;
  let histTexture: WebGLTexture | null = null;
  let histFbo: WebGLFramebuffer | null = null;
  const histPixels = new Uint8Array(HISTOGRAM_SIZE * HISTOGRAM_SIZE * 4);
  const histogram = newCounts();
  const vertices = new Float32Array(16);
  let contextLost = false;
  // The canvas shows nothing but the clear colour (cleared, and nothing drawn since).
  let mainClear = false;
  // Raised by every restore: objects made before it belong to the lost context.
  let contextEpoch = 0;
  let destroyed = false;

  // --- image and pyramid state ------------------------------------------------------------------
  let hasImage = false;
  let imageSize: [number, number] = [0, 0];
  let rememberedSource: ImageBitmap | HTMLImageElement | HTMLCanvasElement | OffscreenCanvas | null = null;
  let rememberedTransform: ImageTransform | null = null;
  // An ordinary image has been uploaded (it stays in its texture while a pyramid is shown).
  let plainImage = false;
  let histogramEnabled = true;
  let syncInProgress = false;
  let frameHandle: number | null = null;
  let pendingWhileLost = false;
  let activeId = DEFAULT_IMAGE_ID;
  const pyramids = new Map<string, PyramidState>();
  const caches = new Map<string, TileCache<WebGLTexture>>();
  const fetching = new Map<string, Set<string>>();
  const generations = new Map<string, number>();
  let lastFrame: FrameStats | null = null;

  // Tile textures no longer in use, by size: a later tile of the same size is copied into one
  // (texSubImage2D) rather than given new storage, which software GL pays for as fresh memory.
  const SPARE_TILES_MAX = 32;
  const tileSizes = new WeakMap<WebGLTexture, string>();
  const spareTiles = new Map<string, WebGLTexture[]>();
  const spareTileCount = () => [...spareTiles.values()].reduce((n, list) => n + list.length, 0);
  const deleteTexture = (t: WebGLTexture) => {
    if (!gl || contextLost) return;
    const size = tileSizes.get(t);
    if (size !== undefined && !destroyed && spareTileCount() < SPARE_TILES_MAX) {
      const list = spareTiles.get(size) ?? [];
      spareTiles.set(size, list);
      list.push(t);
      return;
    }
    gl.deleteTexture(t);
  };
  function dropSpareTiles(): void {
    if (gl && !contextLost) for (const list of spareTiles.values()) for (const t of list) gl.deleteTexture(t);
    spareTiles.clear();
  }
  const newCache = () => new TileCache<WebGLTexture>(TILE_CACHE_CAPACITY, deleteTexture);
  caches.set(DEFAULT_IMAGE_ID, newCache());
  fetching.set(DEFAULT_IMAGE_ID, new Set());

  // --- set-up -----------------------------------------------------------------------------------
  const cssSize = (): [number, number] => {
    const w = canvas.clientWidth || canvas.width / ratio || 1;
    const h = canvas.clientHeight || canvas.height / ratio || 1;
    return [w, h];
  };

  function sizeBackingStore(): void {
    const [w, h] = cssSize();
    const bw = Math.max(1, Math.round(w * ratio));
    const bh = Math.max(1, Math.round(h * ratio));
    if (canvas.width !== bw || canvas.height !== bh) mainClear = false;
    if (canvas.width !== bw) canvas.width = bw;
    if (canvas.height !== bh) canvas.height = bh;
  }

  function makeTexture2D(unit: number): WebGLTexture | null {
    if (!gl) return null;
    const t = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    return t;
  }

  function uploadCurves(table: Uint8Array): void {
    if (!gl) return;
    if (!curvesTexture || !gl.isTexture(curvesTexture)) curvesTexture = makeTexture2D(2);
    gl.activeTexture(gl.TEXTURE2);
    gl.bindTexture(gl.TEXTURE_2D, curvesTexture);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, 256, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, table.subarray(0, 1024));
  }

  function compile(type: number, source: string): WebGLShader | null {
    if (!gl) return null;
    const s = gl.createShader(type)!;
    gl.shaderSource(s, source);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) {
      console.error('Shader compile error:', gl.getShaderInfoLog(s));
      gl.deleteShader(s);
      return null;
    }
    return s;
  }

  function create(): void {
    sizeBackingStore();
    gl = canvas.getContext('webgl2', { alpha: true, premultipliedAlpha: false, antialias: false, preserveDrawingBuffer: true });
    if (!gl) {
      console.error('WebGL2 not supported');
      return;
    }
    programs.clear();
    current = null;
    vertexShader = compile(gl.VERTEX_SHADER, VERTEX_SOURCE);
    if (!vertexShader) return;
    // The program for the settings as they are (the defaults at first); others come on first use.
    const first = programFor(neededSteps());
    if (!first) return;
    program = first.program;

    vao = gl.createVertexArray();
    gl.bindVertexArray(vao);
    vbo = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, vbo);
    gl.bufferData(gl.ARRAY_BUFFER, 64, gl.DYNAMIC_DRAW);
    gl.enableVertexAttribArray(ATTRIB_POSITION);
    gl.vertexAttribPointer(ATTRIB_POSITION, 2, gl.FLOAT, false, 16, 0);
    gl.enableVertexAttribArray(ATTRIB_TEXCOORD);
    gl.vertexAttribPointer(ATTRIB_TEXCOORD, 2, gl.FLOAT, false, 16, 8);

    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);

    imageTexture = makeTexture2D(0);
    placeholderLut = gl.createTexture();
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_3D, placeholderLut);
    gl.texImage3D(gl.TEXTURE_3D, 0, gl.RGBA8, 2, 2, 2, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(32));
    gl.texParameteri(gl.TEXTURE_3D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_3D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    const identity = new Uint8Array(1024);
    for (let i = 0; i < 256; i++) identity.set([i, i, i, 255], 4 * i);
    curvesTexture = null;
    uploadCurves(identity);

    histTexture = makeTexture2D(3);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, HISTOGRAM_SIZE, HISTOGRAM_SIZE, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    histFbo = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, histFbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, histTexture, 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) console.warn('Histogram FBO incomplete');
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);

    if (!caches.has(DEFAULT_IMAGE_ID)) caches.set(DEFAULT_IMAGE_ID, newCache());
    if (!fetching.has(DEFAULT_IMAGE_ID)) fetching.set(DEFAULT_IMAGE_ID, new Set());
    clearMainCanvas();
    // Once the page is past its own set-up.
    const epoch = contextEpoch;
    setTimeout(() => {
      if (epoch === contextEpoch) warmUp();
    }, 0);
  }

  // The program with the given steps, built on first use (attribute slots fixed, so one vertex
  // array serves every program).
  function programFor(steps: ShaderSteps): ProgramEntry | null {
    if (!gl || !vertexShader) return null;
    const key = stepsKey(steps);
    const known = programs.get(key);
    if (known) {
      programs.delete(key);
      programs.set(key, known);
      return known;
    }
    const fs = compile(gl.FRAGMENT_SHADER, fragmentSource(steps));
    if (!fs) return null;
    const p = gl.createProgram()!;
    gl.attachShader(p, vertexShader);
    gl.attachShader(p, fs);
    gl.bindAttribLocation(p, ATTRIB_POSITION, 'a_position');
    gl.bindAttribLocation(p, ATTRIB_TEXCOORD, 'a_texCoord');
    gl.linkProgram(p);
    gl.detachShader(p, fs);
    gl.deleteShader(fs);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) {
      console.error('Program link failed:', gl.getProgramInfoLog(p));
      gl.deleteProgram(p);
      return null;
    }
    const entry = { program: p, uniforms: new Map<string, WebGLUniformLocation | null>() };
    programs.set(key, entry);
    // Map order is use order: the least recently used program goes.
    if (programs.size > PROGRAM_CACHE_SIZE) {
      const [k, e] = programs.entries().next().value!;
      gl.deleteProgram(e.program);
      programs.delete(k);
    }
    return entry;
  }

  // The steps the current settings need: a neutral step is left out.
  function neededSteps(): ShaderSteps {
    if (options.everyStep) return EVERY_STEP;
    let bands = 0;
    for (let i = 0; i < 8; i++) if (hslEnabled[i]) bands |= 1 << i;
    return {
      distortion: develop.distortion !== 0,
      aberration: develop.chromaticAberration !== 0,
      detail: develop.sharpen !== 0 || develop.noiseReduction !== 0,
      whiteBalance: develop.temperature !== 0 || develop.tint !== 0,
      // Always in: exposure is the slider most often moved off its neutral value, and a program
      // built at its first move costs software GL many frames; at 0 it multiplies by exactly 1.
      exposure: true,
      curves: curvesEnabled,
      hslBands: bands,
      shadows: shadowHighlight.shadowAmount !== 0,
      highlights: shadowHighlight.highlightAmount !== 0,
      lut: !!lutTexture && lutIntensity > 0,
      vignette: develop.vignette !== 0,
      grain: develop.grain > 0,
    };
  }

  const ready = () => !!gl && !!program && !contextLost && !destroyed;

  // --- uniforms -------------------------------------------------------------------------------
  function loc(name: string): WebGLUniformLocation | null {
    const c = current;
    if (!c) return null;
    if (!c.uniforms.has(name)) c.uniforms.set(name, gl!.getUniformLocation(c.program, name));
    return c.uniforms.get(name)!;
  }
  function setUniform(name: string, u: UniformValue): void {
    const l = loc(name);
    if (l === null || !gl) return;
    switch (u.kind) {
      case '1f': gl.uniform1f(l, u.v); break;
      case '1i': gl.uniform1i(l, u.v); break;
      case '1fv': gl.uniform1fv(l, u.v); break;
      case '1iv': gl.uniform1iv(l, u.v); break;
      case '2f': gl.uniform2f(l, u.v[0], u.v[1]); break;
      case '4f': gl.uniform4f(l, u.v[0], u.v[1], u.v[2], u.v[3]); break;
    }
  }
  const f = (v: number): UniformValue => ({ kind: '1f', v });
  const i1 = (v: number): UniformValue => ({ kind: '1i', v });

  function setDevelopUniforms(histogramPass: boolean): void {
    const g = gl!;
    current = programFor(neededSteps());
    g.useProgram(current?.program ?? null);
    g.activeTexture(g.TEXTURE1);
    g.bindTexture(g.TEXTURE_3D, lutTexture ?? placeholderLut);
    g.activeTexture(g.TEXTURE2);
    g.bindTexture(g.TEXTURE_2D, curvesTexture);
    setUniform('u_image', i1(0));
    setUniform('u_lut', i1(1));
    setUniform('u_curvesLUT', i1(2));
    setUniform('u_lutEnabled', i1(lutTexture ? 1 : 0));
    setUniform('u_lutIntensity', f(lutIntensity));
    setUniform('u_curvesEnabled', i1(curvesEnabled ? 1 : 0));
    setUniform('u_exposure', f(exposure));
    setUniform('u_levelsInBlack', f(levels.inBlack));
    setUniform('u_levelsInGamma', f(levels.inGamma));
    setUniform('u_levelsInWhite', f(levels.inWhite));
    setUniform('u_levelsOutBlack', f(levels.outBlack));
    setUniform('u_levelsOutWhite', f(levels.outWhite));
    setUniform('u_hslH[0]', { kind: '1fv', v: hslH });
    setUniform('u_hslS[0]', { kind: '1fv', v: hslS });
    setUniform('u_hslL[0]', { kind: '1fv', v: hslL });
    setUniform('u_hslEnabled[0]', { kind: '1iv', v: hslEnabled });
    const width = (w: number) => Math.min(Math.max(w, 0), 100);
    setUniform('u_shadowAmount', f(shadowHighlight.shadowAmount));
    setUniform('u_shadowWidth', f(width(shadowHighlight.shadowWidth)));
    setUniform('u_highlightAmount', f(shadowHighlight.highlightAmount));
    setUniform('u_highlightWidth', f(width(shadowHighlight.highlightWidth)));
    for (const k of DEVELOP_KEYS) setUniform(`u_${k}`, f(develop[k]));
    setUniform('u_histogramPass', i1(histogramPass ? 1 : 0));
  }

  function setCropUniform(c: CropRect | null): void {
    if (!c) {
      setUniform('u_cropActive', i1(0));
      return;
    }
    const sx = c.scaleX ?? 1;
    const sy = c.scaleY ?? 1;
    setUniform('u_cropActive', i1(1));
    setUniform('u_cropRect', {
      kind: '4f',
      v: [c.left * ratio, canvas.height - (c.top + c.height * sy) * ratio, c.width * sx * ratio, c.height * sy * ratio],
    });
  }

  function drawQuad(x0: number, y0: number, x1: number, y1: number, uv: [number, number, number, number], m: Matrix, W: number, H: number): void {
    const g = gl!;
    quadVertices(vertices, x0, y0, x1, y1, uv, m, W, H);
    g.bindVertexArray(vao);
    g.bindBuffer(g.ARRAY_BUFFER, vbo);
    g.bufferSubData(g.ARRAY_BUFFER, 0, vertices);
    g.drawArrays(g.TRIANGLE_STRIP, 0, 4);
  }

  function clearMainCanvas(): void {
    if (!ready()) return;
    const g = gl!;
    g.bindFramebuffer(g.FRAMEBUFFER, null);
    g.viewport(0, 0, canvas.width, canvas.height);
    g.clearColor(...CLEAR);
    g.clear(g.COLOR_BUFFER_BIT);
    mainClear = true;
  }

  // --- ordinary image ---------------------------------------------------------------------------
  interface MainOverrides {
    forceVisible?: boolean;
    transform?: ImageTransform | null;
    viewport?: Matrix;
    logicalWidth?: number;
    logicalHeight?: number;
    crop?: CropRect | null;
    histogramPass?: boolean;
  }

  // Draws the image into the bound framebuffer; false when nothing was drawn.
  function drawImage(o: MainOverrides): boolean {
    const t = o.transform ?? imageTransform;
    if (!hasImage || !t || !imageTexture) return false;
    const [cw, ch] = cssSize();
    const W = o.logicalWidth ?? cw;
    const H = o.logicalHeight ?? ch;
    const m = o.viewport ?? viewport;
    setDevelopUniforms(!!o.histogramPass);
    gl!.activeTexture(gl!.TEXTURE0);
    gl!.bindTexture(gl!.TEXTURE_2D, imageTexture);
    setUniform('u_tileRect', { kind: '4f', v: [0, 0, 1, 1] });
    setUniform('u_imageTexel', { kind: '2f', v: [0, 0] });
    setCropUniform(o.histogramPass ? null : o.crop !== undefined ? o.crop : crop);
    drawQuad(t.left, t.top, t.left + t.width * t.scaleX, t.top + t.height * t.scaleY, [0, 0, 1, 1], m, W, H);
    if (!o.histogramPass) mainClear = false;
    return true;
  }

  function renderMain(o: MainOverrides = {}): boolean {
    if (!ready()) {
      if (!destroyed) console.warn('[renderMain] gl or program not ready');
      return false;
    }
    clearMainCanvas();
    if (!o.forceVisible) return false;
    return drawImage(o);
  }

  // --- warming programs -------------------------------------------------------------------------
  // Software GL makes a program's machine code at its first draws, once for each kind of texture
  // bound (width and height a power of two or not): a pyramid view binds all four kinds. Drawing
  // each kind once with the scissor letting nothing through does that work before the first
  // frame needs it, and leaves every pixel as it was.
  const warmed = new Set<string>();
  let warmTextures: WebGLTexture[] = [];
  function warmUp(): void {
    if (!ready()) return;
    const key = stepsKey(neededSteps());
    if (warmed.has(key)) return;
    warmed.add(key);
    const g = gl!;
    if (warmTextures.length === 0) {
      g.pixelStorei(g.UNPACK_ALIGNMENT, 1);
      for (const [w, h] of [[2, 2], [3, 2], [2, 3], [3, 3]]) {
        const t = makeTexture2D(0);
        if (!t) return;
        g.texImage2D(g.TEXTURE_2D, 0, g.RGBA8, w, h, 0, g.RGBA, g.UNSIGNED_BYTE, new Uint8Array(w * h * 4));
        warmTextures.push(t);
      }
    }
    g.bindFramebuffer(g.FRAMEBUFFER, null);
    g.viewport(0, 0, canvas.width, canvas.height);
    g.enable(g.SCISSOR_TEST);
    g.scissor(0, 0, 0, 0);
    setDevelopUniforms(false);
    setUniform('u_imageTexel', { kind: '2f', v: [0, 0] });
    setCropUniform(null);
    for (const t of warmTextures) {
      g.activeTexture(g.TEXTURE0);
      g.bindTexture(g.TEXTURE_2D, t);
      setUniform('u_tileRect', { kind: '4f', v: [0, 0, 1, 1] });
      drawQuad(0, 0, 1, 1, [0, 0, 1, 1], IDENTITY, 1, 1);
    }
    g.disable(g.SCISSOR_TEST);
  }

  // --- pyramid frame ----------------------------------------------------------------------------
  // What a pyramid frame of the active id shows now: its level, tiles and cache.
  function frameTiles() {
    const id = activeId;
    const state = pyramids.get(id);
    if (!state || !imageTransform) return null;
    const [W, H] = cssSize();
    const choice = chooseFrameLevel(viewport, W, H, imageTransform, state.meta, TILE_CACHE_CAPACITY);
    if (!choice) return null;
    const lm = state.meta.levels[choice.level];
    const cache = caches.get(id);
    const inFlight = fetching.get(id);
    if (!lm || !cache || !inFlight) return null;
    return { id, state, W, H, lm, cache, inFlight, t: imageTransform, ...choice };
  }

  // Asks for the tiles the next frame will show, so that they are on their way before it runs.
  function prefetchFrameTiles(): void {
    if (!ready()) return;
    const f = frameTiles();
    if (f) fetchTiles(f.id, f.level, f.tiles, f.cache, f.inFlight);
  }

  // False when the frame left the canvas untouched.
  function pyramidFrame(): boolean {
    if (!ready()) return false;
    const f = frameTiles();
    if (!f) {
      if (mainClear) return false;
      clearMainCanvas();
      return true;
    }
    const { id, state, W, H, lm, cache, inFlight, level, tiles, t } = f;
    fetchTiles(id, level, tiles, cache, inFlight);
    // While none of its tiles has come, a frame would only clear the canvas again: a canvas
    // that shows nothing else is left as it is.
    const anyCached = tiles.some(({ col, row }) => cache.has(tileKey(level, col, row)));
    if (!anyCached && mainClear) {
      lastFrame = { imageId: id, level, visible: tiles.length, drawn: 0 };
      options.onPyramidFrame?.(lastFrame);
      return false;
    }
    clearMainCanvas();

    const iw = t.width * t.scaleX;
    const ih = t.height * t.scaleY;
    const ts = state.meta.tile_size;
    setDevelopUniforms(false);
    setUniform('u_imageTexel', { kind: '2f', v: [1 / lm.width, 1 / lm.height] });
    setCropUniform(crop);
    let drawn = 0;
    for (const { col, row } of tiles) {
      const e = cache.get(tileKey(level, col, row));
      if (!e) continue;
      const x0 = (col * ts) / lm.width;
      const y0 = (row * ts) / lm.height;
      const x1 = (col * ts + e.width) / lm.width;
      const y1 = (row * ts + e.height) / lm.height;
      gl!.activeTexture(gl!.TEXTURE0);
      gl!.bindTexture(gl!.TEXTURE_2D, e.texture);
      setUniform('u_tileRect', { kind: '4f', v: [x0, y0, x1 - x0, y1 - y0] });
      drawQuad(t.left + x0 * iw, t.top + y0 * ih, t.left + x1 * iw, t.top + y1 * ih, [x0, y0, x1, y1], viewport, W, H);
      drawn++;
    }
    if (drawn > 0) mainClear = false;
    lastFrame = { imageId: id, level, visible: tiles.length, drawn };
    options.onPyramidFrame?.(lastFrame);
    return true;
  }

  // The texture of one tile reply, or null for a reply without usable bytes.
  function tileTexture(id: string, level: number, col: number, row: number, reply: unknown): { tex: WebGLTexture; tw: number; th: number } | null {
    const state = pyramids.get(id);
    const lm: LevelMeta | undefined = state?.meta.levels[level];
    if (!lm || !state) return null;
    const bytes = reply instanceof Uint8Array ? reply : Array.isArray(reply) ? Uint8Array.from(reply as number[]) : null;
    const [tw, th] = tileExtent(lm, state.meta.tile_size, col, row);
    if (!bytes || !(tw > 0) || !(th > 0) || bytes.length < tw * th * 4) return null;
    const g = gl!;
    const size = `${tw}x${th}`;
    const data = bytes.subarray(0, tw * th * 4);
    let tex = spareTiles.get(size)?.pop() ?? null;
    if (tex) {
      g.activeTexture(g.TEXTURE0);
      g.bindTexture(g.TEXTURE_2D, tex);
      g.pixelStorei(g.UNPACK_ALIGNMENT, 1);
      g.texSubImage2D(g.TEXTURE_2D, 0, 0, 0, tw, th, g.RGBA, g.UNSIGNED_BYTE, data);
    } else {
      tex = makeTexture2D(0);
      if (!tex) return null;
      g.pixelStorei(g.UNPACK_ALIGNMENT, 1);
      g.texImage2D(g.TEXTURE_2D, 0, g.RGBA8, tw, th, 0, g.RGBA, g.UNSIGNED_BYTE, data);
      tileSizes.set(tex, size);
    }
    if (bytes === reply) giveBack(bytes);
    return { tex, tw, th };
  }

  // Every tile is uploaded as its reply comes, while the others are still on their way; the
  // tiles enter the cache together, in request order, once all have answered.
  function fetchTiles(id: string, level: number, tiles: TileRef[], cache: TileCache<WebGLTexture>, inFlight: Set<string>): void {
    const wanted = tiles.map((t) => ({ ...t, key: tileKey(level, t.col, t.row) })).filter((t) => !cache.has(t.key) && !inFlight.has(t.key));
    if (wanted.length === 0) return;
    for (const t of wanted) inFlight.add(t.key);
    const generation = generations.get(id) ?? 0;
    const epoch = contextEpoch;
    const live = () => !destroyed && !contextLost && !!gl && contextEpoch === epoch;
    const current = () => live() && (generations.get(id) ?? 0) === generation;
    const made: ({ tex: WebGLTexture; tw: number; th: number } | null)[] = wanted.map(() => null);
    void Promise.all(
      wanted.map((t, k) =>
        invoke('get_tile_with_id_command', { imageId: id, level, col: t.col, row: t.row })
          .then(
            (bytes) => bytes,
            () => null,
          )
          .then((reply) => {
            if (current()) made[k] = tileTexture(id, level, t.col, t.row, reply);
          }),
      ),
    ).then(() => {
      if (!current()) {
        if (live()) for (const m of made) if (m) deleteTexture(m.tex);
        return;
      }
      wanted.forEach((t, k) => {
        inFlight.delete(t.key);
        const m = made[k];
        if (!m) return;
        if (caches.get(id) === cache) cache.set(t.key, m.tex, m.tw, m.th);
        else deleteTexture(m.tex);
      });
      if (id === activeId && pyramids.has(id)) renderNow();
      else scheduleRender();
    });
  }

  // --- histogram --------------------------------------------------------------------------------
  // A render asks for a count; the count runs in a timer of its own (or when the counts are read
  // and the last count is old enough), never inside the caller, and at most every interval.
  // While a stroke patches the image, counting waits until the patches have stopped that long.
  let histogramDue = false;
  let histogramTimer: ReturnType<typeof setTimeout> | null = null;
  let lastHistogram = -Infinity;
  let quietUntil = -Infinity;
  let histogramHeld = false;
  function requestHistogram(): void {
    histogramDue = true;
    if (histogramTimer !== null || destroyed || histogramHeld) return;
    const now = performance.now();
    const wait = Math.max(0, lastHistogram + HISTOGRAM_INTERVAL_MS - now, quietUntil - now);
    histogramTimer = setTimeout(() => {
      histogramTimer = null;
      if (histogramHeld) return;
      if (performance.now() < quietUntil) requestHistogram();
      else runHistogram();
    }, wait);
  }
  function runHistogram(): void {
    if (!histogramDue || destroyed) return;
    histogramDue = false;
    lastHistogram = performance.now();
    histogramPass();
  }
  function histogramCounts(): HistogramCounts {
    const now = performance.now();
    if (histogramDue && !histogramHeld && now >= quietUntil && now - lastHistogram >= HISTOGRAM_INTERVAL_MS) runHistogram();
    return histogram;
  }

  function histogramPass(): void {
    if (!histogramEnabled || !ready() || syncInProgress || !hasImage || !imageTransform || !histFbo) return;
    if (pyramids.has(activeId)) return;
    const g = gl!;
    g.bindFramebuffer(g.FRAMEBUFFER, histFbo);
    g.viewport(0, 0, HISTOGRAM_SIZE, HISTOGRAM_SIZE);
    g.clearColor(...CLEAR);
    g.clear(g.COLOR_BUFFER_BIT);
    const drew = drawImage({ histogramPass: true, crop: null });
    if (drew) g.readPixels(0, 0, HISTOGRAM_SIZE, HISTOGRAM_SIZE, g.RGBA, g.UNSIGNED_BYTE, histPixels);
    g.bindFramebuffer(g.FRAMEBUFFER, null);
    g.viewport(0, 0, canvas.width, canvas.height);
    if (!drew) return;
    const [W, H] = cssSize();
    const t = imageTransform;
    const xs = [t.left, t.left + t.width * t.scaleX];
    const ys = [t.top, t.top + t.height * t.scaleY];
    const px: number[] = [];
    const py: number[] = [];
    for (const x of xs)
      for (const y of ys) {
        px.push(((viewport[0] * x + viewport[2] * y + viewport[4]) / W) * HISTOGRAM_SIZE);
        py.push(((viewport[1] * x + viewport[3] * y + viewport[5]) / H) * HISTOGRAM_SIZE);
      }
    countHistogram(histPixels, HISTOGRAM_SIZE, HISTOGRAM_SIZE, { x0: Math.min(...px), x1: Math.max(...px), y0: Math.min(...py), y1: Math.max(...py) }, histogram);
  }

  // --- scheduling -------------------------------------------------------------------------------
  function renderActiveLayerSync(): void {
    if (pyramids.has(activeId)) pyramidFrame();
    else renderMain();
  }

  function runScheduled(): void {
    if (pyramids.has(activeId)) {
      if (pyramidFrame()) markRendered();
      return;
    }
    renderMain();
    requestHistogram();
    markRendered();
  }

  // Each frame gets at most one draw from its own animation frame callbacks and one made between
  // frames (shown at the next composite: a slider's release, tiles that came); any other request
  // waits for the next frame. A callback of the renderer marks a frame's callbacks as running
  // until a task after them; asked for by a draw, and then again from each frame while the view
  // keeps drawing, it is the first callback of every frame after the first.
  let inFrame = false;
  let drawnInFrame = false;
  let drawnBetween = false;
  let frameWatch: number | null = null;
  // A render is queued for the end of the current task.
  let soonQueued = false;
  const mayDrawNow = () => !(inFrame ? drawnInFrame : drawnBetween);
  function watchFrames(): void {
    if (frameWatch !== null || destroyed) return;
    frameWatch = requestAnimationFrame(() => {
      frameWatch = null;
      const drawing = drawnInFrame || drawnBetween;
      inFrame = true;
      drawnInFrame = drawnBetween = false;
      setTimeout(() => (inFrame = false), 0);
      if (drawing) watchFrames();
    });
  }
  function markRendered(): void {
    if (inFrame) drawnInFrame = true;
    else drawnBetween = true;
    watchFrames();
  }

  // Tiles that have come are drawn at once, not at the next animation frame, when the frame may
  // still be drawn.
  function renderNow(): void {
    if (destroyed || syncInProgress) return;
    if (contextLost || !mayDrawNow()) {
      scheduleRender();
      return;
    }
    cancelFrame();
    runScheduled();
  }

  function scheduleRender(): void {
    if (destroyed || syncInProgress) return;
    if (contextLost) {
      pendingWhileLost = true;
      return;
    }
    // A pyramid view draws a change at the end of the task that made it when the frame may still
    // be drawn, not one frame later: a slider that hands on its value in an animation frame is
    // drawn in that frame, its release at once.
    if (pyramids.has(activeId) && mayDrawNow()) {
      if (!soonQueued) {
        soonQueued = true;
        queueMicrotask(() => {
          soonQueued = false;
          renderNow();
        });
      }
      return;
    }
    // A pending frame renders the state as it is when it runs: a newer request needs no new one.
    if (frameHandle !== null) return;
    frameHandle = requestAnimationFrame(() => {
      frameHandle = null;
      runScheduled();
    });
  }

  function cancelFrame(): void {
    if (frameHandle !== null) cancelAnimationFrame(frameHandle);
    frameHandle = null;
  }

  // --- image upload -----------------------------------------------------------------------------
  async function loadImage(source: RendererImageSource, transform?: ImageTransform | null, pixels?: ImageData | null): Promise<void> {
    let src: ImageBitmap | HTMLImageElement | HTMLCanvasElement | OffscreenCanvas;
    if (typeof source === 'string') {
      try {
        src = await loadUrl(source);
      } catch (e) {
        console.warn('[loadImage] image failed to load', e);
        return;
      }
    } else if (isImageBitmap(source) || isImageElement(source) || isCanvas(source)) {
      src = source;
    } else {
      console.warn('Unsupported image source type:', source === null ? 'null' : typeof source, source);
      return;
    }
    if (contextLost) {
      rememberedSource = src;
      rememberedTransform = transform ?? rememberedTransform;
      return;
    }
    if (!ready() || !imageTexture) return;
    const g = gl!;
    g.activeTexture(g.TEXTURE0);
    g.bindTexture(g.TEXTURE_2D, imageTexture);
    g.pixelStorei(g.UNPACK_FLIP_Y_WEBGL, false);
    g.pixelStorei(g.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    const [sw, sh] = sourceSize(src);
    const given = pixels && pixels.width === sw && pixels.height === sh ? pixels : null;
    g.texImage2D(g.TEXTURE_2D, 0, g.RGBA, g.RGBA, g.UNSIGNED_BYTE, (given ?? src) as TexImageSource);
    imageSize = sourceSize(src);
    hasImage = true;
    plainImage = true;
    rememberedSource = src;
    if (pyramids.has(activeId)) {
      // A pyramid is shown: the image waits with its own transform for its id to come back.
      if (transform) rememberedTransform = { ...transform };
    } else if (transform) {
      imageTransform = { ...transform };
      rememberedTransform = { ...transform };
    } else rememberedTransform = imageTransform;
    runScheduled();
  }

  function holdsImage(source: unknown): boolean {
    return !!source && hasImage && !contextLost && rememberedSource === source;
  }

  function patchImage(from: unknown, to: HTMLCanvasElement, region: { data: Uint8ClampedArray | Uint8Array; width: number; height: number }, x: number, y: number): boolean {
    if (!holdsImage(from) || !ready() || !imageTexture) return false;
    const [iw, ih] = imageSize;
    if (to.width !== iw || to.height !== ih) return false;
    const { width: w, height: h } = region;
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > iw || y + h > ih || region.data.length < w * h * 4) return false;
    const g = gl!;
    g.activeTexture(g.TEXTURE0);
    g.bindTexture(g.TEXTURE_2D, imageTexture);
    g.pixelStorei(g.UNPACK_FLIP_Y_WEBGL, false);
    g.pixelStorei(g.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    g.pixelStorei(g.UNPACK_ALIGNMENT, 1);
    const data = region.data instanceof Uint8Array ? region.data : new Uint8Array(region.data.buffer, region.data.byteOffset, w * h * 4);
    g.texSubImage2D(g.TEXTURE_2D, 0, x, y, w, h, g.RGBA, g.UNSIGNED_BYTE, data);
    rememberedSource = to;
    quietUntil = performance.now() + HISTOGRAM_INTERVAL_MS;
    requestHistogram();
    return true;
  }

  // --- sync renders -----------------------------------------------------------------------------
  function maxViewport(): [number, number] {
    try {
      const v = gl!.getParameter(gl!.MAX_VIEWPORT_DIMS) as Int32Array | null;
      if (v && v[0] > 0 && v[1] > 0) return [v[0], v[1]];
    } catch {
      // fall through
    }
    return [4096, 4096];
  }

  function renderActiveLayerToCanvasSync(target: HTMLCanvasElement | OffscreenCanvas, width: number, height: number): boolean {
    if (!ready() || !target || !(width > 0) || !(height > 0)) return false;
    const [mw, mh] = maxViewport();
    if (width > mw || height > mh) {
      console.warn('[renderActiveLayerToCanvasSync] target exceeds MAX_VIEWPORT_DIMS');
      return false;
    }
    if (syncInProgress) return false;
    if (pyramids.has(activeId) && activeId !== DEFAULT_IMAGE_ID) {
      console.warn('[renderActiveLayerToCanvasSync] pyramid mode unsupported, returning false for caller fallback');
      return false;
    }
    syncInProgress = true;
    cancelFrame();
    const oldW = canvas.width;
    const oldH = canvas.height;
    try {
      mainClear = false;
      canvas.width = width;
      canvas.height = height;
      const drawn = renderMain({
        forceVisible: true,
        transform: { left: 0, top: 0, scaleX: 1, scaleY: 1, width: imageSize[0], height: imageSize[1] },
        viewport: [...IDENTITY],
        logicalWidth: width,
        logicalHeight: height,
        crop: null,
      });
      if (!drawn) return false;
      const ctx = target.getContext('2d') as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
      if (!ctx) return false;
      // Read back and put as pixels: a 2D canvas that draws a WebGL canvas stays on the GPU for
      // good in Chromium, and the render canvas is read back by the retouch tools.
      const px = new ImageData(width, height);
      gl!.readPixels(0, 0, width, height, gl!.RGBA, gl!.UNSIGNED_BYTE, new Uint8Array(px.data.buffer));
      flipRows(px.data, width, height);
      ctx.putImageData(px, 0, 0);
      return true;
    } catch (e) {
      console.warn('[renderActiveLayerToCanvasSync] failed', e);
      return false;
    } finally {
      canvas.width = oldW;
      canvas.height = oldH;
      clearMainCanvas();
      syncInProgress = false;
    }
  }

  function getCroppedPixels(): { data: Uint8Array; width: number; height: number; channels: 4 } | null {
    if (!crop || !ready()) return null;
    try {
      const sx = crop.scaleX ?? 1;
      const sy = crop.scaleY ?? 1;
      const w = Math.round(crop.width * sx * ratio);
      const h = Math.round(crop.height * sy * ratio);
      if (!(w > 0) || !(h > 0)) return null;
      if (!renderMain({ forceVisible: true })) return null;
      const x = Math.round(crop.left * ratio);
      const y = Math.round(canvas.height - (crop.top + crop.height * sy) * ratio);
      const data = new Uint8Array(w * h * 4);
      gl!.readPixels(x, y, w, h, gl!.RGBA, gl!.UNSIGNED_BYTE, data);
      return { data, width: w, height: h, channels: 4 };
    } finally {
      clearMainCanvas();
    }
  }

  // --- pyramid histogram ------------------------------------------------------------------------
  async function getPyramidHistogram(downsample = 4, imageId?: string): Promise<HistogramCounts> {
    const id = imageId || activeId;
    const reply = (await invoke('compute_pyramid_histogram_with_id_command', { imageId: id, downsample })) as {
      r: number[];
      g: number[];
      b: number[];
    };
    const out = newCounts();
    out.r.set(reply.r.slice(0, 256));
    out.g.set(reply.g.slice(0, 256));
    out.b.set(reply.b.slice(0, 256));
    const sampled = out.r.reduce((a, v) => a + v, 0);
    // The coarsest level is one tile: its pixels give the luminance distribution.
    const meta = pyramids.get(id)?.meta;
    let pixels: Uint8Array[] = [];
    if (meta && meta.num_levels > 0) {
      try {
        const top = meta.num_levels - 1;
        const bytes = await invoke('get_tile_with_id_command', { imageId: id, level: top, col: 0, row: 0 });
        const arr = bytes instanceof Uint8Array ? bytes : Array.isArray(bytes) ? Uint8Array.from(bytes as number[]) : null;
        if (arr) pixels = [arr];
      } catch (e) {
        console.warn('[getPyramidHistogram] top level tile failed:', e);
      }
    }
    out.l.set(luminanceFromPixels(pixels, sampled));
    return out;
  }

  // --- context loss -----------------------------------------------------------------------------
  const onLost = (e: Event) => {
    e.preventDefault();
    console.warn('[WebGL] context lost — suspending renders until restored');
    contextLost = true;
    if (frameHandle !== null) {
      cancelFrame();
      pendingWhileLost = true;
    }
  };
  const onRestored = () => {
    console.warn('[WebGL] context restored — recreating GL resources');
    contextLost = false;
    contextEpoch++;
    spareTiles.clear(); // gone with the old context
    const wasPending = pendingWhileLost;
    pendingWhileLost = false;
    const lutTable = lutTableOf(lutTexture);
    program = vbo = vao = imageTexture = placeholderLut = curvesTexture = histTexture = histFbo = null;
    warmed.clear();
    warmTextures = [];
    vertexShader = null;
    programs.clear();
    current = null;
    lutTexture = null;
    hasImage = pyramids.has(activeId);
    plainImage = false;
    gl = null;
    create();
    // The owners' tables come back before anything is drawn or baked again.
    if (gl && curvesTable && curvesEnabled) uploadCurves(curvesTable);
    if (gl && lutTable) lutTexture = createLutTexture(gl, lutTable.size, lutTable.rgba);
    for (const [, c] of caches) c.forget();
    for (const [, s] of fetching) s.clear();
    scheduleRender();
    if (rememberedSource) void loadImage(rememberedSource, rememberedTransform);
    if (wasPending) scheduleRender();
  };

  // --- display resolution ---------------------------------------------------------------------
  let media: MediaQueryList | null = null;
  const onResolution = () => {
    ratio = Math.min(readRatio(), 2);
    watchResolution();
    scheduleRender();
  };
  function watchResolution(): void {
    media?.removeEventListener('change', onResolution);
    media = typeof matchMedia === 'function' ? matchMedia(`(resolution: ${readRatio()}dppx)`) : null;
    media?.addEventListener('change', onResolution);
  }

  canvas.addEventListener('webglcontextlost', onLost);
  canvas.addEventListener('webglcontextrestored', onRestored);
  watchResolution();
  create();

  // --- the API ----------------------------------------------------------------------------------
  const setLevelsKey = (k: keyof LevelsSettings) => (v: number) => {
    levels[k] = num(v, levels[k]);
    scheduleRender();
  };

  const api: DevelopRendererApi = {
    setExposure(stops) {
      exposure = num(stops, 0);
      scheduleRender();
    },
    setLevels(l) {
      if (l && typeof l === 'object') {
        for (const k of ['inBlack', 'inGamma', 'inWhite', 'outBlack', 'outWhite'] as const) if (typeof l[k] === 'number') levels[k] = l[k]!;
      }
      scheduleRender();
    },
    setLevelsInBlack: setLevelsKey('inBlack'),
    setLevelsInGamma: setLevelsKey('inGamma'),
    setLevelsInWhite: setLevelsKey('inWhite'),
    setLevelsOutBlack: setLevelsKey('outBlack'),
    setLevelsOutWhite: setLevelsKey('outWhite'),
    setHSL(hsl) {
      if (!hsl || typeof hsl !== 'object') {
        hslH.fill(0);
        hslS.fill(0);
        hslL.fill(0);
        hslEnabled.fill(0);
      } else {
        HSL_BANDS.forEach((band, i) => {
          const v = hsl[band];
          if (!v || typeof v !== 'object') return;
          if (typeof v.h === 'number') hslH[i] = v.h;
          if (typeof v.s === 'number') hslS[i] = v.s;
          if (typeof v.l === 'number') hslL[i] = v.l;
          hslEnabled[i] = hslH[i] !== 0 || hslS[i] !== 0 || hslL[i] !== 0 ? 1 : 0;
        });
      }
      scheduleRender();
    },
    setShadowHighlight(values) {
      if (!values || typeof values !== 'object') return;
      for (const k of ['shadowAmount', 'shadowWidth', 'highlightAmount', 'highlightWidth'] as const)
        if (typeof values[k] === 'number') shadowHighlight[k] = values[k]!;
      scheduleRender();
    },
    setDevelop(values) {
      if (values && typeof values === 'object') for (const k of DEVELOP_KEYS) if (typeof values[k] === 'number') develop[k] = values[k]!;
      scheduleRender();
    },
    setCurves(table) {
      const bytes = table instanceof Uint8Array || table instanceof Uint8ClampedArray ? new Uint8Array(table.buffer, table.byteOffset, table.byteLength) : null;
      if (!bytes || bytes.length < 1024) {
        curvesEnabled = false;
        curvesTable = null;
      } else {
        curvesTable = bytes.slice(0, 1024);
        if (ready()) uploadCurves(curvesTable);
        curvesEnabled = true;
      }
      scheduleRender();
    },
    setLUT(texture) {
      lutTexture = texture ?? null;
      scheduleRender();
    },
    setLUTIntensity(v) {
      const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
      lutIntensity = Number.isNaN(n) ? 0 : Math.min(Math.max(n, 0), 1);
      scheduleRender();
    },
    clearLUT() {
      if (lutTexture && gl && !contextLost) gl.deleteTexture(lutTexture);
      lutTexture = null;
      lutIntensity = 0;
      scheduleRender();
    },
    loadImage,
    holdsImage,
    patchImage,
    setImageTransform(t) {
      imageTransform = t ? { ...t } : null;
      const shown = pyramids.get(activeId);
      if (shown) shown.transform = imageTransform;
      else rememberedTransform = imageTransform;
      scheduleRender();
    },
    setViewportTransform(m) {
      viewport = m && m.length >= 6 ? [m[0], m[1], m[2], m[3], m[4], m[5]] : [...IDENTITY];
      scheduleRender();
    },
    setCrop(c) {
      crop = c ? { left: c.left, top: c.top, width: c.width, height: c.height, scaleX: c.scaleX ?? 1, scaleY: c.scaleY ?? 1 } : null;
      scheduleRender();
    },
    clearCrop() {
      crop = null;
      scheduleRender();
    },
    renderActiveLayerSync,
    renderPreview() {
      if (pyramids.has(activeId)) {
        pyramidFrame();
        return;
      }
      if (!hasImage || !imageTransform) console.warn('[renderPreview] silent skip — hasImage:', hasImage, 'transform:', !!imageTransform);
      renderMain({ forceVisible: true });
    },
    renderActiveLayerToCanvasSync,
    getCroppedPixels,
    clearMainCanvas,
    getHistogramData: histogramCounts,
    getPyramidHistogram,
    holdHistogram(held) {
      histogramHeld = !!held;
      if (histogramHeld) return;
      quietUntil = Math.max(quietUntil, performance.now() + HISTOGRAM_INTERVAL_MS);
      if (histogramDue) requestHistogram();
    },
    setHistogramEnabled(enabled) {
      histogramEnabled = !!enabled;
      if (histogramEnabled) scheduleRender();
    },
    loadPyramid(meta, imageId) {
      const id = imageId || activeId || DEFAULT_IMAGE_ID;
      generations.set(id, (generations.get(id) ?? 0) + 1);
      // A transform set for this pyramid stays; one that belongs to an ordinary image or to
      // another pyramid does not carry over, the pyramid is fitted into the canvas instead.
      const own = pyramids.get(id)?.transform ?? (!plainImage && !pyramids.has(activeId) ? imageTransform : null);
      const [W, H] = cssSize();
      const transform = own ?? fitTransform(meta.original_width, meta.original_height, W, H) ?? imageTransform;
      pyramids.set(id, { meta, transform: transform ? { ...transform } : null });
      activeId = id;
      hasImage = true;
      imageTransform = transform ? { ...transform } : null;
      const cache = caches.get(id);
      if (cache) cache.clear();
      else caches.set(id, newCache());
      const set = fetching.get(id);
      if (set) set.clear();
      else fetching.set(id, new Set());
      scheduleRender();
      prefetchFrameTiles();
      // While the tiles are on their way.
      warmUp();
    },
    clearPyramid(imageId) {
      const id = imageId || activeId;
      generations.set(id, (generations.get(id) ?? 0) + 1);
      const wasShown = id === activeId && pyramids.has(id);
      pyramids.delete(id);
      if (wasShown) {
        // Back to the ordinary image, where it was.
        imageTransform = rememberedTransform ? { ...rememberedTransform } : imageTransform;
        hasImage = plainImage;
      }
      caches.get(id)?.clear();
      fetching.get(id)?.clear();
      if (id !== DEFAULT_IMAGE_ID) {
        caches.delete(id);
        fetching.delete(id);
      }
      scheduleRender();
    },
    setActivePyramid(imageId) {
      const id = imageId || DEFAULT_IMAGE_ID;
      if (id === activeId) return;
      activeId = id;
      const shown = pyramids.get(id);
      if (shown) {
        imageTransform = shown.transform ? { ...shown.transform } : null;
        hasImage = true;
      } else {
        imageTransform = rememberedTransform ? { ...rememberedTransform } : null;
        hasImage = plainImage;
      }
      scheduleRender();
    },
    getActivePyramidId: () => activeId,
    getImageTransform: () => (imageTransform ? { ...imageTransform } : null),
    listPyramidImages: () => [...pyramids.keys()],
    isPyramidMode: () => pyramids.has(activeId),
    isContextLost: () => contextLost,
    getGL: () => gl,
    resize(cssWidth, cssHeight) {
      ratio = Math.min(readRatio(), 2);
      const bw = Math.max(1, Math.round(cssWidth * ratio));
      const bh = Math.max(1, Math.round(cssHeight * ratio));
      // The owner may have set the canvas size itself, which empties it.
      mainClear = false;
      if (canvas.width !== bw) canvas.width = bw;
      if (canvas.height !== bh) canvas.height = bh;
      scheduleRender();
    },
    getLastFrameStats: () => lastFrame,
    destroy() {
      cancelFrame();
      if (frameWatch !== null) cancelAnimationFrame(frameWatch);
      frameWatch = null;
      if (histogramTimer !== null) clearTimeout(histogramTimer);
      histogramTimer = null;
      if (gl && !contextLost) {
        for (const t of [imageTexture, placeholderLut, curvesTexture, histTexture, ...warmTextures]) if (t) gl.deleteTexture(t);
        if (histFbo) gl.deleteFramebuffer(histFbo);
        for (const e of programs.values()) gl.deleteProgram(e.program);
        if (vertexShader) gl.deleteShader(vertexShader);
        if (vbo) gl.deleteBuffer(vbo);
        if (vao) gl.deleteVertexArray(vao);
      }
      destroyed = true;
      for (const [, c] of caches) c.clear();
      dropSpareTiles();
      for (const [, s] of fetching) s.clear();
      canvas.removeEventListener('webglcontextlost', onLost);
      canvas.removeEventListener('webglcontextrestored', onRestored);
      media?.removeEventListener('change', onResolution);
    },
  };
  return api;
}
