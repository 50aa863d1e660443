// The layer filter program: a second WebGL2 context that renders a layer's unfiltered pixels
// through its brightness, contrast, saturation, blur, switches and up to four local masks into
// the layer's render canvas.
import type { LayerParams, LocalMask } from '../layerParams';
import { blurPixels, needsProgram, usedMasks } from './maskMath';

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

const FRAGMENT = `#version 300 es
precision highp float;
in vec2 v_tex;
out vec4 outColor;
uniform sampler2D u_source;
uniform float u_brightness;
uniform float u_contrast;
uniform float u_saturation;
uniform int u_sepia;
uniform int u_grayscale;
uniform int u_invert;
uniform float u_blur;
uniform vec2 u_texSize;
uniform int u_maskCount;
uniform int u_maskType[4];
uniform int u_maskInvert[4];
uniform float u_maskFeather[4];
uniform vec4 u_maskGeometry[4];
uniform vec4 u_maskAdjustments[4];
uniform float u_maskSaturation[4];
uniform sampler2D u_maskAlpha[4];

float grey(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

float alphaAt(int i, vec2 p) {
  if (i == 0) return texture(u_maskAlpha[0], p).r;
  if (i == 1) return texture(u_maskAlpha[1], p).r;
  if (i == 2) return texture(u_maskAlpha[2], p).r;
  return texture(u_maskAlpha[3], p).r;
}

float weightAt(int i, vec2 p) {
  float f = clamp(u_maskFeather[i], 0.001, 1.0);
  vec4 g = u_maskGeometry[i];
  float w;
  if (u_maskType[i] == 0) {
    vec2 d = g.zw - g.xy;
    float t = dot(p - g.xy, d) / max(dot(d, d), 0.0001);
    w = smoothstep(0.0, f, t) * (1.0 - smoothstep(1.0 - f, 1.0, t));
  } else if (u_maskType[i] == 1) {
    vec2 r = vec2(max(g.z, 0.0001), max(g.w, 0.0001));
    float e = length((p - g.xy) / r);
    w = 1.0 - smoothstep(1.0 - f, 1.0, e);
  } else {
    w = alphaAt(i, p);
  }
  return u_maskInvert[i] == 1 ? 1.0 - w : w;
}

void main() {
  vec2 p = v_tex;
  vec4 src;
  if (u_blur > 0.01) {
    vec2 step = vec2(u_blur / u_texSize.x, u_blur / u_texSize.y);
    src = vec4(0.0);
    for (int i = -1; i <= 1; i++)
      for (int j = -1; j <= 1; j++) src += texture(u_source, p + vec2(float(i), float(j)) * step);
    src /= 9.0;
  } else {
    src = texture(u_source, p);
  }
  vec3 c = src.rgb + u_brightness;
  c = (c - 0.5) * (1.0 + u_contrast) + 0.5;
  c = grey(c) + (c - grey(c)) * (1.0 + u_saturation);
  if (u_sepia == 1) c = vec3(dot(c, vec3(0.393, 0.769, 0.189)), dot(c, vec3(0.349, 0.686, 0.168)), dot(c, vec3(0.272, 0.534, 0.131)));
  if (u_grayscale == 1) c = vec3(grey(c));
  if (u_invert == 1) c = 1.0 - c;
  for (int i = 0; i < 4; i++) {
    if (i >= u_maskCount) break;
    vec4 a = u_maskAdjustments[i];
    vec3 l = c * exp2(a.x);
    l *= vec3(1.0 + a.y * 0.01 + a.z * 0.005, 1.0 - a.z * 0.01, 1.0 - a.y * 0.01 + a.z * 0.005);
    l = (l - 0.5) * (1.0 + a.w) + 0.5;
    l = grey(l) + (l - grey(l)) * (1.0 + u_maskSaturation[i]);
    c = mix(c, l, weightAt(i, p));
  }
  outColor = vec4(clamp(c, 0.0, 1.0), src.a);
}`;

