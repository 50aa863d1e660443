// The layer filter program: a second WebGL2 context that renders a layer's unfiltered pixels
// through its brightness, contrast, saturation, blur, switches and up to four local masks into
// the layer's render canvas.
import type { LayerParams, LocalMask } from '../layerParams';
import { blurPixels, needsProgram, usedMasks } from './maskMath';
import { isImageBitmap } from '../../canvas/bitmapRefs';

export interface MaskAlpha {
  data: Uint8Array;
  width: number;
  height: number;
}

// A mask handed to the program, with the alpha of AI and paint masks when one is known.
export type RenderMask = LocalMask & { runtimeAlpha?: MaskAlpha | null };

export interface FilterTarget {
  type?: string;
  _qsOriginalElement?: CanvasImageSource | null;
  _renderCanvas?: HTMLCanvasElement | null;
  _element?: unknown;
  dirty?: boolean;
  getElement(): unknown;
  set?(k: string | Record<string, unknown>, v?: unknown): unknown;
}

const VERTEX = `#version 300 es
in vec2 a_position;
in vec2 a_texCoord;
out vec2 v_tex;
void main() {
  v_tex = a_texCoord;
  gl_Position = vec4(a_position, 0.0, 1.0);
}`;

// The fragment program is written for the run's shape (blur on or off, the type of each used
// mask, the switches that are on), so a pixel does only the work its layer asks for: software GL
// pays for every branch, even one no pixel takes.
// The maths is the same expressions in the same order for every shape.
const FRAGMENT_HEAD = `#version 300 es
precision highp float;
in vec2 v_tex;
out vec4 outColor;
uniform sampler2D u_source;
// 1 when the source texture holds colour multiplied by alpha (a bitmap's upload), else 0.
uniform float u_premultiplied;
uniform float u_brightness;
uniform float u_contrast;
uniform float u_saturation;
uniform float u_blur;
uniform vec2 u_texSize;
uniform int u_maskCount;
uniform int u_maskType[4];
uniform int u_maskInvert[4];
uniform float u_maskFeather[4];
uniform vec4 u_maskGeometry[4];
// Per mask, worked out once per run: 2^exposure, 1 + contrast, 1 + saturation; the tint gains.
uniform vec3 u_maskAdjustments[4];
uniform vec3 u_maskTint[4];
uniform sampler2D u_maskAlpha[4];

float grey(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

// The source's colour at p, not multiplied by its alpha.
vec4 sourceAt(vec2 p) {
  vec4 t = texture(u_source, p);
  return vec4(u_premultiplied > 0.5 ? t.rgb / max(t.a, 1.0 / 255.0) : t.rgb, t.a);
}

float linearWeight(int i, vec2 p) {
  float f = clamp(u_maskFeather[i], 0.001, 1.0);
  vec4 g = u_maskGeometry[i];
  vec2 d = g.zw - g.xy;
  float t = dot(p - g.xy, d) / max(dot(d, d), 0.0001);
  return smoothstep(0.0, f, t) * (1.0 - smoothstep(1.0 - f, 1.0, t));
}

float radialWeight(int i, vec2 p) {
  float f = clamp(u_maskFeather[i], 0.001, 1.0);
  vec4 g = u_maskGeometry[i];
  vec2 r = vec2(max(g.z, 0.0001), max(g.w, 0.0001));
  float e = length((p - g.xy) / r);
  return 1.0 - smoothstep(1.0 - f, 1.0, e);
}

float flipped(int i, float w) { return u_maskInvert[i] == 1 ? 1.0 - w : w; }

vec3 masked(int i, vec3 c, float w) {
  vec3 a = u_maskAdjustments[i];
  vec3 l = c * a.x;
  l *= u_maskTint[i];
  l = (l - 0.5) * a.y + 0.5;
  l = grey(l) + (l - grey(l)) * a.z;
  return mix(c, l, w);
}
`;

// The source colour of a pixel with the blur on: the mean of nine samples around it.
const BLURRED = `  vec2 step = vec2(u_blur / u_texSize.x, u_blur / u_texSize.y);
  src = vec4(0.0);
  for (int i = -1; i <= 1; i++)
    for (int j = -1; j <= 1; j++) src += sourceAt(p + vec2(float(i), float(j)) * step);
  src /= 9.0;`;

const weightOf = (t: number, i: number) => `flipped(${i}, ${t === 0 ? `linearWeight(${i}, p)` : t === 1 ? `radialWeight(${i}, p)` : `texture(u_maskAlpha[${i}], p).r`})`;

// Per-pixel inputs a run may read from float textures of its output's size instead of working
// them out (a whole run, or one at the size shown from the small source): the blurred source
// colour, the four weights.
export interface Kept {
  blur?: boolean;
  weights?: boolean;
}

// The switches of a layer's settings that are on, in the program's order: sepia, grayscale,
// invert.
const switchesOf = (p: { sepia?: unknown; grayscale?: unknown; invert?: unknown }) => `${p.sepia ? 's' : ''}${p.grayscale ? 'g' : ''}${p.invert ? 'i' : ''}`;

const SWITCHES: Record<string, string> = {
  s: '  c = vec3(dot(c, vec3(0.393, 0.769, 0.189)), dot(c, vec3(0.349, 0.686, 0.168)), dot(c, vec3(0.272, 0.534, 0.131)));',
  g: '  c = vec3(grey(c));',
  i: '  c = 1.0 - c;',
};

