/*
 * Scales an RGB image with a Lanczos3 filter and blends a text or logo watermark onto it, working
 * on 8-bit levels. resize_and_watermark checks options, logo, buffer and target size first; it
 * then resamples into a byte buffer, or stays in the 16-bit buffer when the size does not change.
 * Levels go back to 16 bits by x 257, so 255 becomes 65535. resize_impl scales both the image and
 * a watermark that is too wide: a horizontal pass into float rows, then a weighted sum of those
 * rows. The kernels are built before the bands start and are only read afterwards.
 */
#include "export/resize.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "scope/path_guard.h"
#include "core/file_io.h"
#include "export/decode.h"
#include "export/font8x8.h"
#include "export/job_checks.h"
#include "export/row_passes.h"
#include "orvelo/pixels.h"

namespace orvelo {
namespace {

// ---- Lanczos3 -------------------------------------------------------------------------------

double sinc(double x) {
  // The limit at zero, where the formula below would divide 0 by 0.
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

// The value is 1 at distance 0 and practically 0 at the other whole distances, so samples that
// fall on a pixel centre keep its level. From distance 3 on it is cut to 0.
double lanczos3(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For every output index, the first input index and its normalised weights.
struct Kernel {
  // One entry per output index: the first input index and the number of inputs used.
  std::vector<uint32_t> start, count;
  // Where the weights of an output index begin in `weights`. They lie one after another, as the
  // counts differ near the edges.
  std::vector<size_t> offset;
  std::vector<float> weights;
  std::vector<float> weights4;  // each weight four times, for one load per tap
};

// Both sizes must be at least 1.
Kernel make_kernel(uint32_t in, uint32_t out) {
  Kernel k;
  const double ratio = double(in) / double(out);
  // When shrinking, the filter is stretched by the ratio so that no input pixel is skipped. 4000
  // to 1000 gives ratio 4, support 12 and 24 weights away from the edges. When enlarging, the
  // scale stays 1 and the support 3.
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  k.start.resize(out);
  k.count.resize(out);
  k.offset.resize(out);
  std::vector<double> w;
  for (uint32_t i = 0; i < out; ++i) {
    // Pixel centres lie at half positions. At ratio 4 output 0 has its centre at 2.0, between the
    // input pixels 1 and 2, and uses inputs 0 to 13, as those left of the image are cut off.
    const double centre = (double(i) + 0.5) * ratio;
    const int64_t left = std::max<int64_t>(0, int64_t(std::floor(centre - support)));
    const int64_t right = std::min<int64_t>(in, int64_t(std::ceil(centre + support)));
    w.clear();
    double sum = 0.0;
    for (int64_t j = left; j < right; ++j) {
      const double v = lanczos3((double(j) + 0.5 - centre) / scale);
      w.push_back(v);
      sum += v;
    }
    k.start[i] = uint32_t(left);
    k.count[i] = uint32_t(right - left);
    k.offset[i] = k.weights.size();
    // Dividing by the sum makes the weights add up to 1, so an even area keeps its level, also at
    // the edges where part of the filter is cut off.
    for (double v : w) k.weights.push_back(float(sum != 0.0 ? v / sum : 0.0));
  }
  k.weights4.resize(k.weights.size() * 4);
  for (size_t i = 0; i < k.weights.size(); ++i) std::fill_n(k.weights4.begin() + ptrdiff_t(i * 4), 4, k.weights[i]);
  return k;
}

// The filter has negative weights, so sums can fall below 0 or exceed 255 next to hard edges; the
// limits keep the cast in range.
inline uint8_t to_u8(float v) {
  const float r = std::round(v);
  return uint8_t(r <= 0.0f ? 0.0f : (r >= 255.0f ? 255.0f : r));
}

// to_u8 of n values at once: limited to 0..255 first (the same, as both ends are whole), then
// rounded half away from zero from the truncation.
void to_u8_row(const float* v, size_t n, uint8_t* o) {
  size_t i = 0;
  const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128i one = _mm_set1_epi32(1);
  // x is not negative here, so truncation rounds down, and a remainder of 0.5 or more adds one:
  // 2.5 gives 3. Adding 0.5 before truncating would differ, as 0.49999997 + 0.5 is already 1 in
  // float.
  auto round4 = [&](const float* p) {
    const __m128 x = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(p), lo), hi);
    const __m128i t = _mm_cvttps_epi32(x);
    const __m128 up = _mm_cmpge_ps(_mm_sub_ps(x, _mm_cvtepi32_ps(t)), half);
    return _mm_add_epi32(t, _mm_and_si128(_mm_castps_si128(up), one));
  };
  for (; i + 16 <= n; i += 16) {
    // Both packing steps saturate, which changes nothing because the values are within 0..255.
    const __m128i a = _mm_packs_epi32(round4(v + i), round4(v + i + 4));
    const __m128i b = _mm_packs_epi32(round4(v + i + 8), round4(v + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packus_epi16(a, b));
  }
  for (; i < n; ++i) o[i] = to_u8(v[i]);
}

// 8-bit level of a working-image sample: bytes as they are, 16-bit samples truncated (/ 257).
inline float level(uint8_t v) { return float(v); }
// 65535 gives 255, 514 gives 2 and 256 gives 0.
inline float level(uint16_t v) { return float(v / 257u); }

// `line` holds w x C levels and one more slot, so a pixel's four lanes can be loaded at once.
template <uint32_t C, class T>
void horizontal_row(const T* src, uint32_t w, const Kernel& kx, uint32_t out_w, bool premultiplied, float* line,
                    float* dst) {
  // Converted once per row, since several output pixels read the same input sample.
  for (size_t i = 0, n = size_t(w) * C; i < n; ++i) line[i] = level(src[i]);
  if constexpr (C == 3) {
    // One lane per channel (the fourth is the next pixel's red, dropped): the same products,
    // summed in the same order as the per-channel loop below.
    // Four output pixels at a time, so their sums do not wait on each other.
    line[size_t(w) * C] = 0.0f;
    // Adds one weighted input pixel. For the last pixel the load reaches line[w x 3], the extra
    // slot, which must therefore exist and be set.
    auto tap = [&](__m128 acc, uint32_t x, uint32_t t) {
      const float* p = line + (size_t(kx.start[x]) + t) * C;
      return _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(p), _mm_loadu_ps(kx.weights4.data() + (kx.offset[x] + t) * 4)));
    };
    // Writes three floats and not four, as a fourth would run past the row at its last pixel.
    auto store = [&](__m128 acc, uint32_t x) {
      alignas(16) float lanes[4];
      _mm_store_ps(lanes, acc);
      dst[size_t(x) * C] = lanes[0];
      dst[size_t(x) * C + 1] = lanes[1];
      dst[size_t(x) * C + 2] = lanes[2];
    };
    uint32_t x = 0;
    for (; x + 4 <= out_w; x += 4) {
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      // The counts differ near the edges. At 4000 to 1000 the first four outputs have 14, 18, 22
      // and 24 weights: 14 steps run together, then each sum finishes its own rest.
      const uint32_t common = std::min(std::min(kx.count[x], kx.count[x + 1]), std::min(kx.count[x + 2], kx.count[x + 3]));
      for (uint32_t t = 0; t < common; ++t) {
        a0 = tap(a0, x, t);
        a1 = tap(a1, x + 1, t);
        a2 = tap(a2, x + 2, t);
        a3 = tap(a3, x + 3, t);
      }
      for (uint32_t t = common; t < kx.count[x]; ++t) a0 = tap(a0, x, t);
      for (uint32_t t = common; t < kx.count[x + 1]; ++t) a1 = tap(a1, x + 1, t);
      for (uint32_t t = common; t < kx.count[x + 2]; ++t) a2 = tap(a2, x + 2, t);
      for (uint32_t t = common; t < kx.count[x + 3]; ++t) a3 = tap(a3, x + 3, t);
      store(a0, x);
      store(a1, x + 1);
      store(a2, x + 2);
      store(a3, x + 3);
    }
    // The last one to three pixels when out_w is no multiple of 4.
    for (; x < out_w; ++x) {
      __m128 a = _mm_setzero_ps();
      for (uint32_t t = 0; t < kx.count[x]; ++t) a = tap(a, x, t);
      store(a, x);
    }
    return;
  }
  for (uint32_t x = 0; x < out_w; ++x) {
    float acc[C] = {};
    const float* wt = kx.weights.data() + kx.offset[x];
    const float* p = line + size_t(kx.start[x]) * C;
    for (uint32_t t = 0; t < kx.count[x]; ++t, p += C) {
      if constexpr (C == 4) {
        // Colours are weighted by their alpha too, so the colour of transparent pixels does not
        // bleed into the edges of the mark. resize_impl divides by the summed alpha at the end.
        if (premultiplied) {
          const float a = p[3] * wt[t];
          acc[0] += p[0] * a;
          acc[1] += p[1] * a;
          acc[2] += p[2] * a;
          acc[3] += a;
          continue;
        }
      }
      for (uint32_t c = 0; c < C; ++c) acc[c] += p[c] * wt[t];
    }
    // Stored without rounding or limits; that happens once, after the vertical pass.
    for (uint32_t c = 0; c < C; ++c) dst[size_t(x) * C + c] = acc[c];
  }
}

template <uint32_t C, class T>
std::vector<uint8_t> resize_impl(const T* src, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, bool premultiplied) {
  const Kernel kx = make_kernel(w, ow);
  const Kernel ky = make_kernel(h, oh);
  std::vector<uint8_t> out(size_t(ow) * oh * C);
  const size_t row_len = size_t(ow) * C;
  constexpr uint32_t kBand = 16;
  // Rounded up: 100 output rows make 7 bands, the last with 4 rows.
  const uint32_t bands = (oh + kBand - 1) / kBand;
  // Ranges can run at the same time: each writes its own rows of out and has its own buffers,
  // while source and kernels are only read.
  for_each_row_range(bands, [&](uint32_t b0, uint32_t b1) {
    std::vector<float> rows, acc(row_len), line(size_t(w) * C + 1);
    // Input rows [done_first, done_last) already resampled horizontally, at the front of `rows`.
    uint32_t done_first = 0, done_last = 0;
    for (uint32_t b = b0; b < b1; ++b) {
      const uint32_t y0 = b * kBand, y1 = std::min(oh, y0 + kBand);
      // The kernel's start does not fall as y grows, so the first output row of the band has the
      // lowest input row.
      const uint32_t first = ky.start[y0];
      uint32_t last = first;
      for (uint32_t y = y0; y < y1; ++y) last = std::max(last, ky.start[y] + ky.count[y]);
      // Input rows of this band, resampled horizontally once each; rows the band before also
      // used are moved, not resampled again.
      uint32_t kept_last = first;
      // Holds only if the rows at hand reach into this band from its start; in the first band of a
      // range nothing is done yet. At 4000 to 1000 rows, band 0 uses input rows 0..73 and band 1
      // rows 54..137, so 54..73 are moved and 74..137 are resampled.
      if (done_first <= first && first < done_last && done_last <= last) {
        std::copy(rows.begin() + ptrdiff_t(size_t(first - done_first) * row_len),
                  rows.begin() + ptrdiff_t(size_t(done_last - done_first) * row_len), rows.begin());
        kept_last = done_last;
      }
      // Must follow the move above, as a smaller size would cut off rows that are still needed.
      rows.resize(size_t(last - first) * row_len);
      for (uint32_t r = kept_last; r < last; ++r)
        horizontal_row<C>(src + size_t(r) * w * C, w, kx, ow, premultiplied, line.data(),
                          rows.data() + size_t(r - first) * row_len);
      done_first = first;
      done_last = last;
      for (uint32_t y = y0; y < y1; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* wy = ky.weights.data() + ky.offset[y];
        for (uint32_t t = 0; t < ky.count[y]; ++t) {
          const float wt = wy[t];
          // `rows` starts at input row `first`, hence the subtraction.
          const float* r = rows.data() + size_t(ky.start[y] + t - first) * row_len;
          for (size_t i = 0; i < row_len; ++i) acc[i] += r[i] * wt;
        }
        uint8_t* o = out.data() + size_t(y) * row_len;
        if (C == 4 && premultiplied) {
          for (size_t i = 0; i < row_len; i += 4) {
            const float a = acc[i + 3];  // colours are weighted by alpha
            // Undoes the weighting: colour 200 with alpha 128 was summed as 25600 and comes back
            // as 200. Where alpha is zero or below, the colour becomes 0 and nothing is divided.
            const float inv = a > 0.0f ? 1.0f / a : 0.0f;
            o[i] = to_u8(acc[i] * inv);
            o[i + 1] = to_u8(acc[i + 1] * inv);
            o[i + 2] = to_u8(acc[i + 2] * inv);
            o[i + 3] = to_u8(a);
          }
        } else {
          to_u8_row(acc.data(), row_len, o);
        }
      }
    }
  });
  return out;
}

// ---- watermark ------------------------------------------------------------------------------

struct Rgba {
  // Four bytes per pixel, with colours not multiplied by alpha.
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> px;
};

// Draws the text in white on a transparent ground, one cell of 8 x 8 font pixels per character,
// each font pixel a square of g x g.
Rgba render_text(std::string_view text, float target_width) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character; a byte that cannot start one counts as a
    // character of its own.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The value 0x80 is skipped when drawing but still takes up a cell, so such characters leave a
    // gap.
    cps.push_back(len == 1 ? c : 0x80);  // anything outside the Basic Latin block has no glyph
    i += len;
  }
  // At least 1, so that an empty text does not divide by zero below.
  const uint32_t n = std::max<uint32_t>(uint32_t(cps.size()), 1);
  // For a target of 360 and 10 characters, 360 / 80 = 4.5 is cut to 4 and the text is 320 wide.
  // The lower limit of 1 can make long text wider than the target; draw_watermark then shrinks it.
  const uint32_t g = uint32_t(std::clamp(std::floor(target_width / float(n * 8)), 1.0f, 24.0f));
  Rgba img{n * 8 * g, 8 * g, {}};
  img.px.assign(size_t(img.width) * img.height * 4, 0);
  for (size_t k = 0; k < cps.size(); ++k) {
    if (cps[k] >= 128) continue;
    const uint8_t* glyph = kFont8x8[cps[k]];
    for (uint32_t row = 0; row < 8; ++row)
      for (uint32_t col = 0; col < 8; ++col) {
        // Bit 0 of a font row is its leftmost column.
        if (!((glyph[row] >> col) & 1)) continue;
        for (uint32_t yy = 0; yy < g; ++yy) {
          uint8_t* p = img.px.data() + ((size_t(row) * g + yy) * img.width + k * 8 * g + col * g) * 4;
          std::fill(p, p + size_t(g) * 4, uint8_t(255));
        }
      }
  }
  return img;
}

