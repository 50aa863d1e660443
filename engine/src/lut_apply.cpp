// Applying a table to 8-bit pixels (trilinear weights over the table as floats) and to 16-bit RGB (nested lerps
// on the table bytes, with strength). Each has a portable path and an AVX2 path doing the same float operations
// in the same order per pixel, so both give the same bytes.
#include <cstdio>
#include <exception>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lut_cube.h"
#include "lut_paths.h"
#include "orvelo/lut.h"

namespace orvelo::engine {
namespace {

// A range holding this many pixels or fewer is not split further, so a small image runs as one
// piece. Ranges need not begin or end on a multiple of eight; the scalar loop takes what the
// vector loop leaves.
constexpr size_t kPixelsPerTask = 16384;
// At 1024 per edge the entry count is 2^30, which still fits the signed 32-bit lanes used for
// entry numbers.
constexpr uint32_t kMaxVectorSize = 1024;  // entry numbers stay well inside 32 bits

// True only for exactly size^3 entries of four bytes: size 33 needs 35937 x 4 = 143748 bytes. The
// checked multiplications stop a huge size from wrapping round to a small length that happens to
// match. Size 0 matches an empty table, so callers reject it separately.
bool table_fits(size_t table_len, uint32_t size) {
  uint64_t cube = 0, bytes = 0;
  if (__builtin_mul_overflow(uint64_t(size) * size, uint64_t(size), &cube) || __builtin_mul_overflow(cube, uint64_t(4), &bytes))
    return false;
  return table_len == bytes;
}

uint8_t unit_to_byte(float v) {
  // Written so that NaN fails the first comparison and becomes 0; the cast below therefore sees
  // only 0.5 to 255.5.
  v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return uint8_t(v * 255.0f + 0.5f);  // rounded: an identity table keeps every level
}

// Subtract, multiply, add, in that order: lerp8 repeats these steps, and another form of the
// formula could round differently and break the byte match between the paths.
inline float lerp(float a, float b, float f) { return (b - a) * f + a; }

// One 16-bit pixel; `unit` maps a table byte to byte / 255.
inline void lut16_pixel(uint16_t* p, const uint8_t* t, size_t n, float strength, const float* unit) {
  // Needs n of at least 2, which apply_lut_rgb16_paths checks. The top coordinate is the last
  // entry on an axis, so with n = 33 a sample of 65535 lands on 32.
  const float top = float(n - 1);
  float x[3], f[3];
  size_t i0[3], i1[3];
  for (int c = 0; c < 3; ++c) {
    x[c] = float(p[c]) / 65535.0f;
    float coord = x[c] * top;
    if (coord > top) coord = top;
    i0[c] = size_t(coord);
    f[c] = coord - float(i0[c]);
    // On the last entry there is no upper neighbour, so the lower one is used twice; this keeps
    // the read inside the table, and the fraction there is 0 anyway.
    i1[c] = i0[c] + 1 < n ? i0[c] + 1 : i0[c];
  }
  // Red varies fastest in the table and blue slowest: entry = (b n + g) n + r. With n = 33, (r, g,
  // b) = (1, 2, 3) is entry (99 + 2) x 33 + 1 = 3334.
  const size_t g0b0 = (i0[2] * n + i0[1]) * n, g1b0 = (i0[2] * n + i1[1]) * n;
  const size_t g0b1 = (i1[2] * n + i0[1]) * n, g1b1 = (i1[2] * n + i1[1]) * n;
  // The three digits give the lower (0) or upper (1) neighbour in red, green and blue order; each
  // entry is four bytes wide.
  const uint8_t* c000 = t + (g0b0 + i0[0]) * 4;
  const uint8_t* c100 = t + (g0b0 + i1[0]) * 4;
  const uint8_t* c010 = t + (g1b0 + i0[0]) * 4;
  const uint8_t* c110 = t + (g1b0 + i1[0]) * 4;
  const uint8_t* c001 = t + (g0b1 + i0[0]) * 4;
  const uint8_t* c101 = t + (g0b1 + i1[0]) * 4;
  const uint8_t* c011 = t + (g1b1 + i0[0]) * 4;
  const uint8_t* c111 = t + (g1b1 + i1[0]) * 4;
  for (int c = 0; c < 3; ++c) {
    // Blends along red first, then green, then blue. Only bytes 0 to 2 of an entry are read, so
    // the fourth has no effect here.
    const float e00 = lerp(unit[c000[c]], unit[c100[c]], f[0]);
    const float e10 = lerp(unit[c010[c]], unit[c110[c]], f[0]);
    const float e01 = lerp(unit[c001[c]], unit[c101[c]], f[0]);
    const float e11 = lerp(unit[c011[c]], unit[c111[c]], f[0]);
    const float v = lerp(lerp(e00, e10, f[1]), lerp(e01, e11, f[1]), f[2]);
    // Moves from the input towards the table's colour by strength: x = 0.4, v = 0.8 and strength
    // 0.25 give 0.5. The original x[c] is used, so writing p[c] for one channel does not disturb
    // the next.
    float out = ((v - x[c]) * strength + x[c]) * 65535.0f;
    out = out > 0.0f ? (out < 65535.0f ? out : 65535.0f) : 0.0f;
    p[c] = uint16_t(out + 0.5f);
  }
}

#if defined(__x86_64__)
#define ORVELO_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The four table bytes of entry e[i] for each of eight lanes (plain loads; gathers are slow on many machines).
ORVELO_AVX2 __m256i entries8(const uint8_t* t, __m256i e) {
  alignas(32) uint32_t idx[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(idx), e);
  auto word = [&](int i) {
    int32_t w;
    // The entry number is widened to size_t before the multiplication by 4, since byte offsets for
    // the largest vector table pass 32 bits. memcpy allows the four bytes to be read as one
    // integer without alignment or aliasing trouble.
    __builtin_memcpy(&w, t + size_t(idx[i]) * 4, 4);
    return w;
  };
  return _mm256_setr_epi32(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
}

// Byte c of each lane as byte / 255 (the same division as the scalar table of units).
ORVELO_AVX2 __m256 unit_of(__m256i words, int c) {
  // x86 is little-endian, so the entry's first byte sits in the low bits: c = 0 shifts by 0 for
  // red, c = 2 by 16 for blue.
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(words, 8 * c), _mm256_set1_epi32(0xff));
  return _mm256_div_ps(_mm256_cvtepi32_ps(b), _mm256_set1_ps(255.0f));
}

// Multiply and add stay separate as in the scalar lerp; a fused multiply-add rounds once instead
// of twice and could change the result.
ORVELO_AVX2 __m256 lerp8(__m256 a, __m256 b, __m256 f) { return _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(b, a), f), a); }

