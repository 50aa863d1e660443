// The CPU render recipe. Compiled with -ffp-contract=off: every product and sum is rounded as
// written, so results do not depend on the CPU's fused multiply-add.
#include "export/recipe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "export/engine_entries.h"
#include "export/row_passes.h"
#include "orvelo/lut.h"

namespace orvelo {
namespace {

inline float clampf(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Round half away from zero of a value already limited to 0..65535.
inline uint16_t round_sample(float v) {
  // The cast truncates, so the rest is the fraction: 2.5 gives 2 plus 1, and 2.4 stays 2.
  const int32_t i = int32_t(v);
  return uint16_t(i + int32_t(v - float(i) >= 0.5f));
}

// Limits to 0..65535 (NaN to 0), rounds half away from zero, limits again.
inline uint16_t store_sample(float v) { return round_sample(std::min(std::max(0.0f, v), 65535.0f)); }

// The comparisons come before the cast because converting an out-of-range float to an integer is
// undefined; the negated test also sends NaN to 0.
inline int32_t clamp_index(float v, int32_t max_index) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= float(max_index)) return max_index;
  return int32_t(r);
}

struct Settings {
  float k, ca, nr, sh;
  float wb[3];
  float gain;
  float ib, iw, ob, ow, in_range, out_range, gamma_exp;
  float sw, hw, sa, ha;
  float vig, gr;
};

Settings derive(const RenderRecipe& r) {
  const DevelopRecipe& d = r.develop;
  Settings s{};
  s.k = d.distortion / 100.0f * 0.25f;
  s.ca = d.chromatic_aberration / 100.0f * 0.008f;
  s.nr = std::max(d.noise_reduction, 0.0f) / 100.0f;
  s.sh = std::max(d.sharpen, 0.0f) / 100.0f;
  // Temperature moves red and blue in opposite directions, tint moves green against both:
  // temperature 100 with tint 0 gives 1.25, 1 and 0.75.
  const float tw = d.temperature / 100.0f * 0.25f;
  const float tt = d.tint / 100.0f;
  s.wb[0] = 1.0f + tw + 0.05f * tt;
  s.wb[1] = 1.0f - 0.18f * tt;
  s.wb[2] = 1.0f - tw + 0.05f * tt;
  s.gain = std::pow(2.0f, r.exposure_ev);
  s.ib = clampf(r.levels.in_black, 0.0f, 255.0f) / 255.0f;
  s.iw = clampf(r.levels.in_white, 0.0f, 255.0f) / 255.0f;
  s.ob = clampf(r.levels.out_black, 0.0f, 255.0f) / 255.0f;
  s.ow = clampf(r.levels.out_white, 0.0f, 255.0f) / 255.0f;
  // The floor keeps the division in exposure_levels() finite when white is at or below black; the
  // levels then act as a steep step just above black.
  s.in_range = std::max(s.iw - s.ib, 0.001f);
  s.out_range = s.ow - s.ob;
  s.gamma_exp = 1.0f / clampf(r.levels.in_gamma, 0.1f, 3.0f);
  const ShadowHighlightRecipe& shl = r.shadow_highlight;
  s.sw = clampf(shl.shadow_width / 100.0f, 0.0f, 1.0f);
  s.hw = clampf(shl.highlight_width / 100.0f, 0.0f, 1.0f);
  s.sa = clampf(shl.shadow_amount / 100.0f, -1.0f, 1.0f);
  s.ha = clampf(shl.highlight_amount / 100.0f, -1.0f, 1.0f);
  s.vig = d.vignette / 100.0f;
  s.gr = std::max(d.grain, 0.0f) / 100.0f;
  return s;
}

// ---- detail pass: lens distortion, chromatic aberration, noise reduction, sharpening ----------

// The source pixel of channel `c` for position (px, py), nearest neighbour.
struct Taps {
  const uint16_t* src;
  int32_t w, h;
  float fw, fh, ca;