Expected<Rgba> load_logo(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  std::string err;
  if (!read_file_in_read_scope(path.native(), kStandardImageFileMaxBytes, bytes, err)) return fail("open watermark logo: " + err);
  auto img = decode_standard_image(bytes, 4);
  if (!img) return fail("open watermark logo: " + img.error());
  auto len = checked_pixel_buffer_len(img->width, img->height, 4);
  if (!len) return fail("watermark logo: " + len.error());
  // Drawing and scaling index the pixels by width and height without further checks, so the buffer
  // must have exactly this size.
  if (img->pixels.size() != *len)
    return fail("watermark logo size mismatch: " + std::to_string(img->width) + "x" + std::to_string(img->height));
  return Rgba{img->width, img->height, std::move(img->pixels)};
}

std::pair<uint32_t, uint32_t> place(WatermarkPosition pos, uint32_t fw, uint32_t fh, uint32_t m) {
  const uint32_t left = std::min(fw, m), hcentre = fw / 2, right = fw > m ? fw - m : 0;
  const uint32_t top = std::min(fh, m), vcentre = fh / 2, bottom = fh > m ? fh - m : 0;
  switch (pos) {
    case WatermarkPosition::TopLeft: return {left, top};
    case WatermarkPosition::Top: return {hcentre, top};
    case WatermarkPosition::TopRight: return {right, top};
    case WatermarkPosition::Left: return {left, vcentre};
    case WatermarkPosition::Center: return {hcentre, vcentre};
    case WatermarkPosition::Right: return {right, vcentre};
    case WatermarkPosition::BottomLeft: return {left, bottom};
    case WatermarkPosition::Bottom: return {hcentre, bottom};
    case WatermarkPosition::BottomRight: return {right, bottom};
  }
  return {0, 0};
}