ORVELO_AVX2 __m256 clamp8(__m256 v, float hi) {
  // Operand order matters: max_ps returns its second operand when either is NaN, so NaN becomes 0,
  // as in the scalar clamps.
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(hi));
}

// Entry number of (0, g, b): (b n + g) n.
ORVELO_AVX2 __m256i row_of(__m256i b, __m256i g, __m256i n) {
  return _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, n), g), n);
}

// Pixels 0..count-1 in steps of eight; answers how many it did.
__attribute__((target("avx2"))) size_t lut16_avx2(uint16_t* p, size_t count, const uint8_t* t, uint32_t size, float strength) {
  const __m256i n = _mm256_set1_epi32(int32_t(size)), last = _mm256_set1_epi32(int32_t(size) - 1), one = _mm256_set1_epi32(1);
  const __m256 top = _mm256_set1_ps(float(size - 1)), s = _mm256_set1_ps(strength);
  size_t i = 0;
  // Stops before a partial group of eight. For count 20 it handles 16 pixels and returns 16, and
  // the caller finishes the last 4 one by one.
  for (; i + 8 <= count; i += 8) {
    uint16_t* q = p + i * 3;
    // Interleaved RGB is spread into one array per channel, so that each vector holds a single
    // channel of eight pixels. The alignment is required by the aligned load below.
    alignas(32) int32_t in[3][8];
    for (int k = 0; k < 8; ++k)
      for (int c = 0; c < 3; ++c) in[c][k] = q[k * 3 + c];
    __m256 x[3], f[3];
    __m256i i0[3], i1[3];
    for (int c = 0; c < 3; ++c) {
      x[c] = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(in[c]))), _mm256_set1_ps(65535.0f));
      // Only the upper bound is needed, as unsigned samples cannot give a negative coordinate.
      const __m256 coord = _mm256_min_ps(_mm256_mul_ps(x[c], top), top);
      // Truncates towards zero, like the size_t cast in lut16_pixel.
      i0[c] = _mm256_cvttps_epi32(coord);
      f[c] = _mm256_sub_ps(coord, _mm256_cvtepi32_ps(i0[c]));
      i1[c] = _mm256_min_epi32(_mm256_add_epi32(i0[c], one), last);
    }
    const __m256i g0b0 = row_of(i0[2], i0[1], n), g1b0 = row_of(i0[2], i1[1], n), g0b1 = row_of(i1[2], i0[1], n), g1b1 = row_of(i1[2], i1[1], n);
    const __m256i c000 = entries8(t, _mm256_add_epi32(g0b0, i0[0])), c100 = entries8(t, _mm256_add_epi32(g0b0, i1[0]));
    const __m256i c010 = entries8(t, _mm256_add_epi32(g1b0, i0[0])), c110 = entries8(t, _mm256_add_epi32(g1b0, i1[0]));
    const __m256i c001 = entries8(t, _mm256_add_epi32(g0b1, i0[0])), c101 = entries8(t, _mm256_add_epi32(g0b1, i1[0]));
    const __m256i c011 = entries8(t, _mm256_add_epi32(g1b1, i0[0])), c111 = entries8(t, _mm256_add_epi32(g1b1, i1[0]));
    alignas(32) int32_t out[3][8];
    for (int c = 0; c < 3; ++c) {
      const __m256 e00 = lerp8(unit_of(c000, c), unit_of(c100, c), f[0]);
      const __m256 e10 = lerp8(unit_of(c010, c), unit_of(c110, c), f[0]);
      const __m256 e01 = lerp8(unit_of(c001, c), unit_of(c101, c), f[0]);
      const __m256 e11 = lerp8(unit_of(c011, c), unit_of(c111, c), f[0]);
      const __m256 v = lerp8(lerp8(e00, e10, f[1]), lerp8(e01, e11, f[1]), f[2]);
      const __m256 mixed = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(v, x[c]), s), x[c]), _mm256_set1_ps(65535.0f));
      // Clamping comes before the added half, so the largest value is 65535.5 and truncates to
      // 65535.
      const __m256 rounded = _mm256_add_ps(clamp8(mixed, 65535.0f), _mm256_set1_ps(0.5f));
      _mm256_store_si256(reinterpret_cast<__m256i*>(out[c]), _mm256_cvttps_epi32(rounded));
    }
    for (int k = 0; k < 8; ++k)
      for (int c = 0; c < 3; ++c) q[k * 3 + c] = uint16_t(out[c][k]);
  }
  return i;
}