  float at(int c, float px, float py) const {
    // Red is scaled about the image centre by 1 + ca, blue by 1 - ca, green not at all. With ca
    // 0.008 and a width of 1000, red at px 900 is read 3.2 pixels further out.
    const float f = c == 0 ? ca : (c == 1 ? 0.0f : -ca);
    const int32_t ix = clamp_index((px - fw * 0.5f) * f + px, w - 1);
    const int32_t iy = clamp_index((py - fh * 0.5f) * f + py, h - 1);
    return float(src[(size_t(iy) * size_t(w) + size_t(ix)) * 3 + size_t(c)]);
  }
};

// Sharpening adds the difference from the blur, noise reduction mixes towards the blur, and both
// use the same 3 x 3 mean. Centre 1000, blur 900, sh 1 and nr 0.5 give 150 + 950 = 1100.
inline float detail_value(float centre, float blur, const Settings& s) {
  float v = (centre - blur) * s.sh * 1.5f + (s.nr * blur + (1.0f - s.nr) * centre);
  v = std::max(v, 0.0f);
  return std::min(v, 65535.0f);
}

void detail_row_general(const Taps& t, uint16_t* out, uint32_t y, const Settings& s) {
  const float ny = (float(y) + 0.5f) / t.fh * 2.0f - 1.0f;
  for (int32_t x = 0; x < t.w; ++x) {
    const float nx = (float(x) + 0.5f) / t.fw * 2.0f - 1.0f;
    // The position is scaled by 1 + k times the squared distance from the centre. For x 99 of a
    // width of 100, ny 0 and k 0.25, nx is 0.99, m about 1.245 and sx about 111.1, which the tap
    // clamps to column 99.
    const float m = (nx * nx + ny * ny) * s.k + 1.0f;
    const float sx = (nx * m * 0.5f + 0.5f) * t.fw - 0.5f;
    const float sy = (ny * m * 0.5f + 0.5f) * t.fh - 0.5f;
    for (int c = 0; c < 3; ++c) {
      const float centre = t.at(c, sx, sy);
      float blur = 0.0f;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) blur += t.at(c, sx + float(dx), sy + float(dy)) / 9.0f;
      out[size_t(x) * 3 + size_t(c)] = store_sample(detail_value(centre, blur, s));
    }
  }
}

// Without distortion and aberration every tap lands on a whole pixel: the source position differs
// from (x, y) by far less than half a pixel, so the taps are the 3 x 3 block around (x, y), clamped
// at the borders. Same terms, summed in the same order as the general row.
// `q0`, `q1`, `q2`: the rows above, at and below y, each sample / 9, with one clamped pixel on each
// side; `mid`: the original samples of row y.
__attribute__((always_inline)) inline void detail_row_block_body(const float* q0, const float* q1, const float* q2,
                                                                  const uint16_t* mid, uint16_t* out, size_t n,
                                                                  const Settings& s) {
  // i counts samples, not pixels, so 3 back or ahead is the same channel of the neighbouring
  // pixel. The nine additions keep this order because float sums change with grouping, and the
  // result must match the general row.
  for (size_t i = 0; i < n; ++i) {
    float blur = 0.0f;
    blur += q0[i - 3];
    blur += q0[i];
    blur += q0[i + 3];
    blur += q1[i - 3];
    blur += q1[i];
    blur += q1[i + 3];
    blur += q2[i - 3];
    blur += q2[i];
    blur += q2[i + 3];
    out[i] = store_sample(detail_value(float(mid[i]), blur, s));
  }
}

// Writes n + 6 floats: the row shifted by 3, with the first and last pixel repeated outside it.
// For two pixels (n 6) the samples fill 3 to 8, 0 to 2 copy 3 to 5, and 9 to 11 copy 6 to 8.
__attribute__((always_inline)) inline void ninths_body(const uint16_t* row, size_t n, float* q) {
  for (size_t i = 0; i < n; ++i) q[i + 3] = float(row[i]) / 9.0f;
  for (int c = 0; c < 3; ++c) {
    q[c] = q[3 + c];
    q[n + 3 + c] = q[n + c];
  }
}

// The same loops compiled for AVX2 where the processor has it: wider lanes, the same operations
// in the same order (no fused multiply-add), so the same samples.
__attribute__((target("avx2"))) void detail_row_block_avx2(const float* q0, const float* q1, const float* q2,
                                                           const uint16_t* mid, uint16_t* out, size_t n,
                                                           const Settings& s) {
  // Forced inlining places the body inside this function, so it is compiled for this function's
  // target; as a separate call it would keep the baseline instructions.
  detail_row_block_body(q0, q1, q2, mid, out, n, s);
}
__attribute__((target("avx2"))) void ninths_avx2(const uint16_t* row, size_t n, float* q) { ninths_body(row, n, q); }

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