// Draws the watermark onto the RGB working image (8-bit levels, or 16-bit samples holding levels
// x 257). The working image is opaque, so only R, G and B take part in the blend.
template <class T>
Expected<bool> draw_watermark(T* rgb, uint32_t wt, uint32_t ht, const WatermarkOptions& o,
                              const std::optional<std::filesystem::path>& logo) {
  constexpr uint32_t kScale = sizeof(T) == 2 ? 257 : 1;
  Rgba mark;
  // A share of the image width: 4000 pixels at 15 percent give 600.
  const float target = float(wt) * o.scale_percent / 100.0f;
  // A logo takes precedence over a text. With neither there is nothing to draw, which counts as
  // success.
  if (logo) {
    auto l = load_logo(*logo);
    if (!l) return fail(l.error());
    mark = std::move(*l);
  } else if (!o.text.empty()) {
    mark = render_text(o.text, target);
  } else {
    return true;
  }
  const uint32_t t = std::max<uint32_t>(uint32_t(std::round(target)), 1);
  // Marks are only made smaller; a logo narrower than the target keeps its own size.
  if (t < mark.width) {
    // Keeps the proportions. The product is taken in 64 bits so that it cannot overflow, and a
    // very flat mark keeps at least one row.
    const uint32_t nh = std::max<uint32_t>(uint32_t(uint64_t(t) * mark.height / mark.width), 1);
    mark.px = resize_impl<4, uint8_t>(mark.px.data(), mark.width, mark.height, t, nh, true);
    mark.width = t;
    mark.height = nh;
  }
  // Zero when the mark fills the side or exceeds it; the loops below then cut off what lies
  // outside the image.
  const uint32_t fw = wt > mark.width ? wt - mark.width : 0;
  const uint32_t fh = ht > mark.height ? ht - mark.height : 0;
  const auto [x0, y0] = place(o.position, fw, fh, o.margin);
  for (uint32_t j = 0; j < mark.height && y0 + j < ht; ++j)
    for (uint32_t i = 0; i < mark.width && x0 + i < wt; ++i) {
      const uint8_t* m = mark.px.data() + (size_t(j) * mark.width + i) * 4;
      T* p = rgb + (size_t(y0 + j) * wt + (x0 + i)) * 3;
      // An opaque white mark at opacity 0.65 over level 100 gives 165.75 + 35 = 200.75, rounded to
      // 201; a 16-bit sample then holds 201 x 257 = 51657.
      const float a = float(m[3]) / 255.0f * o.opacity;
      for (int c = 0; c < 3; ++c)
        p[c] = T(to_u8(float(m[c]) * a + float(p[c] / kScale) * (1.0f - a)) * kScale);
    }
  return true;
}

}  // namespace