interface GlState {
  canvas: HTMLCanvasElement;
  gl: WebGL2RenderingContext;
  program: WebGLProgram | null;
  vao: WebGLVertexArrayObject | null;
  buffer: WebGLBuffer | null;
  source: WebGLTexture | null;
  masks: (WebGLTexture | null)[];
  uniforms: Map<string, WebGLUniformLocation | null>;
  lost: boolean;
  broken: boolean;
}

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
    const s: GlState = { canvas, gl, program: null, vao: null, buffer: null, source: null, masks: [null, null, null, null], uniforms: new Map(), lost: false, broken: false };
    canvas.addEventListener('webglcontextlost', (e) => {
      e.preventDefault();
      disposeGl(s);
      s.lost = true;
      console.warn('[B4 WebGLFilter] context lost — disposed GL, returning false until restored');
    });
    canvas.addEventListener('webglcontextrestored', () => {
      s.program = null;
      s.vao = null;
      s.buffer = null;
      s.source = null;
      s.masks = [null, null, null, null];
      s.uniforms.clear();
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
    if (s.program) gl.deleteProgram(s.program);
    if (s.vao) gl.deleteVertexArray(s.vao);
    if (s.buffer) gl.deleteBuffer(s.buffer);
    if (s.source) gl.deleteTexture(s.source);
    for (const t of s.masks) if (t) gl.deleteTexture(t);
  } catch {
    // a lost context has nothing left to delete
  }
  s.program = null;
  s.vao = null;
  s.buffer = null;
  s.source = null;
  s.masks = [null, null, null, null];
  s.uniforms.clear();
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

function build(s: GlState): boolean {
  if (s.program) return true;
  const { gl } = s;
  const vs = compile(gl, gl.VERTEX_SHADER, VERTEX);
  const fs = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT);
  if (!vs || !fs) {
    s.broken = true;
    return false;
  }
  const prog = gl.createProgram()!;
  gl.attachShader(prog, vs);
  gl.attachShader(prog, fs);
  gl.linkProgram(prog);
  gl.deleteShader(vs);
  gl.deleteShader(fs);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) {
    console.warn('[B4 WebGLFilter] link failed:', gl.getProgramInfoLog(prog));
    gl.deleteProgram(prog);
    s.broken = true;
    return false;
  }
  s.program = prog;
  s.vao = gl.createVertexArray();
  gl.bindVertexArray(s.vao);
  s.buffer = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, s.buffer);
  // x, y, u, v: the texture coordinates flip the image so the canvas holds it upright.
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 0, 1, 1, -1, 1, 1, -1, 1, 0, 0, 1, 1, 1, 0]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(prog, 'a_position');
  const tex = gl.getAttribLocation(prog, 'a_texCoord');
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 16, 0);
  gl.enableVertexAttribArray(tex);
  gl.vertexAttribPointer(tex, 2, gl.FLOAT, false, 16, 8);
  gl.bindVertexArray(null);
  s.source = gl.createTexture();
  for (let i = 0; i < 4; i++) s.masks[i] = gl.createTexture();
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