void detail_row_block(const float* q0, const float* q1, const float* q2, const uint16_t* mid, uint16_t* out, size_t n,
                      const Settings& s) {
  if (kHasAvx2) return detail_row_block_avx2(q0, q1, q2, mid, out, n, s);
  detail_row_block_body(q0, q1, q2, mid, out, n, s);
}

void ninths(const uint16_t* row, size_t n, float* q) {
  if (kHasAvx2) return ninths_avx2(row, n, q);
  ninths_body(row, n, q);
}

constexpr uint32_t kDetailBand = 32;

// One band of the block form, in place: rows y0..y1 of `px`, with the original rows just above
// and below the band (clamped at the image's edges) in `edge_above` and `edge_below`.
void detail_band(std::span<uint16_t> px, size_t n, uint32_t y0, uint32_t y1, const uint16_t* edge_above,
                 const uint16_t* edge_below, const Settings& s, std::vector<float>& q, std::vector<uint16_t>& mid) {
  // Three padded rows of n + 6 floats; the row pointers start 3 in, so that index -3 reaches the
  // left padding.
  q.resize(3 * (n + 6));
  mid.resize(n);
  float* qa = q.data() + 3;
  float* qb = qa + (n + 6);
  float* qc = qb + (n + 6);
  ninths(edge_above, n, qa - 3);
  ninths(px.data() + size_t(y0) * n, n, qb - 3);
  for (uint32_t y = y0; y < y1; ++y) {
    uint16_t* row = px.data() + size_t(y) * n;
    // The row is overwritten in place, so its original samples are set aside first.
    std::copy_n(row, n, mid.data());
    // Inside the band the next row is still unwritten. The row after the band's last belongs to
    // another band, which may already have rewritten it, so the saved copy is used.
    ninths(y + 1 < y1 ? row + n : edge_below, n, qc - 3);
    detail_row_block(qa, qb, qc, mid.data(), row, n, s);
    // Rotates the window down a row: qa takes the old qb, qb the old qc, and qc gets the old qa
    // buffer, which the next turn overwrites.
    std::swap(qa, qb);
    std::swap(qb, qc);
  }
}

// The rows just outside band b, by row index.
uint32_t band_row_above(uint32_t b) { return b == 0 ? 0 : b * kDetailBand - 1; }
// For a height of 70, band 0 has row 32 below it, band 1 has rows 31 and 64 around it, and band 2
// has row 63 above and its own last row 69 below.
uint32_t band_row_below(uint32_t b, uint32_t h) { return std::min((b + 1) * kDetailBand, h - 1); }

// The block form works in place on bands of rows, keeping the original rows it still needs: the
// band's own rows in a rolling window, the rows just outside it copied before any band starts.
void detail_pass_block(std::span<uint16_t> px, uint32_t w, uint32_t h, const Settings& s) {
  const size_t n = size_t(w) * 3;
  const uint32_t bands = (h + kDetailBand - 1) / kDetailBand;
  // Two saved rows per band, above then below, so the pair of band b starts at b * 2 * n.
  std::vector<uint16_t> edges(size_t(bands) * 2 * n);
  for (uint32_t b = 0; b < bands; ++b) {
    std::copy_n(px.data() + size_t(band_row_above(b)) * n, n, edges.data() + size_t(b) * 2 * n);
    std::copy_n(px.data() + size_t(band_row_below(b, h)) * n, n, edges.data() + size_t(b) * 2 * n + n);
  }
  for_each_row_range(bands, [&](uint32_t b0, uint32_t b1) {
    std::vector<float> q;
    std::vector<uint16_t> mid;
    for (uint32_t b = b0; b < b1; ++b) {
      const uint16_t* edge_above = edges.data() + size_t(b) * 2 * n;
      detail_band(px, n, b * kDetailBand, std::min(h, (b + 1) * kDetailBand), edge_above, edge_above + n, s, q, mid);
    }
  });
}