// With four channels alpha is resampled like a colour, without weighting. Other channel counts
// give an empty vector. All sizes must be at least 1.
std::vector<uint8_t> lanczos3_resize(const uint8_t* src, uint32_t width, uint32_t height, uint32_t channels,
                                     uint32_t out_width, uint32_t out_height) {
  switch (channels) {
    case 3: return resize_impl<3, uint8_t>(src, width, height, out_width, out_height, false);
    case 4: return resize_impl<4, uint8_t>(src, width, height, out_width, out_height, false);
    default: return {};
  }
}

Expected<std::pair<uint32_t, uint32_t>> resize_target(uint32_t W, uint32_t H, const ResizeOptions& r) {
  uint64_t tw = 0, th = 0;
  if (r.mode == ResizeMode::Exact) {
    if (r.width == 0 || r.height == 0) return fail("exact resize requires width and height");
    // Each side is limited on its own, so the proportions can change: 1000 x 500 with a request
    // for 2000 x 400 becomes 1000 x 400.
    tw = r.prevent_upscale && W < r.width ? W : r.width;
    th = r.prevent_upscale && H < r.height ? H : r.height;
  } else {
    double s = 1.0;
    switch (r.mode) {
      // A 6000 x 4000 image with 2400 pixels gets s = 0.4 and becomes 2400 x 1600.
      case ResizeMode::LongEdge: s = double(r.pixels) / double(std::max(W, H)); break;
      case ResizeMode::ShortEdge: s = double(r.pixels) / double(std::min(W, H)); break;
      case ResizeMode::Percentage: s = double(r.percent) / 100.0; break;
      default: break;
    }
    if (r.prevent_upscale && s >= 1.0) s = 1.0;
    // Refuses a zero factor, as from pixels = 0, and NaN, for which s > 0.0 is false.
    if (!std::isfinite(s) || !(s > 0.0)) return fail("resize target must be greater than zero");
    const double fw = std::round(double(W) * s), fh = std::round(double(H) * s);
    // Limited before the cast, since a double beyond the integer's range must not be converted. A
    // side rounded to 0 is raised to 1: 6000 x 10 at 1 percent gives 60 x 1.
    tw = fw >= 4294967295.0 ? UINT32_MAX : std::max<uint64_t>(uint64_t(fw), 1);
    th = fh >= 4294967295.0 ? UINT32_MAX : std::max<uint64_t>(uint64_t(fh), 1);
  }
  // A target is a pixel buffer like any other: one request must not exhaust memory.
  auto len = checked_pixel_buffer_len(uint32_t(tw), uint32_t(th), 4);
  if (!len)
    return fail("resize target " + std::to_string(tw) + "x" + std::to_string(th) + " is too large: " + len.error());
  return std::pair<uint32_t, uint32_t>(uint32_t(tw), uint32_t(th));
}