// Runs the program for one image layer; false when it cannot or need not be used.
export function applyFiltersWebGL(object: FilterTarget, _layerId: string, params: Partial<LayerParams> & { masks?: RenderMask[] }): boolean {
  try {
    if (!isWebGLFilterAvailable() || !needsProgram(params) || object?.type !== 'image') return false;
    const s = state!;
    const src = (object._qsOriginalElement ?? object.getElement()) as CanvasImageSource | null;
    const [w, h] = sizeOf(src);
    if (!src || !(w > 0 && h > 0)) return false;
    if (!build(s)) return false;
    let rc = object._renderCanvas;
    if (!rc || rc.width !== w || rc.height !== h) {
      rc = document.createElement('canvas');
      rc.width = w;
      rc.height = h;
      object._renderCanvas = rc;
    }
    const { gl } = s;
    s.canvas.width = w;
    s.canvas.height = h;
    gl.useProgram(s.program);
    gl.bindVertexArray(s.vao);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, s.source);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, src as TexImageSource);
    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);

    gl.uniform1i(loc(s, 'u_source'), 0);
    gl.uniform1f(loc(s, 'u_brightness'), n(params.brightness));
    gl.uniform1f(loc(s, 'u_contrast'), n(params.contrast));
    gl.uniform1f(loc(s, 'u_saturation'), n(params.saturation));
    gl.uniform1i(loc(s, 'u_sepia'), params.sepia ? 1 : 0);
    gl.uniform1i(loc(s, 'u_grayscale'), params.grayscale ? 1 : 0);
    gl.uniform1i(loc(s, 'u_invert'), params.invert ? 1 : 0);
    gl.uniform1f(loc(s, 'u_blur'), blurPixels(params.blur));
    gl.uniform2f(loc(s, 'u_texSize'), w, h);

    const masks = usedMasks(params.masks) as RenderMask[];
    gl.uniform1i(loc(s, 'u_maskCount'), masks.length);
    for (let i = 0; i < 4; i++) {
      const m = masks[i];
      gl.activeTexture(gl.TEXTURE1 + i);
      gl.bindTexture(gl.TEXTURE_2D, s.masks[i]);
      gl.uniform1i(loc(s, `u_maskAlpha[${i}]`), 1 + i);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
      const alpha = m && (m.type === 'ai' || m.type === 'paint') ? m.runtimeAlpha : null;
      if (alpha && alpha.data.length >= alpha.width * alpha.height && alpha.width > 0 && alpha.height > 0)
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, alpha.width, alpha.height, 0, gl.RED, gl.UNSIGNED_BYTE, alpha.data);
      else gl.texImage2D(gl.TEXTURE_2D, 0, gl.R8, 1, 1, 0, gl.RED, gl.UNSIGNED_BYTE, new Uint8Array([0]));
      gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
      if (!m) continue;
      const type = m.type === 'linear' ? 0 : m.type === 'radial' ? 1 : 2;
      const flip = !!m.invert !== (m.type === 'ai' && m.source === 'background');
      const geo = m.type === 'radial' ? [m.centerX, m.centerY, m.radiusX, m.radiusY] : [m.startX, m.startY, m.endX, m.endY];
      const a = m.adjustments;
      gl.uniform1i(loc(s, `u_maskType[${i}]`), type);
      gl.uniform1i(loc(s, `u_maskInvert[${i}]`), flip ? 1 : 0);
      gl.uniform1f(loc(s, `u_maskFeather[${i}]`), n(m.feather));
      gl.uniform4f(loc(s, `u_maskGeometry[${i}]`), n(geo[0]), n(geo[1]), n(geo[2]), n(geo[3]));
      gl.uniform4f(loc(s, `u_maskAdjustments[${i}]`), n(a.exposure), n(a.temperature) / 100, n(a.tint) / 100, n(a.contrast));
      gl.uniform1f(loc(s, `u_maskSaturation[${i}]`), n(a.saturation));
    }
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    gl.bindVertexArray(null);
    noteDrawn(s, src, w, h, params, masks);
    const g2 = rc.getContext('2d')!;
    g2.clearRect(0, 0, w, h);
    g2.drawImage(s.canvas, 0, 0);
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

// What the program's canvas shows: whose source its source texture holds, at what size, the
// alphas its mask textures hold and the settings it was drawn with.
let drawn: { source: unknown; texture: WebGLTexture | null; w: number; h: number; key: string; alphas: (Uint8Array | null)[] } | null = null;

const alphaOf = (m: RenderMask | undefined) => (m && (m.type === 'ai' || m.type === 'paint') ? m.runtimeAlpha ?? null : null);

function settingsKey(params: Partial<LayerParams>, masks: RenderMask[]): string {
  const list = masks.map((m) => {
    const { runtimeAlpha: _a, paintedRev: _r, ...rest } = m;
    return rest;
  });
  return JSON.stringify([n(params.brightness), n(params.contrast), n(params.saturation), !!params.sepia, !!params.grayscale, !!params.invert, blurPixels(params.blur), list]);
}

function noteDrawn(s: GlState, source: unknown, w: number, h: number, params: Partial<LayerParams>, masks: RenderMask[]): void {
  drawn = { source, texture: s.source, w, h, key: settingsKey(params, masks), alphas: [0, 1, 2, 3].map((i) => alphaOf(masks[i])?.data ?? null) };
}

// The framebuffer regions are drawn into, grown to the largest region asked for.
let region: { owner: WebGLTexture | null; fbo: WebGLFramebuffer; tex: WebGLTexture; w: number; h: number } | null = null;