void detail_pass(std::span<uint16_t> px, uint32_t w, uint32_t h, const Settings& s) {
  if (s.k == 0.0f && s.ca == 0.0f) return detail_pass_block(px, w, h, s);
  // Distorted taps can land on rows far from y, so a rolling window is not enough and the whole
  // original image is kept for reading.
  const std::vector<uint16_t> src(px.begin(), px.end());
  const Taps taps{src.data(), int32_t(w), int32_t(h), float(w), float(h), s.ca};
  const size_t n = size_t(w) * 3;
  for_each_row_range(h, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) detail_row_general(taps, px.data() + size_t(y) * n, y, s);
  });
}

// ---- tone pass ------------------------------------------------------------------------------

constexpr float kHueEpsilon = 1.1920929e-7f;
constexpr float kBandCentres[8] = {0.0f, 30.0f, 60.0f, 120.0f, 180.0f, 240.0f, 270.0f, 300.0f};

// Rises from 0 at x 0 to 1 at x = e, flat at both ends: e 0.5 and x 0.25 give 0.5. A zero e would
// divide by zero, so it becomes a hard step.
inline float smooth_step(float e, float x) {
  if (e <= 0.0f) return x >= e ? 1.0f : 0.0f;
  const float t = clampf(x / e, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

struct Tone {
  Settings s;
  const uint8_t* curves = nullptr;  // 768 bytes or null
  std::array<HslChannelRecipe, 8> bands{};
  size_t band_count = 0;

  // The clamp keeps the base of the power in 0..1. With gain 2, full-range levels and in_gamma 2,
  // 0.25 becomes 0.5 and then about 0.707.
  float exposure_levels(float c) const {
    const float t = clampf((c * s.gain - s.ib) / s.in_range, 0.0f, 1.0f);
    return std::pow(t, s.gamma_exp) * s.out_range + s.ob;
  }

  float curve(int ch, float c) const {
    const uint8_t* T = curves + 256 * ch;
    const float d = clampf(c, 0.0f, 1.0f) * 255.0f;
    const int i = int(std::floor(d));
    // Linear between neighbouring entries: 0.5 gives d 127.5, halfway between entries 127 and 128.
    // At 1.0 the next index would be 256, outside this channel's table, hence the limit.
    const int j = std::min(i + 1, 255);
    return (float(T[i]) + (float(T[j]) - float(T[i])) * (d - float(i))) / 255.0f;
  }

  // Hue, saturation and value come from the incoming colour and stay fixed while the bands run;
  // each band blends its own shifted version of that colour into the running result, so band order
  // matters where two overlap.
  void hsl(float c[3]) const {
    const float R = c[0], G = c[1], B = c[2];
    const float V = std::max(R, std::max(G, B));
    const float C = V - std::min(R, std::min(G, B));
    float H = 0.0f;
    if (C > kHueEpsilon) {
      if (R == V) {
        float m = std::fmod((G - B) / C, 6.0f);
        if (m < 0.0f) m += 6.0f;
        H = m / 6.0f;
      } else if (G == V) {
        H = ((B - R) / C + 2.0f) / 6.0f;
      } else {
        H = ((R - G) / C + 4.0f) / 6.0f;
      }
    }
    const float Sat = V <= kHueEpsilon ? 0.0f : C / V;
    for (size_t b = 0; b < band_count; ++b) {
      const HslChannelRecipe& e = bands[b];
      if (e.h == 0.0f && e.s == 0.0f && e.l == 0.0f) continue;
      float d = std::fabs(H * 360.0f - kBandCentres[b]);
      // Hue is a circle: 350 degrees lies 10 from centre 0, not 350.
      d = std::min(d, 360.0f - d);
      const float t = clampf(d / 30.0f, 0.0f, 1.0f);
      // The weight falls smoothly from 1 at the centre to 0 at 30 degrees; 10 degrees away it is
      // about 0.74. A hue of 90 is 30 from both 60 and 120, so neither changes it.
      const float w = 1.0f - t * t * (3.0f - 2.0f * t);
      if (w <= 0.0f) continue;
      float h2 = std::fmod(e.h / 360.0f * w + H, 1.0f);
      if (h2 < 0.0f) h2 += 1.0f;
      const float s2 = clampf(e.s / 100.0f * w + Sat, 0.0f, 1.0f);
      const float v2 = clampf(e.l / 100.0f * w + V, 0.0f, 1.0f);
      float band[3];
      hsv_to_rgb(h2, s2, v2, band);
      // The weight acts twice, once on the size of the shift and again in this blend, so a band's
      // effect fades faster than w itself.
      for (int k = 0; k < 3; ++k) c[k] = c[k] + (band[k] - c[k]) * w;
    }
  }

  static void hsv_to_rgb(float h, float sat, float v, float out[3]) {
    const float hs = 6.0f * h;
    const float sector = std::floor(hs);
    const float f = hs - sector;
    const float p = v * (1.0f - sat);
    const float q = v * (1.0f - f * sat);
    const float u = v * (1.0f - (1.0f - f) * sat);
    // Hue 0.25 at full saturation and value is sector 1 with f 0.5, giving 0.5, 1, 0. A hue that
    // rounded up to 1.0 makes sector 6, which the remainder returns to 0.
    switch (int(sector) % 6) {
      case 0: out[0] = v, out[1] = u, out[2] = p; break;
      case 1: out[0] = q, out[1] = v, out[2] = p; break;
      case 2: out[0] = p, out[1] = v, out[2] = u; break;
      case 3: out[0] = p, out[1] = q, out[2] = v; break;
      case 4: out[0] = u, out[1] = p, out[2] = v; break;
      default: out[0] = v, out[1] = p, out[2] = q; break;
    }
  }

  void shadows_highlights(float c[3]) const {
    // Taken once before the loop, so all three channels get the same factor and keep their ratios
    // until the clamp.
    const float L = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    // Full strength once 1 - L reaches the width: at width 0.5 and amount 0.4, a pixel of L 0.2 is
    // multiplied by 1.4. Highlights mirror this with L, and a positive amount there darkens.
    const float ws = smooth_step(s.sw, 1.0f - L);
    const float wh = smooth_step(s.hw, L);
    for (int k = 0; k < 3; ++k) c[k] = clampf(c[k] * (1.0f + ws * s.sa) * (1.0f - wh * s.ha), 0.0f, 1.0f);
  }

  // Entries that are all zero do not count, so a recipe listing untouched bands can still take the
  // table path.
  bool has_bands() const {
    for (size_t b = 0; b < band_count; ++b)
      if (bands[b].h != 0.0f || bands[b].s != 0.0f || bands[b].l != 0.0f) return true;
    return false;
  }

  // Without HSL bands and with both amounts 0 every channel is a function of its own sample.
  bool separable() const { return !has_bands() && s.sa == 0.0f && s.ha == 0.0f; }

  uint16_t channel(int ch, uint16_t sample) const {
    const float c = clampf(channel_tone(ch, sample), 0.0f, 1.0f);
    return store_sample(c * 65535.0f);
  }

  // White balance, exposure, levels and curves of one channel: a function of its own sample.
  float channel_tone(int ch, uint16_t sample) const {
    float c = float(sample) / 65535.0f * s.wb[ch];
    c = exposure_levels(c);
    if (curves) c = curve(ch, c);
    return c;
  }

  // `per_channel`: channel_tone of every sample value, 65536 per channel.
  void pixel(uint16_t* p, const float* per_channel) const {
    float c[3];
    for (int k = 0; k < 3; ++k) c[k] = per_channel[size_t(k) * 65536 + p[k]];
    hsl(c);
    shadows_highlights(c);
    for (int k = 0; k < 3; ++k) p[k] = store_sample(c[k] * 65535.0f);
  }
};

void tone_pass(std::span<uint16_t> px, const Tone& tone) {
  if (tone.separable()) {
    // The per-sample function tabulated once per channel; skipped when it changes nothing.
    std::vector<uint16_t> table(3 * 65536);
    bool identity = true;
    for (int ch = 0; ch < 3; ++ch)
      for (uint32_t v = 0; v < 65536; ++v) {
        const uint16_t o = tone.channel(ch, uint16_t(v));
        table[size_t(ch) * 65536 + v] = o;
        identity &= o == v;
      }
    if (identity) return;
    const uint16_t* t = table.data();
    for (size_t i = 0; i + 2 < px.size(); i += 3) {
      px[i] = t[px[i]];
      px[i + 1] = t[65536 + px[i + 1]];
      px[i + 2] = t[131072 + px[i + 2]];
    }
    return;
  }
  // The per-channel steps tabulated once (same values as computing them per pixel).
  std::vector<float> per_channel(3 * 65536);
  for (int ch = 0; ch < 3; ++ch)
    for (uint32_t v = 0; v < 65536; ++v) per_channel[size_t(ch) * 65536 + v] = tone.channel_tone(ch, uint16_t(v));
  for (size_t i = 0; i + 2 < px.size(); i += 3) tone.pixel(&px[i], per_channel.data());
}

// ---- finishing pass: vignette and grain -----------------------------------------------------

void finishing_pass(std::span<uint16_t> px, uint32_t w, uint32_t h, const Settings& s) {
  const float fw = float(w), fh = float(h);
  for_each_row_range(h, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      uint16_t* row = px.data() + size_t(y) * w * 3;
      const float v = (float(y) + 0.5f) / fh;
      const float dv = 2.0f * v - 1.0f;
      for (uint32_t x = 0; x < w; ++x) {
        const float u = (float(x) + 0.5f) / fw;
        const float du = 2.0f * u - 1.0f;
        const float r2 = dv * dv + du * du;
        // Full vignette is reached at distance 1 from the centre, and the corners get no more: vig
        // 1 gives a factor of 0.25 there. A negative vig brightens the border instead.
        const float factor = clampf(1.0f - std::min(r2, 1.0f) * s.vig * 0.75f, 0.0f, 2.0f);
        // The noise comes from the pixel position alone, so it repeats from render to render
        // however the rows are split among threads. At x 0, y 0 and gr 1 the hash is 491 and g
        // about -82.
        const uint32_t hash = (((x * 949u) ^ (y * 61u)) & 1023u) ^ 491u;
        const float n = float(hash) / 1023.0f - 0.5f;
        const float g = s.gr * n * 4096.0f;
        // One grain value goes to all three channels, and it is added after the vignette factor,
        // so darkened corners keep its full strength.
        for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + size_t(c)] = store_sample(float(row[size_t(x) * 3 + size_t(c)]) * factor + g);
      }
    }
  });
}

