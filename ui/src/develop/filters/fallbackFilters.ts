// The fallback filter chain of image layers without the filter program: the canvas library's
// own filters in a fixed order, without masks. Its blur is a small filter of the library's kind
// that takes the same nine samples at the same distance as the program.
import { fabric } from 'fabric';
import type { LayerParams } from '../layerParams';
import { blurPixels } from './maskMath';
import { nineTapBlur } from './nineTap';

type FilterCtor = new (opts?: Record<string, unknown>) => fabric.IBaseFilter;
const F = fabric.Image.filters as unknown as Record<string, FilterCtor> & { BaseFilter: unknown };

// The library's filter textures sample the nearest texel: the linear sampling of the program is
// done by hand so both paths blur alike.
const NINE_TAP_FRAGMENT =
  'precision highp float;\n' +
  'uniform sampler2D uTexture;\n' +
  'uniform vec2 uSize;\n' +
  'uniform float uDistance;\n' +
  'varying vec2 vTexCoord;\n' +
  'vec4 bilinear(vec2 uv) {\n' +
  '  vec2 px = clamp(uv * uSize - 0.5, vec2(0.0), uSize - 1.0);\n' +
  '  vec2 f = fract(px);\n' +
  '  vec2 s = 1.0 / uSize;\n' +
  '  vec2 b = (floor(px) + 0.5) * s;\n' +
  '  vec4 a = texture2D(uTexture, b);\n' +
  '  vec4 c = texture2D(uTexture, b + vec2(s.x, 0.0));\n' +
  '  vec4 d = texture2D(uTexture, b + vec2(0.0, s.y));\n' +
  '  vec4 e = texture2D(uTexture, b + s);\n' +
  '  return mix(mix(a, c, f.x), mix(d, e, f.x), f.y);\n' +
  '}\n' +
  'void main() {\n' +
  '  vec4 c = vec4(0.0);\n' +
  '  for (int i = -1; i <= 1; i++)\n' +
  '    for (int j = -1; j <= 1; j++) c += bilinear(vTexCoord + vec2(float(i), float(j)) * uDistance / uSize);\n' +
  '  gl_FragColor = c / 9.0;\n' +
  '}';

let NineTap: FilterCtor | null = null;
function nineTapFilter(): FilterCtor {
  if (NineTap) return NineTap;
  NineTap = fabric.util.createClass(F.BaseFilter as unknown as Function, {
    type: 'QsNineTapBlur',
    distance: 0,
    mainParameter: 'distance',
    fragmentSource: NINE_TAP_FRAGMENT,
    applyTo2d(this: { distance: number }, options: { imageData: ImageData }) {
      const img = options.imageData;
      if (!(this.distance > 0.01)) return;
      img.data.set(nineTapBlur(img.data, img.width, img.height, this.distance));
    },
    getUniformLocations(gl: WebGLRenderingContext, program: WebGLProgram) {
      return { uSize: gl.getUniformLocation(program, 'uSize'), uDistance: gl.getUniformLocation(program, 'uDistance') };
    },
    sendUniformData(this: { distance: number; sourceW?: number; sourceH?: number }, gl: WebGLRenderingContext, u: { uSize: WebGLUniformLocation; uDistance: WebGLUniformLocation }) {
      gl.uniform2fv(u.uSize, [this.sourceW || 1, this.sourceH || 1]);
      gl.uniform1f(u.uDistance, this.distance);
    },
    applyTo(this: { distance: number; sourceW?: number; sourceH?: number; applyTo2d(o: unknown): void }, options: { webgl?: boolean; sourceWidth: number; sourceHeight: number }) {
      this.sourceW = options.sourceWidth;
      this.sourceH = options.sourceHeight;
      (F.BaseFilter as unknown as { prototype: { applyTo(o: unknown): void } }).prototype.applyTo.call(this, options);
    },
    isNeutralState(this: { distance: number }) {
      return !(this.distance > 0.01);
    },
  }) as unknown as FilterCtor;
  return NineTap;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The chain in its order, each filter only when set.
export function fallbackFilters(p: Partial<LayerParams> | null | undefined): fabric.IBaseFilter[] {
  const q = p ?? {};
  const out: fabric.IBaseFilter[] = [];
  if (num(q.brightness)) out.push(new F.Brightness({ brightness: num(q.brightness) }));
  if (num(q.contrast)) out.push(new F.Contrast({ contrast: num(q.contrast) }));
  if (num(q.saturation)) out.push(new F.Saturation({ saturation: num(q.saturation) }));
  if (num(q.blur) > 0) {
    const Blur = nineTapFilter();
    out.push(new Blur({ distance: blurPixels(q.blur) }));
  }
  if (q.grayscale) out.push(new F.Grayscale());
  if (q.sepia) out.push(new F.Sepia());
  if (q.invert) out.push(new F.Invert());
  return out;
}