// Mask slot types of the program: 0 linear, 1 radial, 2 AI or paint (as `u_maskType`).
export function fragmentSource(blur: boolean, types: readonly number[], kept: Kept = {}, switches = ''): string {
  const at = 'ivec2(gl_FragCoord.xy)';
  const src = kept.blur ? `  src = texelFetch(u_blurred, ${at}, 0);` : blur ? BLURRED : '  src = sourceAt(p);';
  const masks = types.map((t, i) => `  c = masked(${i}, c, ${kept.weights ? `w[${i}]` : weightOf(t, i)});`).join('\n');
  const head = FRAGMENT_HEAD + (kept.blur ? 'uniform highp sampler2D u_blurred;\n' : '') + (kept.weights ? 'uniform highp sampler2D u_weights;\n' : '');
  return `${head}
void main() {
  vec2 p = v_tex;
  vec4 src;
${src}
  vec3 c = src.rgb + u_brightness;
  c = (c - 0.5) * (1.0 + u_contrast) + 0.5;
  c = grey(c) + (c - grey(c)) * (1.0 + u_saturation);
${[...switches].map((k) => `${SWITCHES[k]}\n`).join('')}${kept.weights ? `  vec4 w = texelFetch(u_weights, ${at}, 0);\n` : ''}${masks}
  outColor = vec4(clamp(c, 0.0, 1.0), src.a);
}`;
}

// The programs that fill those textures: the same expressions as the program's own.
function blurSource(): string {
  return `${FRAGMENT_HEAD}
void main() {
  vec2 p = v_tex;
  vec4 src;
${BLURRED}
  outColor = src;
}`;
}

function weightsSource(types: readonly number[]): string {
  const w = [0, 1, 2, 3].map((i) => (i < types.length ? weightOf(types[i], i) : '0.0'));
  return `${FRAGMENT_HEAD}
void main() {
  vec2 p = v_tex;
  outColor = vec4(${w.join(', ')});
}`;
}

interface Program {
  program: WebGLProgram;
  uniforms: Map<string, WebGLUniformLocation | null>;
}

interface GlState {
  canvas: HTMLCanvasElement;
  gl: WebGL2RenderingContext;
  // The program of the current run, out of those made so far (one per shape).
  program: WebGLProgram | null;
  programs: Map<string, Program>;
  vao: WebGLVertexArrayObject | null;
  buffer: WebGLBuffer | null;
  source: WebGLTexture | null;
  masks: (WebGLTexture | null)[];
  uniforms: Map<string, WebGLUniformLocation | null>;
  lost: boolean;
  broken: boolean;
  // What the source texture and the mask textures hold, so an unchanged one is not uploaded again.
  held: { el: unknown; w: number; h: number } | null;
  // The source at the size of a screen rendition, and what it holds.
  previewSource: WebGLTexture | null;
  heldPreview: unknown;
  heldMasks: (MaskAlpha | null)[];
  // Where the program draws: the layer at its own size, and a smaller rendition for the screen.
  targets: [Target, Target];
  // Float render targets (for the kept inputs) work in this context: decided at first need.
  floats: boolean | null;
  // Bumped whenever the source texture takes other pixels, and the small source's texture.
  sourceRev: number;
  previewRev: number;
  kept: { blur: KeptTexture; weights: KeptTexture };
}

// A float texture of the output's size holding a per-pixel input of the program, for `key` (the
// source and blur, or the masks' shapes and alphas); `asked` is the key of the last run that could keep,
// kept or not: an input is kept from the second run in a row that wants the same one.
interface KeptTexture {
  texture: WebGLTexture | null;
  fbo: WebGLFramebuffer | null;
  w: number;
  h: number;
  key: string | null;
  asked: string | null;
}
const noKept = (): KeptTexture => ({ texture: null, fbo: null, w: 0, h: 0, key: null, asked: null });
// Kept inputs cost 16 bytes a pixel each: larger outputs work them out every run.
const KEEP_MAX_PIXELS = 4_000_000;

// A texture the program draws into, its framebuffer and the buffer its pixels are read into.
interface Target {
  texture: WebGLTexture | null;
  fbo: WebGLFramebuffer | null;
  w: number;
  h: number;
  pixels: ImageData | null;
}
const FULL = 0;
const PREVIEW = 1;
const noTarget = (): Target => ({ texture: null, fbo: null, w: 0, h: 0, pixels: null });

// The pixels of a run: unpremultiplied RGBA rows top first, and whether all are opaque.
export interface FilterResult {
  pixels: ImageData;
  opaque: boolean;
  // Which run made them: the buffer is the same object from one run to the next.
  run: number;
}
let last: FilterResult | null = null;
let runs = 0;

let state: GlState | null = null;
let decided = false;
let available = false;

function createContext(): void {
  decided = true;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const gl = canvas.getContext('webgl2', { alpha: true, antialias: false, premultipliedAlpha: false, preserveDrawingBuffer: true });
    if (!gl) {
      console.warn('[B4 WebGLFilter] WebGL2 not supported, falling back to Fabric');
      return;
    }
    const s: GlState = { canvas, gl, program: null, programs: new Map(), vao: null, buffer: null, source: null, masks: [null, null, null, null], uniforms: new Map(), lost: false, broken: false, held: null, previewSource: null, heldPreview: null, heldMasks: [null, null, null, null], targets: [noTarget(), noTarget()], floats: null, sourceRev: 0, previewRev: 0, kept: { blur: noKept(), weights: noKept() } };
    canvas.addEventListener('webglcontextlost', (e) => {
      e.preventDefault();
      disposeGl(s);
      s.lost = true;
      console.warn('[B4 WebGLFilter] context lost — disposed GL, returning false until restored');
    });
    canvas.addEventListener('webglcontextrestored', () => {
      s.program = null;
      s.programs.clear();
      s.vao = null;
      s.buffer = null;
      s.source = null;
      s.previewSource = null;
      s.masks = [null, null, null, null];
      s.uniforms.clear();
      forgetTextures(s);
      s.floats = null;
      s.lost = false;
      console.warn('[B4 WebGLFilter] context restored — refs reset for lazy rebuild');
    });
    state = s;
    available = true;
  } catch (e) {
    console.warn('[B4 WebGLFilter] context creation failed:', e);
  }
}

