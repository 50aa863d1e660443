// Building a tile pyramid: level sizes, the float bilinear halving and the cutting into tiles.
#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pyramid_internal.h"

namespace orvelo::engine {
namespace {

inline uint8_t truncate_sample(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v > 255.0f) return 255;
  return uint8_t(int(v));
}

using Tap = RowHalving::Tap;

std::vector<Tap> taps(uint32_t src, uint32_t dst) {
  const float scale = float(src) / float(dst);
  std::vector<Tap> t(dst);
  const int last = int(src) - 1;
  for (uint32_t i = 0; i < dst; ++i) {
    const float f = (float(i) + 0.5f) * scale - 0.5f;
    const int i0 = int(std::floor(f));
    const float w = f - float(i0);
    t[i] = {uint32_t(std::clamp(i0, 0, last)), uint32_t(std::clamp(i0 + 1, 0, last)), w, 1.0f - w};
  }
  return t;
}

// Exact halving on both axes: every weight is 0.5, so each float product is exact and the blended
// value is the 2 x 2 sum divided by 4 with no rounding; truncating it is the integer shift.
template <uint32_t CH>
void halve_exact_row(const uint8_t* r0, const uint8_t* r1, uint8_t* d, uint32_t dw, uint32_t ch_runtime) {
  const uint32_t ch = CH ? CH : ch_runtime;
  for (uint32_t j = 0; j < dw; ++j) {
    const uint8_t* a = r0 + size_t(2 * j) * ch;
    const uint8_t* b = r1 + size_t(2 * j) * ch;
    for (uint32_t c = 0; c < ch; ++c)
      d[size_t(j) * ch + c] = uint8_t((unsigned(a[c]) + a[ch + c] + b[c] + b[ch + c]) >> 2);
  }
}

#ifdef __SSE2__
// The same for RGBA, four destination pixels per step: rows summed and pixel pairs summed in
// 16-bit lanes, then shifted; the remainder goes through the plain loop.
void halve_exact_row_rgba(const uint8_t* r0, const uint8_t* r1, uint8_t* d, uint32_t dw) {
  const __m128i zero = _mm_setzero_si128();
  uint32_t j = 0;
  for (; j + 4 <= dw; j += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + size_t(j) * 8));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + size_t(j) * 8 + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + size_t(j) * 8));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + size_t(j) * 8 + 16));
    // Source pixels 0..7, each pair of rows added: (0,1) (2,3) (4,5) (6,7) in 16-bit lanes.
    const __m128i p01 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    const __m128i p23 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i p45 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i p67 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    const __m128i q01 = _mm_add_epi16(_mm_unpacklo_epi64(p01, p23), _mm_unpackhi_epi64(p01, p23));
    const __m128i q23 = _mm_add_epi16(_mm_unpacklo_epi64(p45, p67), _mm_unpackhi_epi64(p45, p67));
    const __m128i out = _mm_packus_epi16(_mm_srli_epi16(q01, 2), _mm_srli_epi16(q23, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + size_t(j) * 4), out);
  }
  if (j < dw) halve_exact_row<4>(r0 + size_t(j) * 8, r1 + size_t(j) * 8, d + size_t(j) * 4, dw - j, 4);
}
#endif

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> pyramid_level_sizes(uint32_t width, uint32_t height, uint32_t tile_size) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  uint64_t w = width, h = height;
  sizes.emplace_back(width, height);
  while (w > tile_size || h > tile_size) {
    w = std::max<uint64_t>(1, (w + 1) >> 1);
    h = std::max<uint64_t>(1, (h + 1) >> 1);
    sizes.emplace_back(uint32_t(w), uint32_t(h));
  }
  return sizes;
}

uint64_t pyramid_tile_bytes(uint32_t width, uint32_t height, uint32_t tile_size) {
  if (tile_size == 0) return 0;  // no pyramid is built with it
  uint64_t bytes = 0;
  for (const auto& [w, h] : pyramid_level_sizes(width, height, tile_size)) bytes += uint64_t(w) * h * 4;
  return bytes;
}

uint64_t in_place_build_extra(uint32_t width, uint32_t height, uint32_t tile_size) {
  return uint64_t(std::min(tile_size, height)) * width * 4;
}

