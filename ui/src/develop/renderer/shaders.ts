// The develop program. The vertex stage hands on a coordinate normalised to the whole image; the
// fragment stage applies the develop steps in their fixed order. Each step sits in its own
// #ifdef block: a program is built with only the steps whose settings are not neutral, and
// leaving a neutral step out gives the same bits (it multiplies by exactly 1 or adds exactly 0).

export const VERTEX_SOURCE = `#version 300 es
in vec2 a_position;
in vec2 a_texCoord;
out vec2 v_texCoord;
void main() {
  v_texCoord = a_texCoord;
  gl_Position = vec4(a_position, 0.0, 1.0);
}
`;

const FRAGMENT_BODY = `precision highp float;
precision highp sampler2D;
precision highp sampler3D;

in vec2 v_texCoord;
out vec4 outColor;

uniform sampler2D u_image;
uniform vec4 u_tileRect;
uniform vec2 u_imageTexel;
uniform sampler3D u_lut;
uniform bool u_lutEnabled;
uniform float u_lutIntensity;
uniform sampler2D u_curvesLUT;
uniform bool u_curvesEnabled;
uniform float u_exposure;
uniform float u_levelsInBlack;
uniform float u_levelsInGamma;
uniform float u_levelsInWhite;
uniform float u_levelsOutBlack;
uniform float u_levelsOutWhite;
uniform float u_hslH[8];
uniform float u_hslS[8];
uniform float u_hslL[8];
uniform bool u_hslEnabled[8];
uniform float u_shadowAmount;
uniform float u_shadowWidth;
uniform float u_highlightAmount;
uniform float u_highlightWidth;
uniform float u_temperature;
uniform float u_tint;
uniform float u_distortion;
uniform float u_chromaticAberration;
uniform float u_sharpen;
uniform float u_noiseReduction;
uniform float u_vignette;
uniform float u_grain;
uniform bool u_cropActive;
uniform vec4 u_cropRect;
uniform bool u_histogramPass;

const float BAND_CENTRES[8] = float[8](0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 270.0, 300.0);

vec2 toTile(vec2 q) {
  return (q - u_tileRect.xy) / max(u_tileRect.zw, vec2(0.000001));
}

vec3 rgb2hsv(vec3 c) {
  vec4 K = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
  vec4 p = mix(vec4(c.bg, K.wz), vec4(c.gb, K.xy), step(c.b, c.g));
  vec4 q = mix(vec4(p.xyw, c.r), vec4(c.r, p.yzx), step(p.x, c.r));
  float d = q.x - min(q.w, q.y);
  float e = 1.0e-10;
  return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}

vec3 hsv2rgb(vec3 c) {
  vec4 K = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
  vec3 p = abs(fract(c.xxx + K.xyz) * 6.0 - K.www);
  return c.z * mix(K.xxx, clamp(p - K.xxx, 0.0, 1.0), c.y);
}

#ifdef STEP_HSL_BANDS
// A band's shift (h, s, l, weight w) of the unmixed hue, saturation and value, mixed into
// colour by its weight.
vec3 hslBand(vec3 colour, vec3 hsv, vec4 band) {
  float w = band.w;
  vec3 shifted = vec3(fract(hsv.x + band.x * w / 360.0),
                      clamp(hsv.y + band.y * w / 100.0, 0.0, 1.0),
                      clamp(hsv.z + band.z * w / 100.0, 0.0, 1.0));
  return mix(colour, hsv2rgb(shifted), w);
}
#endif

// 0 at x = 0 rising smoothly to 1 at x = e; for e = 0, 1 wherever x >= 0.
float smoothMask(float x, float e) {
  if (e <= 0.0) return x >= 0.0 ? 1.0 : 0.0;
  float t = clamp(x / e, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

void main() {
  vec2 g = v_texCoord;
  vec2 c = 2.0 * g - 1.0;
  float r2 = dot(c, c);

#ifdef STEP_DISTORTION
  vec2 p = c * (1.0 + u_distortion * 0.0025 * r2) * 0.5 + 0.5;
#else
  vec2 p = c * 0.5 + 0.5;
#endif

  vec2 tp = toTile(p);
  vec4 centreSample = texture(u_image, tp);
#ifdef STEP_ABERRATION
  vec2 o = c * u_chromaticAberration * 0.00008;
  vec3 centre = vec3(texture(u_image, toTile(p + o)).r, centreSample.g, texture(u_image, toTile(p - o)).b);
#else
  vec3 centre = centreSample.rgb;
#endif

#ifdef STEP_DETAIL
  vec2 texel = (u_imageTexel.x > 0.0 || u_imageTexel.y > 0.0 ? u_imageTexel : 1.0 / vec2(textureSize(u_image, 0)))
             / max(u_tileRect.zw, vec2(0.000001));
  vec3 blur = (texture(u_image, tp - vec2(texel.x, 0.0)).rgb + texture(u_image, tp + vec2(texel.x, 0.0)).rgb +
               texture(u_image, tp - vec2(0.0, texel.y)).rgb + texture(u_image, tp + vec2(0.0, texel.y)).rgb) * 0.25;

  vec3 colour = mix(centre, blur, clamp(u_noiseReduction / 100.0, 0.0, 1.0));
  colour += (centre - blur) * clamp(u_sharpen / 100.0, 0.0, 1.0) * 1.5;
#else
  vec3 colour = centre;
#endif

#ifdef STEP_WHITE_BALANCE
  colour *= vec3(1.0 + u_temperature * 0.0025 + u_tint * 0.0005,
                 1.0 - u_tint * 0.0018,
                 1.0 - u_temperature * 0.0025 + u_tint * 0.0005);
#endif
  float alpha = centreSample.a;

#ifdef STEP_EXPOSURE
  colour *= exp2(u_exposure);
#endif

  float black = u_levelsInBlack / 255.0;
  float white = u_levelsInWhite / 255.0;
  vec3 t = clamp((colour - black) / max(white - black, 0.001), 0.0, 1.0);
  t = pow(t, vec3(1.0 / u_levelsInGamma));
  colour = u_levelsOutBlack / 255.0 + t * (u_levelsOutWhite - u_levelsOutBlack) / 255.0;

#ifdef STEP_CURVES
  if (u_curvesEnabled) {
    colour = vec3(texture(u_curvesLUT, vec2(colour.r, 0.5)).r,
                  texture(u_curvesLUT, vec2(colour.g, 0.5)).g,
                  texture(u_curvesLUT, vec2(colour.b, 0.5)).b);
  }
#endif

#ifdef STEP_HSL_BANDS
  vec3 hsv = rgb2hsv(colour);
  float hueDeg = hsv.x * 360.0;
  // The centres lie 30 degrees or more apart, so a hue is within 30 degrees of at most two of
  // them: every band is weighed without branching, and only the (at most two) that touch the
  // hue are mixed, in band order.
  bool any1 = false;
  bool any2 = false;
  vec4 band1 = vec4(0.0); // h, s, l, weight
  vec4 band2 = vec4(0.0);
  for (int i = 0; i < 8; i++) {
    if (((STEP_HSL_BANDS >> i) & 1) == 0) continue;
    float d = abs(hueDeg - BAND_CENTRES[i]);
    d = min(d, 360.0 - d);
    float bt = clamp(d / 30.0, 0.0, 1.0);
    float w = 1.0 - bt * bt * (3.0 - 2.0 * bt);
    bool touches = u_hslEnabled[i] && w > 0.0;
    vec4 band = vec4(u_hslH[i], u_hslS[i], u_hslL[i], w);
    bool takeSecond = touches && any1;
    bool takeFirst = touches && !any1;
    band2 = takeSecond ? band : band2;
    any2 = any2 || takeSecond;
    band1 = takeFirst ? band : band1;
    any1 = any1 || takeFirst;
  }
  if (any1) colour = hslBand(colour, hsv, band1);
  if (any2) colour = hslBand(colour, hsv, band2);
#endif

#if defined(STEP_SHADOWS) || defined(STEP_HIGHLIGHTS)
  float L = dot(colour, vec3(0.2126, 0.7152, 0.0722));
#endif
#ifdef STEP_SHADOWS
  float sm = smoothMask(1.0 - L, u_shadowWidth / 100.0);
  colour = mix(colour, colour * (1.0 + u_shadowAmount / 100.0), sm);
#endif
#ifdef STEP_HIGHLIGHTS
  float hm = smoothMask(L, u_highlightWidth / 100.0);
  colour = mix(colour, colour * (1.0 - u_highlightAmount / 100.0), hm);
#endif

#ifdef STEP_LUT
  if (u_lutEnabled && u_lutIntensity > 0.0) {
    float N = float(textureSize(u_lut, 0).x);
    vec3 coord = clamp(colour, 0.0, 1.0) * (1.0 - 1.0 / N) + 0.5 / N;
    colour = mix(colour, texture(u_lut, coord).rgb, u_lutIntensity);
  }
#endif

#ifdef STEP_VIGNETTE
  colour *= clamp(1.0 - (u_vignette / 100.0) * min(r2, 1.0) * 0.75, 0.0, 2.0);
#endif

#ifdef STEP_GRAIN
  float n = fract(sin(dot(gl_FragCoord.xy, vec2(12.9898, 78.233))) * 43758.5453) - 0.5;
  colour += n * max(u_grain, 0.0) / 100.0 * 0.0625;
#endif

  if (!u_histogramPass && u_cropActive) {
    vec2 f = gl_FragCoord.xy;
    bool inside = f.x >= u_cropRect.x && f.x <= u_cropRect.x + u_cropRect.z &&
                  f.y >= u_cropRect.y && f.y <= u_cropRect.y + u_cropRect.w;
    if (!inside) {
      float k = step(0.5, fract((floor(f.x / 8.0) + floor(f.y / 8.0)) / 2.0));
      colour = colour * 0.25 + k * 0.06;
    }
  }
  outColor = vec4(colour, alpha);
}
`;