function disposeGl(s: GlState): void {
  const { gl } = s;
  try {
    for (const p of s.programs.values()) gl.deleteProgram(p.program);
    if (s.vao) gl.deleteVertexArray(s.vao);
    if (s.buffer) gl.deleteBuffer(s.buffer);
    if (s.source) gl.deleteTexture(s.source);
    if (s.previewSource) gl.deleteTexture(s.previewSource);
    for (const t of s.masks) if (t) gl.deleteTexture(t);
    for (const t of [...s.targets, s.kept.blur, s.kept.weights]) {
      if (t.texture) gl.deleteTexture(t.texture);
      if (t.fbo) gl.deleteFramebuffer(t.fbo);
    }
  } catch {
    // a lost context has nothing left to delete
  }
  forgetRegion(s);
  s.program = null;
  s.programs.clear();
  s.vao = null;
  s.buffer = null;
  s.source = null;
  s.previewSource = null;
  s.masks = [null, null, null, null];
  s.uniforms = new Map();
  forgetTextures(s);
}

function forgetTextures(s: GlState): void {
  s.targets = [noTarget(), noTarget()];
  s.kept = { blur: noKept(), weights: noKept() };
  drawn = null;
  s.held = null;
  s.heldPreview = null;
  s.heldMasks = [null, null, null, null];
  last = null;
}

// The next run uploads its source again: `el` (or any source, without one) changed its pixels.
export function forgetFilterSource(el?: unknown): void {
  if (state?.held && (el === undefined || state.held.el === el)) {
    state.held = null;
    state.sourceRev++;
  }
}

// Whether the filter program's WebGL2 context could be made (decided once, at first use).
export function isWebGLFilterAvailable(): boolean {
  if (!decided) createContext();
  return available && !!state && !state.lost && !state.broken;
}

function compile(gl: WebGL2RenderingContext, type: number, text: string): WebGLShader | null {
  const sh = gl.createShader(type)!;
  gl.shaderSource(sh, text);
  gl.compileShader(sh);
  if (!gl.getShaderParameter(sh, gl.COMPILE_STATUS)) {
    console.warn('[B4 WebGLFilter] shader compile error:', gl.getShaderInfoLog(sh));
    gl.deleteShader(sh);
    return null;
  }
  return sh;
}

// The shared quad and textures, made once.
function buildShared(s: GlState): void {
  if (s.vao) return;
  const { gl } = s;
  s.vao = gl.createVertexArray();
  gl.bindVertexArray(s.vao);
  s.buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, s.buffer);
  // x, y, u, v: the texture coordinates flip the image so the canvas holds it upright; the second
  // quad (from UPRIGHT) puts the image's top row in the first framebuffer row, as read back.
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, 1, 1, 1, 0, -1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 16, 0);
  gl.enableVertexAttribArray(1);
  gl.vertexAttribPointer(1, 2, gl.FLOAT, false, 16, 8);
  gl.bindVertexArray(null);
  s.source = gl.createTexture();
  s.previewSource = gl.createTexture();
  for (let i = 0; i < 4; i++) s.masks[i] = gl.createTexture();
}

// Makes the program of this shape current (compiled and linked on its first use).
function build(s: GlState, blur: boolean, types: readonly number[], switches: string, kept: Kept = {}): boolean {
  const key = `${shapeKey(blur, types, switches)}:${kept.blur ? 'b' : ''}${kept.weights ? 'w' : ''}`;
  return use(s, key, () => fragmentSource(blur, types, kept, switches), !!(kept.blur || kept.weights));
}

const shapeKey = (blur: boolean, types: readonly number[], switches: string) => `${blur ? 1 : 0}:${types.join('')}:${switches}`;

// Makes the program `key` current, compiling `source()` on its first use. A program that fails
// breaks the filter, unless it is one of the kept-input ones (those are then not used).
function use(s: GlState, key: string, source: () => string, optional = false): boolean {
  const fail = () => {
    if (optional) s.floats = false;
    else s.broken = true;
    return false;
  };
  const known = s.programs.get(key);
  if (known) {
    s.program = known.program;
    s.uniforms = known.uniforms;
    return true;
  }
  const { gl } = s;
  const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
  const fs = compile(gl, gl.FRAGMENT_SHADER, source());
  if (!vs || !fs) return fail();
  const prog = gl.createProgram()!;
  gl.attachShader(prog, vs);
  gl.attachShader(prog, fs);
  gl.bindAttribLocation(prog, 0, 'a_position');
  gl.bindAttribLocation(prog, 1, 'a_texCoord');
  gl.linkProgram(prog);
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) {
    console.warn('[B4 WebGLFilter] link failed:', gl.getProgramInfoLog(prog));
    gl.deleteProgram(prog);
    return fail();
  }
  buildShared(s);
  const entry: Program = { program: prog, uniforms: new Map() };
  s.programs.set(key, entry);
  s.program = prog;
  s.uniforms = entry.uniforms;
  return true;
}

function loc(s: GlState, name: string): WebGLUniformLocation | null {
  if (!s.uniforms.has(name)) s.uniforms.set(name, s.gl.getUniformLocation(s.program!, name));
  return s.uniforms.get(name) ?? null;
}