function regionTarget(s: GlState, rw: number, rh: number): WebGLFramebuffer | null {
  const { gl } = s;
  if (!region || region.owner !== s.source) region = { owner: s.source, fbo: gl.createFramebuffer()!, tex: gl.createTexture()!, w: 0, h: 0 };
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
      region = null;
      return null;
    }
  }
  return region.fbo;
}

export interface RedrawnRegion {
  x: number;
  y: number;
  pixels: ImageData;
}

// The paint mask `maskId` changed under `rect` (source pixels) since the program last drew this
// layer: uploads that part of the mask texture, draws only that region and reads it back (rows
// top first). Null when the program's canvas holds another layer, other settings or other alphas
// (the caller runs the whole program then).
export function redrawMaskRegionWebGL(object: FilterTarget, params: Partial<LayerParams> & { masks?: RenderMask[] }, maskId: string, rect: { x: number; y: number; w: number; h: number }): RedrawnRegion | null {
  try {
    if (!isWebGLFilterAvailable() || !needsProgram(params) || object?.type !== 'image') return null;
    const s = state!;
    const src = (object._qsOriginalElement ?? object.getElement()) as CanvasImageSource | null;
    const [w, h] = sizeOf(src);
    const d = drawn;
    if (!s.program || !d || d.source !== src || d.texture !== s.source || d.w !== w || d.h !== h || s.canvas.width !== w || s.canvas.height !== h) return null;
    const masks = usedMasks(params.masks) as RenderMask[];
    if (settingsKey(params, masks) !== d.key || [0, 1, 2, 3].some((i) => (alphaOf(masks[i])?.data ?? null) !== d.alphas[i])) return null;
    const slot = masks.findIndex((m) => m.id === maskId);
    const alpha = alphaOf(masks[slot]);
    if (slot < 0 || !alpha || alpha.width !== w || alpha.height !== h) return null;
    const x = Math.max(0, Math.floor(rect.x));
    const y = Math.max(0, Math.floor(rect.y));
    const rw = Math.min(w, Math.ceil(rect.x + rect.w)) - x;
    const rh = Math.min(h, Math.ceil(rect.y + rect.h)) - y;
    if (!(rw > 0 && rh > 0)) return null;
    const { gl } = s;
    gl.useProgram(s.program);
    gl.bindVertexArray(s.vao);
    gl.activeTexture(gl.TEXTURE1 + slot);
    gl.bindTexture(gl.TEXTURE_2D, s.masks[slot]);
    // The region's rows on their own: handed the whole raster, an upload may carry all of it.
    const rows = new Uint8Array(rw * rh);
    for (let j = 0; j < rh; j++) rows.set(alpha.data.subarray((y + j) * w + x, (y + j) * w + x + rw), j * rw);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, x, y, rw, rh, gl.RED, gl.UNSIGNED_BYTE, rows);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    // The region is drawn into a target of its own (reading the layer-sized drawing buffer back
    // costs what the layer costs): the viewport shifted so that the region lands at its origin.
    // The image is upright in the canvas: source row y is drawing-buffer row h - 1 - y.
    const gy = h - y - rh;
    const fbo = regionTarget(s, rw, rh);
    if (!fbo) return null;
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.viewport(-x, -gy, w, h);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(0, 0, rw, rh);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    gl.disable(gl.SCISSOR_TEST);
    const buf = new Uint8Array(rw * rh * 4);
    gl.readPixels(0, 0, rw, rh, gl.RGBA, gl.UNSIGNED_BYTE, buf);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.bindVertexArray(null);
    const pixels = new ImageData(rw, rh);
    const row = rw * 4;
    for (let j = 0; j < rh; j++) pixels.data.set(buf.subarray((rh - 1 - j) * row, (rh - j) * row), j * row);
    return { x, y, pixels };
  } catch (e) {
    console.warn('[B4] redrawMaskRegionWebGL failed:', e);
    return null;
  }
}

// For tests: forget the decision so the next use decides again (and may be refused).
export function resetWebGLFilterForTests(disable = false): void {
  if (state) disposeGl(state);
  state = null;
  decided = disable;
  available = false;
}