// 8-bit pixels 0..count-1 in steps of eight; answers how many it did.
__attribute__((target("avx2"))) size_t lut8_avx2(uint8_t* p, size_t count, uint32_t channels, const uint8_t* t, uint32_t size) {
  const __m256i n = _mm256_set1_epi32(int32_t(size)), last = _mm256_set1_epi32(int32_t(size) - 1), one = _mm256_set1_epi32(1);
  const __m256 top = _mm256_set1_ps(float(size - 1)), unit = _mm256_set1_ps(1.0f);
  // The axis position of the float sampler over the unit cube: scale (n - 1) / (1 - 0), input minus 0.
  const __m256 scale = _mm256_set1_ps(float(size - 1) / (1.0f - 0.0f));
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // The stride is the pixel's channel count, while only its first three bytes are loaded and
    // stored; alpha or further channels keep their values.
    uint8_t* q = p + i * channels;
    alignas(32) int32_t in[3][8];
    for (int k = 0; k < 8; ++k)
      for (int c = 0; c < 3; ++c) in[c][k] = q[k * channels + c];
    __m256 f[3];
    __m256i i0[3], i1[3];
    for (int c = 0; c < 3; ++c) {
      const __m256 v = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(in[c]))), _mm256_set1_ps(255.0f));
      const __m256 coord = _mm256_mul_ps(scale, _mm256_sub_ps(v, _mm256_setzero_ps()));
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(coord, _mm256_setzero_ps()), top);
      i0[c] = _mm256_cvttps_epi32(clamped);
      f[c] = _mm256_sub_ps(clamped, _mm256_cvtepi32_ps(i0[c]));
      i1[c] = _mm256_min_epi32(_mm256_add_epi32(i0[c], one), last);
    }
    const __m256 fr = f[0], fg = f[1], fb = f[2];
    const __m256 gr = _mm256_sub_ps(unit, fr), gg = _mm256_sub_ps(unit, fg), gb = _mm256_sub_ps(unit, fb);
    // Corner weights indexed by k: bit 0 picks the upper red neighbour, bit 1 upper green, bit 2
    // upper blue. With fr = 0.25, fg = 0.5 and fb = 0 the first four are 0.375, 0.125, 0.375,
    // 0.125 and the rest 0, adding up to 1.
    const __m256 w[8] = {
        _mm256_mul_ps(_mm256_mul_ps(gg, gr), gb), _mm256_mul_ps(_mm256_mul_ps(fr, gg), gb),
        _mm256_mul_ps(_mm256_mul_ps(fg, gr), gb), _mm256_mul_ps(_mm256_mul_ps(fg, fr), gb),
        _mm256_mul_ps(_mm256_mul_ps(gg, gr), fb), _mm256_mul_ps(_mm256_mul_ps(fr, gg), fb),
        _mm256_mul_ps(_mm256_mul_ps(fg, gr), fb), _mm256_mul_ps(_mm256_mul_ps(fg, fr), fb),
    };
    // Ordered to match bits 1 and 2 of k: k = 5 takes rows[2], lower green with upper blue, and
    // the upper red entry.
    const __m256i rows[4] = {row_of(i0[2], i0[1], n), row_of(i0[2], i1[1], n), row_of(i1[2], i0[1], n), row_of(i1[2], i1[1], n)};
    __m256 o[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int k = 0; k < 8; ++k) {
      const __m256i words = entries8(t, _mm256_add_epi32(rows[k >> 1], (k & 1) ? i1[0] : i0[0]));
      // Float addition depends on order, so the corners must keep being summed from k = 0 to 7.
      for (int c = 0; c < 3; ++c) o[c] = _mm256_add_ps(o[c], _mm256_mul_ps(w[k], unit_of(words, c)));
    }
    alignas(32) int32_t out[3][8];
    for (int c = 0; c < 3; ++c)
      _mm256_store_si256(reinterpret_cast<__m256i*>(out[c]),
                         _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(clamp8(o[c], 1.0f), _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f))));
    for (int k = 0; k < 8; ++k)
      for (int c = 0; c < 3; ++c) q[k * channels + c] = uint8_t(out[c][k]);
  }
  return i;
}