function sizeOf(el: unknown): [number, number] {
  const e = el as { naturalWidth?: number; naturalHeight?: number; width?: number; height?: number } | null;
  if (!e) return [0, 0];
  return [e.naturalWidth || e.width || 0, e.naturalHeight || e.height || 0];
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The empty alpha of a slot without a mask raster.
const NO_ALPHA: MaskAlpha = { data: new Uint8Array(1), width: 1, height: 1 };

// The program draws into a texture of the output's size (the context's own canvas stays 1 x 1).
function bindOutput(s: GlState, slot: number, w: number, h: number): void {
  const { gl } = s;
  const t = s.targets[slot];
  if (!t.fbo || t.w !== w || t.h !== h) {
    if (t.texture) gl.deleteTexture(t.texture);
    if (t.fbo) gl.deleteFramebuffer(t.fbo);
    t.texture = gl.createTexture();
    // Made on a unit the program does not sample, so unit 0 keeps the run's source.
    gl.activeTexture(gl.TEXTURE5);
    gl.bindTexture(gl.TEXTURE_2D, t.texture);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, w, h);
    t.fbo = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, t.texture, 0);
    t.w = w;
    t.h = h;
    gl.activeTexture(gl.TEXTURE0);
  }
  gl.bindFramebuffer(gl.FRAMEBUFFER, t.fbo);
}

// Reads the drawn output back as image rows top first. The whole layer's quad draws the image
// upside down in framebuffer rows (as it did into the canvas, which shows them the other way up),
// so its rows are turned over here; a rendition at the size shown is drawn upright. `opaque` is
// only worked out when asked for (else false).
function readBack(s: GlState, slot: number, scan = true): FilterResult {
  const { gl } = s;
  const t = s.targets[slot];
  const { w, h } = t;
  if (!t.pixels || t.pixels.width !== w || t.pixels.height !== h) t.pixels = new ImageData(w, h);
  const px = t.pixels;
  const bytes = new Uint8Array(px.data.buffer, px.data.byteOffset, w * h * 4);
  gl.pixelStorei(gl.PACK_ALIGNMENT, 4);
  gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  if (slot === FULL) {
    const row = w * 4;
    const tmp = new Uint8Array(row);
    for (let top = 0, bottom = (h - 1) * row; top < bottom; top += row, bottom -= row) {
      tmp.set(bytes.subarray(top, top + row));
      bytes.copyWithin(top, bottom, bottom + row);
      bytes.set(tmp, bottom);
    }
  }
  return { pixels: px, opaque: scan && allOpaque(px), run: 0 };
}

function allOpaque(px: ImageData): boolean {
  // Alpha is the top byte of each little-endian word; signed words keep the loop on integers
  // (an unsigned word of 255 alpha is past the engines' small-integer range).
  const words = new Int32Array(px.data.buffer, px.data.byteOffset, px.width * px.height);
  for (let i = 0; i < words.length; i++) if (words[i] >> 24 !== -1) return false;
  return true;
}

// Copies the drawn layer into the context's own canvas, sized to it.
function showInCanvas(s: GlState, w: number, h: number): void {
  const { gl } = s;
  s.canvas.width = w;
  s.canvas.height = h;
  gl.bindFramebuffer(gl.READ_FRAMEBUFFER, s.targets[FULL].fbo);
  gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, null);
  gl.blitFramebuffer(0, 0, w, h, 0, 0, w, h, gl.COLOR_BUFFER_BIT, gl.NEAREST);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
}

// The pixels of the last run when they are all opaque (shared: valid until the next run).
export function lastFilterResult(): FilterResult | null {
  return last;
}

type Params = Partial<LayerParams> & { masks?: RenderMask[] };
interface Run {
  s: GlState;
  src: CanvasImageSource;
  w: number;
  h: number;
  blur: boolean;
  types: number[];
  switches: string;
}

// The program of this layer's shape, ready to draw; null when it cannot or need not be used.
function prepare(object: FilterTarget, params: Params): Run | null {
  if (!isWebGLFilterAvailable() || !needsProgram(params) || object?.type !== 'image') return null;
  const s = state!;
  const src = (object._qsOriginalElement ?? object.getElement()) as CanvasImageSource | null;
  const [w, h] = sizeOf(src);
  if (!src || !(w > 0 && h > 0)) return null;
  const types = (usedMasks(params.masks) as RenderMask[]).map((m) => (m.type === 'linear' ? 0 : m.type === 'radial' ? 1 : 2));
  // The same test as the program's own `u_blur > 0.01`, in single precision.
  const blur = Math.fround(blurPixels(params.blur)) > Math.fround(0.01);
  const switches = switchesOf(params);
  if (!build(s, blur, types, switches)) return null;
  return { s, src, w, h, blur, types, switches };
}