RowHalving::RowHalving(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t ch)
    : dw_(dw), ch_(ch), exact_(sw == 2 * dw && sh == 2 * dh) {
  if (!exact_) {
    xs_ = taps(sw, dw);
    ys_ = taps(sh, dh);
  }
}

void RowHalving::row(const uint8_t* ra, const uint8_t* rb, uint32_t i, uint8_t* d) const {
  const uint32_t ch = ch_;
  if (exact_) {
#ifdef __SSE2__
    if (ch == 4) return halve_exact_row_rgba(ra, rb, d, dw_);
#else
    if (ch == 4) return halve_exact_row<4>(ra, rb, d, dw_, ch);
#endif
    if (ch == 3) return halve_exact_row<3>(ra, rb, d, dw_, ch);
    return halve_exact_row<0>(ra, rb, d, dw_, ch);
  }
  const Tap ty = ys_[i];
  for (uint32_t j = 0; j < dw_; ++j) {
    const Tap tx = xs_[j];
    const size_t xa = size_t(tx.a) * ch, xb = size_t(tx.b) * ch;
    for (uint32_t c = 0; c < ch; ++c) {
      const float v = float(ra[xa + c]) * tx.one_minus_w * ty.one_minus_w + float(ra[xb + c]) * tx.w * ty.one_minus_w +
                      float(rb[xa + c]) * tx.one_minus_w * ty.w + float(rb[xb + c]) * tx.w * ty.w;
      d[size_t(j) * ch + c] = truncate_sample(v);
    }
  }
}

void downsample_bilinear(const uint8_t* src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh,
                         uint32_t ch) {
  if (!src || !dst || ch == 0 || sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  const RowHalving halving(sw, sh, dw, dh, ch);
  const size_t src_row = size_t(sw) * ch, dst_row = size_t(dw) * ch;
  for (uint32_t i = 0; i < dh; ++i)
    halving.row(src + halving.upper(i) * src_row, src + halving.lower(i) * src_row, i, dst + i * dst_row);
}

// Tile grid, sizes and offsets of one level; the tiles of a tile row fill the same byte range as
// that band of rows in the level (4 bytes per pixel), in tile order.
size_t lay_out_tiles(PyramidLevel& lv) {
  const uint64_t ts = lv.tile_size;
  lv.cols = uint32_t((uint64_t(lv.width) + ts - 1) / ts);
  lv.rows = uint32_t((uint64_t(lv.height) + ts - 1) / ts);
  const size_t count = size_t(lv.cols) * lv.rows;
  lv.tile_widths.resize(count);
  lv.tile_heights.resize(count);
  lv.tile_offsets.resize(count);
  size_t offset = 0;
  for (uint32_t r = 0; r < lv.rows; ++r) {
    for (uint32_t c = 0; c < lv.cols; ++c) {
      const size_t t = c + size_t(r) * lv.cols;
      lv.tile_widths[t] = int32_t(std::min<uint64_t>(ts, lv.width - c * ts));
      lv.tile_heights[t] = int32_t(std::min<uint64_t>(ts, lv.height - r * ts));
      lv.tile_offsets[t] = offset;
      offset += size_t(lv.tile_widths[t]) * size_t(lv.tile_heights[t]) * 4;
    }
  }
  return offset;
}

void copy_rows_to_tiles(PyramidLevel& lv, const uint8_t* rows, size_t stride, uint32_t first, uint32_t count,
                        uint32_t ch) {
  uint8_t* out = lv.tiles.data();
  const size_t ts = lv.tile_size;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t y = first + k;
    const size_t r = y / ts, yy = y - r * ts;
    const uint8_t* row = rows + size_t(k) * stride;
    for (uint32_t c = 0; c < lv.cols; ++c) {
      const size_t t = c + r * lv.cols;
      const size_t tw = size_t(lv.tile_widths[t]);
      uint8_t* d = out + lv.tile_offsets[t] + yy * tw * 4;
      const uint8_t* s = row + size_t(c) * ts * ch;
      if (ch == 4) {
        std::memcpy(d, s, tw * 4);
      } else {
        // A fourth channel is kept, else alpha is 255.
        for (size_t x = 0; x < tw; ++x, s += ch, d += 4) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
          d[3] = ch > 4 ? s[3] : 255;
        }
      }
    }
  }
}