// The steps a program is built with; a step left out must be neutral for the settings drawn.
export interface ShaderSteps {
  distortion: boolean;
  aberration: boolean;
  detail: boolean;
  whiteBalance: boolean;
  exposure: boolean;
  curves: boolean;
  hslBands: number; // bit i: band i (red ... magenta)
  shadows: boolean;
  highlights: boolean;
  lut: boolean;
  vignette: boolean;
  grain: boolean;
}

export const EVERY_STEP: ShaderSteps = {
  distortion: true,
  aberration: true,
  detail: true,
  whiteBalance: true,
  exposure: true,
  curves: true,
  hslBands: 0xff,
  shadows: true,
  highlights: true,
  lut: true,
  vignette: true,
  grain: true,
};

const FLAGS: [keyof ShaderSteps, string][] = [
  ['distortion', 'STEP_DISTORTION'],
  ['aberration', 'STEP_ABERRATION'],
  ['detail', 'STEP_DETAIL'],
  ['whiteBalance', 'STEP_WHITE_BALANCE'],
  ['exposure', 'STEP_EXPOSURE'],
  ['curves', 'STEP_CURVES'],
  ['shadows', 'STEP_SHADOWS'],
  ['highlights', 'STEP_HIGHLIGHTS'],
  ['lut', 'STEP_LUT'],
  ['vignette', 'STEP_VIGNETTE'],
  ['grain', 'STEP_GRAIN'],
];

// A short text naming the steps, used as the key of the program cache.
export function stepsKey(steps: ShaderSteps): string {
  return FLAGS.map(([k]) => (steps[k] ? '1' : '0')).join('') + (steps.hslBands & 0xff).toString(16);
}

export function fragmentSource(steps: ShaderSteps): string {
  const defines = FLAGS.filter(([k]) => steps[k]).map(([, name]) => `#define ${name}\n`);
  const bands = steps.hslBands & 0xff;
  if (bands) defines.push(`#define STEP_HSL_BANDS ${bands}\n`);
  return `#version 300 es\n${defines.join('')}${FRAGMENT_BODY}`;
}