// The current program's uniforms for these settings (the textures on units 0 to 4; on unit 0 the
// source, or with `preview` its rendition-size copy).
function setUniforms(s: GlState, params: Params, masks: RenderMask[], w: number, h: number, preview = false): void {
  const { gl } = s;
  gl.uniform1i(loc(s, 'u_source'), 0);
  // Bitmaps made with the default options upload their colour multiplied by alpha, whatever
  // UNPACK_PREMULTIPLY_ALPHA_WEBGL says (both engines); canvases and images upload it as it is.
  gl.uniform1f(loc(s, 'u_premultiplied'), isImageBitmap(preview ? s.heldPreview : s.held?.el) ? 1 : 0);
  gl.uniform1f(loc(s, 'u_brightness'), n(params.brightness));
  gl.uniform1f(loc(s, 'u_contrast'), n(params.contrast));
  gl.uniform1f(loc(s, 'u_saturation'), n(params.saturation));
  gl.uniform1f(loc(s, 'u_blur'), blurPixels(params.blur));
  gl.uniform2f(loc(s, 'u_texSize'), w, h);
  gl.uniform1i(loc(s, 'u_maskCount'), masks.length);
  for (let i = 0; i < 4; i++) {
    gl.uniform1i(loc(s, `u_maskAlpha[${i}]`), 1 + i);
    const m = masks[i];
    if (!m) continue;
    const type = m.type === 'linear' ? 0 : m.type === 'radial' ? 1 : 2;
    const flip = !!m.invert !== (m.type === 'ai' && m.source === 'background');
    const geo = m.type === 'radial' ? [m.centerX, m.centerY, m.radiusX, m.radiusY] : [m.startX, m.startY, m.endX, m.endY];
    const a = m.adjustments;
    gl.uniform1i(loc(s, `u_maskType[${i}]`), type);
    gl.uniform1i(loc(s, `u_maskInvert[${i}]`), flip ? 1 : 0);
    gl.uniform1f(loc(s, `u_maskFeather[${i}]`), n(m.feather));
    gl.uniform4f(loc(s, `u_maskGeometry[${i}]`), n(geo[0]), n(geo[1]), n(geo[2]), n(geo[3]));
    const [gain, contrast, saturation, tint] = maskFactors(a);
    gl.uniform3f(loc(s, `u_maskAdjustments[${i}]`), gain, contrast, saturation);
    gl.uniform3f(loc(s, `u_maskTint[${i}]`), tint[0], tint[1], tint[2]);
  }
}

// A mask's adjustment factors, the same for every pixel: worked out here in single precision
// rather than by the program once per pixel (software GL does not lift them out of the pixel).
const f32 = Math.fround;
function maskFactors(a: LocalMask['adjustments']): [number, number, number, [number, number, number]] {
  const T = f32(n(a.temperature) / 100);
  const N = f32(n(a.tint) / 100);
  const t = f32(T * f32(0.01));
  const u = f32(N * f32(0.005));
  const v = f32(N * f32(0.01));
  const tint: [number, number, number] = [f32(f32(1 + t) + u), f32(1 - v), f32(f32(1 - t) + u)];
  return [f32(2 ** f32(n(a.exposure))), f32(1 + f32(n(a.contrast))), f32(1 + f32(n(a.saturation))), tint];
}

const alphaOf = (m: RenderMask | undefined) => (m && (m.type === 'ai' || m.type === 'paint') ? m.runtimeAlpha ?? null : null);
// A raster the program can take: a size, and data for all of it.
const usableAlpha = (a: MaskAlpha | null): a is MaskAlpha => !!a && a.width > 0 && a.height > 0 && a.data.length >= a.width * a.height;

function upload(gl: WebGL2RenderingContext, src: CanvasImageSource): void {
  gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
  gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, src as TexImageSource);
}

// Draws the layer through its filters into target `slot` at outW x outH (the source stretched
// over it: pixel centres sample the source where they fall). With `keep` the inputs that stay
// from run to run are read from their kept textures (of the output's size).
// `small`: the source at that size (a screen rendition), sampled instead of the whole source.
function draw(run: Run, params: Params, slot: number, outW: number, outH: number, keep = false, small?: CanvasImageSource | null): void {
  const { s, src, w, h } = run;
  const masks = usedMasks(params.masks) as RenderMask[];
  const { gl } = s;
  gl.useProgram(s.program);
  gl.bindVertexArray(s.vao);
  gl.activeTexture(gl.TEXTURE0);
  if (small) {
    gl.bindTexture(gl.TEXTURE_2D, s.previewSource);
    if (s.heldPreview !== small) {
      s.heldPreview = null;
      s.previewRev++;
      upload(gl, small);
      s.heldPreview = small;
    }
  } else {
    gl.bindTexture(gl.TEXTURE_2D, s.source);
    // The source stays in its texture from one run to the next: a slider step uploads nothing.
    if (!s.held || s.held.el !== src || s.held.w !== w || s.held.h !== h) {
      s.held = null;
      s.sourceRev++;
      upload(gl, src);
      s.held = { el: src, w, h };
    }
  }
  bindOutput(s, slot, outW, outH);

  for (let i = 0; i < 4; i++) {
    const m = masks[i];
    gl.activeTexture(gl.TEXTURE1 + i);
    gl.bindTexture(gl.TEXTURE_2D, s.masks[i]);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const raw = alphaOf(m);
    const alpha = usableAlpha(raw) ? raw : null;
    // An AI alpha never changes once made: its texture is kept. Paint masks change in place.
    const kept = s.heldMasks[i];
    const same = alpha && kept && m!.type === 'ai' && kept.data === alpha.data && kept.width === alpha.width && kept.height === alpha.height;
    if (!same && !(alpha === null && kept === NO_ALPHA)) {
      if (alpha) gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, alpha.width, alpha.height, 0, gl.RED, gl.UNSIGNED_BYTE, alpha.data);
      else gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, 1, 1, 0, gl.RED, gl.UNSIGNED_BYTE, new Uint8Array([0]));
      s.heldMasks[i] = alpha ? { data: alpha.data, width: alpha.width, height: alpha.height } : NO_ALPHA;
    }
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
  }
  let kept = keep && (small || (outW === w && outH === h)) ? keepInputs(run, params, masks, { w: outW, h: outH, small: !!small, first: quadOf(slot) }) : {};
  if ((kept.blur || kept.weights) && !build(s, run.blur, run.types, run.switches, kept)) kept = {};
  bindOutput(s, slot, outW, outH);
  // The quad covers the whole target, so it is not cleared first (a clear costs software GL
  // another pass over the layer).
  gl.viewport(0, 0, outW, outH);
  gl.useProgram(s.program);
  setUniforms(s, params, masks, w, h, !!small);
  if (kept.blur) bindKept(s, s.kept.blur, 6, 'u_blurred');
  if (kept.weights) bindKept(s, s.kept.weights, 7, 'u_weights');
  gl.drawArrays(gl.TRIANGLE_STRIP, quadOf(slot), 4);
  gl.bindVertexArray(null);
}