// Takes over the samples. `spent` may be null; it receives the input buffer only when the image is
// resampled, since otherwise that buffer becomes the result.
Expected<Rgb16Image> resize_and_watermark(std::vector<uint16_t> samples, uint32_t W, uint32_t H,
                                          const ExportOptions& options, std::vector<uint16_t>* spent) {
  auto valid = validate_export_options(options);
  if (!valid) return fail(valid.error());
  // The logo is checked before the resampling, so that a bad one is reported without that work.
  auto logo = check_watermark_logo(options);
  if (!logo) return fail(logo.error());
  // The product is taken in 64 bits. As empty buffers are refused as well, W and H are at least 1
  // from here on, which the divisions in resize_target and make_kernel need.
  if (uint64_t(W) * H * 3 != samples.size() || samples.empty())
    return fail("resize: pixel buffer is " + std::to_string(samples.size()) + " samples, expected " +
                std::to_string(uint64_t(W) * H * 3) + " for " + std::to_string(W) + "x" + std::to_string(H));
  auto target = resize_target(W, H, options.resize);
  if (!target) return fail(target.error());
  const auto [tw, th] = *target;

  if (tw != W || th != H) {
    // Resampled straight from the 16-bit samples, each read as its truncated 8-bit level.
    std::vector<uint8_t> rgb = resize_impl<3, uint16_t>(samples.data(), W, H, tw, th, false);
    // Only after the resampling, which reads from this buffer.
    if (spent) *spent = std::move(samples);
    // Swapping with an empty vector frees the memory at once, where clear would keep it, so
    // without `spent` the old buffer is gone before the new one is allocated.
    std::vector<uint16_t>().swap(samples);
    if (options.watermark.enabled) {
      auto drawn = draw_watermark(rgb.data(), tw, th, options.watermark, *logo);
      if (!drawn) return fail(drawn.error());
    }
    samples.resize(rgb.size());
    // x 257 maps 0..255 onto 0..65535 exactly, and level() gets the same level back.
    for (size_t i = 0; i < rgb.size(); ++i) samples[i] = uint16_t(rgb[i] * 257u);
  } else {
    // Same size: the working image is the buffer itself, each sample cut to its 8-bit level.
    for (uint16_t& v : samples) v = uint16_t(v / 257u * 257u);
    if (options.watermark.enabled) {
      auto drawn = draw_watermark(samples.data(), tw, th, options.watermark, *logo);
      if (!drawn) return fail(drawn.error());
    }
  }
  return Rgb16Image{std::move(samples), tw, th};
}

}  // namespace orvelo