bool detail_pass_runs(const DevelopRecipe& d, uint32_t width, uint32_t height) {
  return width > 1 && height > 1 &&
         (d.distortion != 0.0f || d.chromatic_aberration != 0.0f || d.sharpen != 0.0f || d.noise_reduction != 0.0f);
}

Expected<bool> develop(std::span<uint16_t> pixels, uint32_t width, uint32_t height, const RenderRecipe& recipe,
                       bool detail_done) {
  auto valid = validate_render_recipe(recipe);
  if (!valid) return valid;
  // Widened to 64 bits first: 40000 x 40000 x 3 is 4.8 billion and would wrap in 32 bits.
  if (uint64_t(width) * height * 3 != pixels.size())
    return fail("render recipe: pixel buffer is " + std::to_string(pixels.size()) + " samples, expected " +
                std::to_string(uint64_t(width) * height * 3) + " for " + std::to_string(width) + "x" +
                std::to_string(height));
  if (pixels.empty()) return true;
  const Settings s = derive(recipe);
  const DevelopRecipe& d = recipe.develop;

  // Detail comes before tone so that it works on the source samples, which is also what lets
  // BandedDetailPass run it while rows are still arriving.
  if (!detail_done && detail_pass_runs(d, width, height)) detail_pass(pixels, width, height, s);

  Tone tone;
  tone.s = s;
  tone.curves = recipe.curves_lut.size() == 768 ? recipe.curves_lut.data() : nullptr;
  tone.band_count = std::min(recipe.hsl.size(), kMaxHslChannels);
  for (size_t b = 0; b < tone.band_count; ++b) tone.bands[b] = recipe.hsl[b];
  tone_pass(pixels, tone);

  if (recipe.lut_size >= 2 && recipe.lut_strength > 0.0f)
    engine::apply_lut_rgb16(pixels, recipe.lut_rgba8, recipe.lut_size, std::min(recipe.lut_strength, 1.0f));

  if (s.vig != 0.0f || s.gr > 0.0f) finishing_pass(pixels, width, height, s);
  return true;
}

}  // namespace