function bindKept(s: GlState, k: KeptTexture, unit: number, name: string): void {
  const { gl } = s;
  gl.activeTexture(gl.TEXTURE0 + unit);
  gl.bindTexture(gl.TEXTURE_2D, k.texture);
  gl.uniform1i(loc(s, name), unit);
  gl.activeTexture(gl.TEXTURE0);
}

// An id per mask alpha raster, for the weights' key.
const rasterIds = new WeakMap<Uint8Array, number>();
let rasterCount = 0;
const rasterId = (d: Uint8Array) => rasterIds.get(d) ?? (rasterIds.set(d, ++rasterCount), rasterCount);

// The key of the masks' weights: their shapes and AI alphas. Null for none, or with a paint mask
// (its raster changes in place).
function weightsKey(masks: RenderMask[]): string | null {
  if (!masks.length || masks.some((m) => m.type === 'paint')) return null;
  const list = masks.map((m) => {
    const a = alphaOf(m);
    const geo = m.type === 'radial' ? [m.centerX, m.centerY, m.radiusX, m.radiusY] : [m.startX, m.startY, m.endX, m.endY];
    return [m.type, !!m.invert !== (m.type === 'ai' && m.source === 'background'), n(m.feather), ...geo.map(n), a ? `${rasterId(a.data)}:${a.width}x${a.height}` : null];
  });
  return JSON.stringify(list);
}

// Which inputs this run reads from kept textures, each filled first where its key changed
// (the source and mask textures are bound and hold this run's pixels). Kept inputs give the same
// bytes: they hold the very values the program would work out in the run.
function keepInputs(run: Run, params: Params, masks: RenderMask[], out: Output): Kept {
  const { s } = run;
  const { w, h, small } = out;
  const fits = w * h <= KEEP_MAX_PIXELS && floatTargets(s);
  const size = `${w}x${h}:${out.first}`;
  const blurKey = fits && run.blur ? `${small ? `small${s.previewRev}` : s.sourceRev}:${size}:${Math.fround(blurPixels(params.blur))}` : null;
  const shapes = fits ? weightsKey(masks) : null;
  const maskKey = shapes === null ? null : `${size}:${shapes}`;
  const blur = keepOne(run, s.kept.blur, blurKey, 'keep:blur', blurSource, params, masks, out);
  const weights = keepOne(run, s.kept.weights, maskKey, `keep:${run.types.join('')}`, () => weightsSource(run.types), params, masks, out);
  return { blur, weights };
}

// The size a run draws at, whether it samples the small source, and its quad's first vertex.
interface Output {
  w: number;
  h: number;
  small: boolean;
  first: number;
}

const UPRIGHT = 4;
const quadOf = (slot: number) => (slot === PREVIEW ? UPRIGHT : 0);

function keepOne(run: Run, k: KeptTexture, key: string | null, program: string, source: () => string, params: Params, masks: RenderMask[], { w, h, small, first }: Output): boolean {
  const { s } = run;
  const again = key !== null && (k.key === key || k.asked === key);
  k.asked = key;
  // Left as it is otherwise: a layer drawn in between (the "below" cascade) finds it again.
  if (!again) return false;
  if (k.key === key && k.w === w && k.h === h) return true;
  const { gl } = s;
  if (!k.fbo || k.w !== w || k.h !== h) {
    dropKept(s, k);
    k.texture = gl.createTexture();
    // A unit the program does not sample while this is drawn.
    gl.activeTexture(gl.TEXTURE5);
    gl.bindTexture(gl.TEXTURE_2D, k.texture);
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA32F, w, h);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.activeTexture(gl.TEXTURE0);
    k.fbo = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, k.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, k.texture, 0);
    const ok = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (!ok) {
      dropKept(s, k);
      s.floats = false;
      return false;
    }
    k.w = w;
    k.h = h;
  }
  const main = { program: s.program, uniforms: s.uniforms };
  if (!use(s, program, source, true)) {
    dropKept(s, k);
    return false;
  }
  gl.useProgram(s.program);
  gl.bindFramebuffer(gl.FRAMEBUFFER, k.fbo);
  gl.viewport(0, 0, w, h);
  setUniforms(s, params, masks, run.w, run.h, small);
  gl.drawArrays(gl.TRIANGLE_STRIP, first, 4);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  s.program = main.program;
  s.uniforms = main.uniforms;
  gl.useProgram(s.program);
  k.key = key;
  return true;
}

function dropKept(s: GlState, k: KeptTexture): void {
  if (k.texture) s.gl.deleteTexture(k.texture);
  if (k.fbo) s.gl.deleteFramebuffer(k.fbo);
  k.texture = null;
  k.fbo = null;
  k.w = 0;
  k.h = 0;
  k.key = null;
}

// Whether float textures can be drawn into here (asked once per context).
function floatTargets(s: GlState): boolean {
  if (s.floats === null) s.floats = !!s.gl.getExtension('EXT_color_buffer_float');
  return s.floats;
}