bool cpu_has_avx2() {
  // The processor is asked once; later calls reuse the stored answer, and the language makes this
  // first initialization thread-safe.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

bool use_vector_path(bool allow_simd, uint32_t size) {
#if defined(__x86_64__)
  // Tables above the vector limit take the scalar path, which computes entry numbers in size_t.
  return allow_simd && size <= kMaxVectorSize && cpu_has_avx2();
#else
  (void)allow_simd, (void)size;
  return false;
#endif
}

}  // namespace

void apply_lut_8bit_paths(std::span<const uint8_t> table, uint32_t size, std::span<uint8_t> pixels, uint32_t channels,
                          bool allow_simd) {
  // Invalid arguments leave the pixels unchanged without a message. The size test must stand
  // beside table_fits, which accepts size 0 with an empty table.
  if (size == 0 || !table_fits(table.size(), size) || channels < 3 || pixels.empty()) return;
  const int32_t n = int32_t(size);
  // Rounds down, so trailing bytes that do not make a whole pixel stay untouched: 10 bytes with 4
  // channels are 2 pixels.
  const size_t count = pixels.size() / channels;
  uint8_t* base = pixels.data();
  const bool vector = use_vector_path(allow_simd, size);

  // The float table the sampler reads: each byte / 255.
  CubeLut lut;
  lut.size = n;
  const size_t entries = table.size() / 4;
  // Three floats per entry, dropping the table's fourth byte. The scalar loop reads this table,
  // also for the pixels left over by the vector path, so it is built in both cases.
  lut.values.resize(entries * 3);
  for (size_t i = 0; i < entries; ++i)
    for (int c = 0; c < 3; ++c) lut.values[i * 3 + c] = float(table[i * 4 + c]) / 255.0f;
  // Inputs are bytes, so every axis position the sampler can compute is one of 256 (the domain is the unit cube).
  AxisPos axis[256];
  for (int v = 0; v < 256; ++v) axis[v] = lut_axis_position(n, 0.0f, 1.0f, float(v) / 255.0f);

  // Each task writes only the pixels of its own range, and the table, axis positions and flags are
  // read-only here, so no locking is needed.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kPixelsPerTask), [&](const tbb::blocked_range<size_t>& range) {
    size_t i = range.begin();
#if defined(__x86_64__)
    if (vector) i += lut8_avx2(base + i * channels, range.end() - i, channels, table.data(), size);
#endif
    for (; i < range.end(); ++i) {
      uint8_t* p = base + i * channels;
      // Every output channel depends on all three inputs, so the sum is finished before p[0] is
      // overwritten.
      const Rgb o = trilinear_sum(lut.values.data(), n, axis[p[0]], axis[p[1]], axis[p[2]]);
      p[0] = unit_to_byte(o.r);
      p[1] = unit_to_byte(o.g);
      p[2] = unit_to_byte(o.b);
    }
  });
}