Expected<bool> apply_render_recipe(std::span<uint16_t> pixels, uint32_t width, uint32_t height,
                                   const RenderRecipe& recipe) {
  return develop(pixels, width, height, recipe, false);
}

// For pixels on which the detail pass has already run, as when BandedDetailPass::finish() returned
// true; apply_render_recipe() would apply it a second time.
Expected<bool> apply_render_recipe_after_detail(std::span<uint16_t> pixels, uint32_t width, uint32_t height,
                                                const RenderRecipe& recipe) {
  return develop(pixels, width, height, recipe, true);
}


struct BandedDetailSettings {
  Settings s;
};

BandedDetailPass::BandedDetailPass(std::span<uint16_t> pixels, uint32_t width, uint32_t height,
                                   const RenderRecipe& recipe)
    : px_(pixels), w_(width), h_(height) {
  // Each early return leaves settings_ null, so rows_arrived() does nothing and finish() answers
  // false.
  if (!validate_render_recipe(recipe) || uint64_t(width) * height * 3 != pixels.size()) return;
  if (!detail_pass_runs(recipe.develop, width, height)) return;
  settings_ = std::make_unique<BandedDetailSettings>(BandedDetailSettings{derive(recipe)});
  // Distortion or aberration may read far-off rows that have not arrived yet, so only the block
  // form is done in bands.
  if (settings_->s.k != 0.0f || settings_->s.ca != 0.0f) {
    settings_.reset();
    return;
  }
  bands_ = (height + kDetailBand - 1) / kDetailBand;
  edges_.resize(size_t(bands_) * 2 * size_t(width) * 3);
}