// Runs the program for one image layer; false when it cannot or need not be used.
export function applyFiltersWebGL(object: FilterTarget, _layerId: string, params: Params): boolean {
  last = null;
  try {
    const run = prepare(object, params);
    if (!run) return false;
    const { s, src, w, h } = run;
    let rc = object._renderCanvas;
    if (!rc || rc.width !== w || rc.height !== h) {
      rc = document.createElement('canvas');
      rc.width = w;
      rc.height = h;
      object._renderCanvas = rc;
    }
    draw(run, params, FULL, w, h, true);
    noteDrawn(run, params);
    const result = readBack(s, FULL);
    const g2 = rc.getContext('2d')!;
    if (result.opaque) {
      g2.putImageData(result.pixels, 0, 0);
      last = { ...result, run: ++runs };
    } else {
      // Translucent pixels go through the canvas as before: the 2D canvas premultiplies a drawn
      // WebGL canvas by other rounding than written image data.
      showInCanvas(s, w, h);
      g2.clearRect(0, 0, w, h);
      g2.drawImage(s.canvas, 0, 0);
      s.canvas.width = 1;
      s.canvas.height = 1;
    }
    object._element = rc;
    if (!object._qsOriginalElement) object._qsOriginalElement = src;
    object.dirty = true;
    return true;
  } catch (e) {
    console.warn('[B4] applyFiltersWebGL failed:', e);
    return false;
  }
}

// ---- one region of a painted mask ----

// What the full-size target holds: the program's shape, the layer's source and the settings and
// mask alphas it was last drawn with (a screen-size rendition leaves it as it is).
let drawn: { shape: string; source: unknown; w: number; h: number; key: string; alphas: (Uint8Array | null)[] } | null = null;

function settingsKey(params: Params, masks: RenderMask[]): string {
  const list = masks.map((m) => {
    const { runtimeAlpha: _a, paintedRev: _r, ...rest } = m;
    return rest;
  });
  return JSON.stringify([n(params.brightness), n(params.contrast), n(params.saturation), !!params.sepia, !!params.grayscale, !!params.invert, blurPixels(params.blur), list]);
}

function noteDrawn({ src, w, h, blur, types, switches }: Run, params: Params): void {
  const masks = usedMasks(params.masks) as RenderMask[];
  drawn = { shape: shapeKey(blur, types, switches), source: src, w, h, key: settingsKey(params, masks), alphas: [0, 1, 2, 3].map((i) => alphaOf(masks[i])?.data ?? null) };
}

// The framebuffer regions are drawn into, grown to the largest region asked for.
let region: { fbo: WebGLFramebuffer; tex: WebGLTexture; w: number; h: number } | null = null;