void apply_lut_rgb16_paths(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size, float strength,
                           bool allow_simd) {
  // A table with one entry per axis is refused here, unlike in the 8-bit function. The negated
  // comparison also turns away a NaN strength.
  if (size == 0 || !table_fits(table.size(), size) || samples.empty() || size < 2 || !(strength > 0.0f)) return;
  // Caps the mix at the table's own colour; a larger strength would push past it.
  if (strength > 1.0f) strength = 1.0f;
  float unit[256];
  // The same division as in unit_of, so both paths start from identical floats.
  for (int v = 0; v < 256; ++v) unit[v] = float(v) / 255.0f;
  const bool vector = use_vector_path(allow_simd, size);
  const size_t count = samples.size() / 3;
  uint16_t* base = samples.data();
  // Runs on whichever data-parallel pool is current (the export pool inside the batch worker).
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kPixelsPerTask), [&](const tbb::blocked_range<size_t>& range) {
    size_t i = range.begin();
#if defined(__x86_64__)
    if (vector) i += lut16_avx2(base + i * 3, range.end() - i, table.data(), size, strength);
#endif
    for (; i < range.end(); ++i) lut16_pixel(base + i * 3, table.data(), size, strength, unit);
  });
}

void apply_lut_to_pixels_cmd(std::span<const uint8_t> table, uint32_t size, std::span<uint8_t> pixels, uint32_t channels) {
  try {
    // Building the float table can throw on allocation failure, before any pixel is changed. The
    // caller learns of an exception only through the line on standard error.
    apply_lut_8bit_paths(table, size, pixels, channels, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[apply_lut_to_pixels_cmd] exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[apply_lut_to_pixels_cmd] unknown exception\n");
  }
}

void apply_lut_rgb16(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size, float strength) {
  try {
    // Exceptions end here as well; one raised while tasks are running can leave some samples
    // mapped and others not.
    apply_lut_rgb16_paths(samples, table, size, strength, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[apply_lut_rgb16] exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[apply_lut_rgb16] unknown exception\n");
  }
}

}  // namespace orvelo::engine