// The tasks use this object's members, so it must not go before they end.
BandedDetailPass::~BandedDetailPass() { stop(); }

void BandedDetailPass::stop() noexcept {
  try {
    tasks_.wait();
  } catch (...) {
    // Kept rather than thrown, as the destructor also comes through here; finish() rethrows it.
    if (!failure_) failure_ = std::current_exception();
  }
}

// end_row is one past the last row present, counted from the top. With a height of 70, 33 rows
// start band 0, 64 rows start nothing more because band 1 still needs row 64, and 70 rows start
// bands 1 and 2.
void BandedDetailPass::rows_arrived(uint32_t end_row) {
  if (!settings_ || end_row <= arrived_) return;
  const size_t n = size_t(w_) * 3;
  // The rows just outside each band are kept as they arrived, before a band next to them runs.
  for (uint32_t b = arrived_ >= kDetailBand ? arrived_ / kDetailBand - 1 : 0; b < bands_ && band_row_above(b) < end_row;
       ++b) {
    // The search begins one band early because that band's lower neighbour may be the first new
    // row: with arrived_ at 64 it begins at band 1, whose row below is 64. Comparing with arrived_
    // copies each edge row once, before a band can rewrite it.
    const uint32_t above = band_row_above(b), below = band_row_below(b, h_);
    if (above >= arrived_) std::copy_n(px_.data() + size_t(above) * n, n, edges_.data() + size_t(b) * 2 * n);
    if (below >= arrived_ && below < end_row)
      std::copy_n(px_.data() + size_t(below) * n, n, edges_.data() + size_t(b) * 2 * n + n);
  }
  arrived_ = end_row;
  // A band runs once its rows and the row below it are all there.
  for (; launched_ < bands_ && band_row_below(launched_, h_) < end_row; ++launched_) {
    const uint32_t b = launched_;
    tasks_.run([this, b, n] {
      std::vector<float> q;
      std::vector<uint16_t> mid;
      const uint16_t* edge_above = edges_.data() + size_t(b) * 2 * n;
      detail_band(px_, n, b * kDetailBand, std::min(h_, (b + 1) * kDetailBand), edge_above, edge_above + n,
                  settings_->s, q, mid);
    });
  }
}

bool BandedDetailPass::finish() {
  stop();
  if (failure_) std::rethrow_exception(failure_);
  // True only if the pass was active and every band was started; stop() has already waited for
  // them to end.
  return settings_ && launched_ == bands_;
}

}  // namespace orvelo