namespace {

// Copies one level (channels >= 3) into new RGBA8 tiles.
void cut_tiles(PyramidLevel& lv, const uint8_t* px, uint32_t ch) {
  lv.tiles = LargeBuffer(lay_out_tiles(lv));
  copy_rows_to_tiles(lv, px, size_t(lv.width) * ch, 0, lv.height, ch);
}

// Rearranges an RGBA8 level into its tiles inside its own buffer, one band of tile rows at a time,
// so the tiles need no second full-size buffer.
void tile_in_place(PyramidLevel& lv, LargeBuffer level) {
  const size_t total = lay_out_tiles(lv);
  const size_t ts = lv.tile_size;
  const size_t row_bytes = size_t(lv.width) * 4;
  if (lv.cols > 1) {
    LargeBuffer band_copy(std::min<size_t>(ts, lv.height) * row_bytes);
    for (uint32_t r = 0; r < lv.rows; ++r) {
      const size_t first = size_t(r) * lv.cols;
      const size_t th = size_t(lv.tile_heights[first]);
      uint8_t* band = level.data() + lv.tile_offsets[first];
      std::memcpy(band_copy.data(), band, th * row_bytes);
      for (uint32_t c = 0; c < lv.cols; ++c) {
        const size_t t = first + c;
        const size_t tw_bytes = size_t(lv.tile_widths[t]) * 4;
        uint8_t* d = level.data() + lv.tile_offsets[t];
        const uint8_t* s = band_copy.data() + size_t(c) * ts * 4;
        for (size_t y = 0; y < th; ++y, d += tw_bytes, s += row_bytes) std::memcpy(d, s, tw_bytes);
      }
    }
  }
  (void)total;  // equals the level's size: every pixel lands in exactly one tile
  lv.tiles = std::move(level);
}

// Level by level on the calling thread, each level's buffer becoming its tiles in place, so a
// decoded image needs no second full-size buffer.
uint64_t build_in_place(LargeBuffer input, uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size) {
  const auto sizes = pyramid_level_sizes(width, height, tile_size);
  auto pyramid = std::make_shared<TilePyramid>();
  pyramid->original_width = width;
  pyramid->original_height = height;
  pyramid->tile_size = tile_size;
  pyramid->num_levels = uint32_t(sizes.size());
  pyramid->levels.resize(sizes.size());

  // Only the level being cut and the next one exist at a time; the input counts as level 0.
  LargeBuffer current_owned = std::move(input);
  const uint8_t* current = current_owned.data();
  for (size_t k = 0; k < sizes.size(); ++k) {
    PyramidLevel& lv = pyramid->levels[k];
    lv.level = uint32_t(k);
    lv.width = sizes[k].first;
    lv.height = sizes[k].second;
    lv.tile_size = tile_size;
    LargeBuffer next;
    if (k + 1 < sizes.size()) {
      const auto [nw, nh] = sizes[k + 1];
      next = LargeBuffer(size_t(nw) * nh * channels);
      downsample_bilinear(current, lv.width, lv.height, next.data(), nw, nh, channels);
    }
    if (channels == 4 && current_owned.data() == current) {
      tile_in_place(lv, std::move(current_owned));
    } else {
      cut_tiles(lv, current, channels);
      current_owned.release();
    }
    current_owned = std::move(next);
    current = current_owned.data();
  }
  return register_pyramid(std::move(pyramid));
}

bool valid_build(const uint8_t* pixels, size_t len, uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size) {
  if (!pixels || len == 0 || width == 0 || height == 0 || tile_size == 0) return false;
  // Tiles take R, G, B from the first three bytes of each pixel: fewer channels cannot be read.
  if (channels < 3) return false;
  uint64_t need = 0;
  return !__builtin_mul_overflow(uint64_t(width) * height, uint64_t(channels), &need) && len >= need;
}

}  // namespace

uint64_t build_pyramid(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t channels,
                       uint32_t tile_size, const std::function<void()>& release_input) {
  if (!valid_build(pixels.data(), pixels.size(), width, height, channels, tile_size)) return 0;
  auto pyramid = build_from_rows(pixels.data(), width, height, channels, tile_size);
  if (release_input) release_input();
  return register_pyramid(std::move(pyramid));
}

uint64_t build_pyramid(LargeBuffer pixels, uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size) {
  if (!valid_build(pixels.data(), pixels.size(), width, height, channels, tile_size)) return 0;
  return build_in_place(std::move(pixels), width, height, channels, tile_size);
}

}  // namespace orvelo::engine