function regionTarget(s: GlState, rw: number, rh: number): WebGLFramebuffer | null {
  const { gl } = s;
  if (!region) region = { fbo: gl.createFramebuffer()!, tex: gl.createTexture()!, w: 0, h: 0 };
  if (region.w < rw || region.h < rh) {
    region.w = Math.max(region.w, rw, 256);
    region.h = Math.max(region.h, rh, 256);
    // A unit the program does not sample.
    gl.activeTexture(gl.TEXTURE5);
    gl.bindTexture(gl.TEXTURE_2D, region.tex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, region.w, region.h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.bindFramebuffer(gl.FRAMEBUFFER, region.fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, region.tex, 0);
    const ok = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (!ok) {
      forgetRegion(s);
      return null;
    }
  }
  return region.fbo;
}

function forgetRegion(s: GlState | null): void {
  if (region && s) {
    try {
      s.gl.deleteFramebuffer(region.fbo);
      s.gl.deleteTexture(region.tex);
    } catch {
      // a lost context has nothing left to delete
    }
  }
  region = null;
}

export interface RedrawnRegion {
  x: number;
  y: number;
  pixels: ImageData;
}

// The paint mask `maskId` changed under `rect` (source pixels) since the program last drew this
// layer whole: uploads that part of the mask texture, draws only that region and reads it back
// (rows top first). The full-size target and the last run's pixels take the region too. Null
// when the program last drew another layer, other settings or other alphas, or its source
// texture no longer holds the layer (the caller runs the whole program then).
export function redrawMaskRegionWebGL(object: FilterTarget, params: Params, maskId: string, rect: { x: number; y: number; w: number; h: number }): RedrawnRegion | null {
  try {
    const run = prepare(object, params);
    if (!run) return null;
    const { s, src, w, h } = run;
    const d = drawn;
    // The program of the shape draws the region (kept inputs hold what it works out).
    if (!d || d.shape !== shapeKey(run.blur, run.types, run.switches) || d.source !== src || d.w !== w || d.h !== h) return null;
    if (!s.held || s.held.el !== src || s.held.w !== w || s.held.h !== h) return null;
    const masks = usedMasks(params.masks) as RenderMask[];
    if (settingsKey(params, masks) !== d.key) return null;
    // A mask texture another draw has used since (a rendition of another shape, the idle warm-up)
    // takes its raster again, rather than the whole layer being run for it.
    const stale: MaskAlpha[] = [];
    for (let i = 0; i < 4; i++) {
      const m = alphaOf(masks[i]);
      const a = m?.data ?? null;
      if (a !== d.alphas[i]) return null;
      if (m && s.heldMasks[i]?.data !== a) {
        if (!usableAlpha(m)) return null;
        stale[i] = m;
      }
    }
    const slot = masks.findIndex((m) => m.id === maskId);
    const alpha = alphaOf(masks[slot]);
    if (slot < 0 || !alpha || alpha.width !== w || alpha.height !== h) return null;
    const x = Math.max(0, Math.floor(rect.x));
    const y = Math.max(0, Math.floor(rect.y));
    const rw = Math.min(w, Math.ceil(rect.x + rect.w)) - x;
    const rh = Math.min(h, Math.ceil(rect.y + rect.h)) - y;
    if (!(rw > 0 && rh > 0)) return null;
    const fbo = regionTarget(s, rw, rh);
    if (!fbo) return null;
    const { gl } = s;
    gl.useProgram(s.program);
    gl.bindVertexArray(s.vao);
    setUniforms(s, params, masks, w, h);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, s.source);
    for (let i = 0; i < 4; i++) {
      gl.activeTexture(gl.TEXTURE1 + i);
      gl.bindTexture(gl.TEXTURE_2D, s.masks[i]);
      const m = stale[i];
      if (!m) continue;
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, m.width, m.height, 0, gl.RED, gl.UNSIGNED_BYTE, m.data);
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
      s.heldMasks[i] = { data: m.data, width: m.width, height: m.height };
    }
    gl.activeTexture(gl.TEXTURE1 + slot);
    // The region's rows on their own: handed the whole raster, an upload may carry all of it.
    const rows = new Uint8Array(rw * rh);
    for (let j = 0; j < rh; j++) rows.set(alpha.data.subarray((y + j) * w + x, (y + j) * w + x + rw), j * rw);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, x, y, rw, rh, gl.RED, gl.UNSIGNED_BYTE, rows);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    // The region is drawn into a target of its own (a read of the layer-sized target costs what
    // the layer costs): the viewport shifted so that the region lands at its origin. Image row y
    // is framebuffer row h - 1 - y.
    const gy = h - y - rh;
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.viewport(-x, -gy, w, h);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(0, 0, rw, rh);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    gl.disable(gl.SCISSOR_TEST);
    gl.bindVertexArray(null);
    const buf = new Uint8Array(rw * rh * 4);
    gl.pixelStorei(gl.PACK_ALIGNMENT, 4);
    gl.readPixels(0, 0, rw, rh, gl.RGBA, gl.UNSIGNED_BYTE, buf);
    // The full-size target holds the layer as a whole run would now draw it.
    const full = s.targets[FULL];
    if (full.fbo && full.w === w && full.h === h) {
      gl.bindFramebuffer(gl.READ_FRAMEBUFFER, fbo);
      gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, full.fbo);
      gl.blitFramebuffer(0, 0, rw, rh, x, gy, x + rw, gy + rh, gl.COLOR_BUFFER_BIT, gl.NEAREST);
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    const pixels = new ImageData(rw, rh);
    const row = rw * 4;
    for (let j = 0; j < rh; j++) pixels.data.set(buf.subarray((rh - 1 - j) * row, (rh - j) * row), j * row);
    // So do the last run's pixels, when they are this layer's (their run stays: they are still
    // what that run's base holds, which takes the region as well).
    const lp = last?.pixels;
    if (lp && lp === full.pixels && lp.width === w && lp.height === h) {
      let opaque = true;
      for (let i = 3; i < pixels.data.length; i += 4)
        if (pixels.data[i] !== 255) {
          opaque = false;
          break;
        }
      if (opaque) for (let j = 0; j < rh; j++) lp.data.set(pixels.data.subarray(j * row, (j + 1) * row), ((y + j) * w + x) * 4);
      else last = null;
    }
    return { x, y, pixels };
  } catch (e) {
    console.warn('[B4] redrawMaskRegionWebGL failed:', e);
    return null;
  }
}
// The layer through its filters at width x height (a rendition for the screen of a layer shown
// smaller than its pixels), read back alone: the render canvas is left as it is. `small`, when
// given, is the layer's source at that size (its upload costs that size, not the layer's). The
// pixels are shared until the next preview; null when the program cannot or need not be used.
export function renderFilterPreview(object: FilterTarget, params: Params, width: number, height: number, small?: CanvasImageSource | null): ImageData | null {
  try {
    const run = prepare(object, params);
    if (!run || !(width > 0 && height > 0)) return null;
    draw(run, params, PREVIEW, Math.round(width), Math.round(height), true, small);
    return readBack(run.s, PREVIEW, false).pixels;
  } catch (e) {
    console.warn('[B4] applyFiltersWebGL failed:', e);
    return null;
  }
}

// Readies a rendition at width x height before its first use: the plain program (no blur, no
// masks) compiled, linked and run once, and `small` (the source at that size) uploaded, so that
// a slider's first value costs what its later ones do. Meant for idle time.
export function warmFilterPreview(object: FilterTarget, width: number, height: number, small: CanvasImageSource): void {
  try {
    if (!isWebGLFilterAvailable() || object?.type !== 'image') return;
    const s = state!;
    if (s.lost || s.broken) return;
    const src = (object._qsOriginalElement ?? object.getElement()) as CanvasImageSource | null;
    const [w, h] = sizeOf(src);
    if (!src || !(w > 0 && h > 0 && width > 0 && height > 0) || !build(s, false, [], '')) return;
    draw({ s, src, w, h, blur: false, types: [], switches: '' }, {}, PREVIEW, Math.round(width), Math.round(height), false, small);
    // One pixel read: drivers link and run a program at its first draw, not at linkProgram.
    const { gl } = s;
    gl.bindFramebuffer(gl.FRAMEBUFFER, s.targets[PREVIEW].fbo);
    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  } catch (e) {
    console.warn('[B4] warmFilterPreview failed:', e);
  }
}

// For tests: forget the decision so the next use decides again (and may be refused).
export function resetWebGLFilterForTests(disable = false): void {
  if (state) disposeGl(state);
  last = null;
  state = null;
  decided = disable;
  available = false;
}
