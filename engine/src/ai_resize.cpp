/*
 * Converts between an image's own size and the model's fixed square, using bilinear sampling in
 * both directions. On the way in, RGBA bytes become three float planes, which are then normalised
 * in place; on the way out, the model's single plane is sampled at each image pixel and cut at one
 * half into 0 or 255. Both directions take their sample positions from bilinear_tap and split the
 * output rows among TBB tasks that write separate rows, so no locking is needed.
 */
#include "ai_resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvelo::engine::ai {
namespace {

// The per-pixel mask value, four lanes at a time with the same operations in the same order.
#if defined(__SSE2__)
inline __m128i mask_lanes(__m128 gy, __m128 fy, const float* gx, const float* fx, const float* s00, const float* s01,
                          const float* s10, const float* s11) {
  // The products are grouped and summed as in the scalar tail of probabilities_to_mask; change
  // both together, or columns could round differently depending on which loop handles them.
  const __m128 g = _mm_loadu_ps(gx), f = _mm_loadu_ps(fx);
  __m128 v = _mm_mul_ps(_mm_mul_ps(gy, g), _mm_loadu_ps(s00));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(gy, f), _mm_loadu_ps(s01)));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(fy, g), _mm_loadu_ps(s10)));
  v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(fy, f), _mm_loadu_ps(s11)));
  return _mm_castps_si128(_mm_cmpgt_ps(v, _mm_set1_ps(0.5f)));  // lanes of all ones or zero
}
#endif

// Per-channel offset and divisor on the 0..255 scale, in red, green, blue order: red 255 becomes
// about 2.25 and red 0 about -2.12.
constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
constexpr float kStd[3] = {58.395f, 57.12f, 57.375f};

}  // namespace

// Maps the centre of output pixel `index` to a source position: scale 2, index 0 gives s = 0.5, so
// pixels 0 and 1 at half weight each. `in_len` must be at least 1, or the clamp's bounds cross.
// The fraction is taken from the clamped `lo`, so it can be negative at the near edge: scale 0.5,
// index 0 gives s = -0.25, lo 0 and fraction -0.25.
Tap bilinear_tap(float scale, uint32_t index, uint32_t in_len) {
  const float s = scale * (static_cast<float>(index) + 0.5f) - 0.5f;
  const int64_t last = static_cast<int64_t>(in_len) - 1;
  const int64_t lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(s)), 0, last);
  const int64_t hi = std::min<int64_t>(lo + 1, last);
  return {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), s - static_cast<float>(lo)};
}

void resize_to_model_planes(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float* planes) {
  const float row_scale = static_cast<float>(height) / static_cast<float>(kModelSide);
  const float col_scale = static_cast<float>(width) / static_cast<float>(kModelSide);
  Tap cols[kModelSide];
  // Column taps are the same for each row, so they are worked out once and shared read-only by the
  // tasks.
  for (uint32_t i = 0; i < kModelSide; ++i) cols[i] = bilinear_tap(col_scale, i, width);
  const size_t stride = static_cast<size_t>(width) * 4;

  // Output row j reads two source rows; of the row pass's result it needs only the columns that
  // the column pass taps, so only those are computed.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, kModelSide, 16), [&](const tbb::blocked_range<uint32_t>& r) {
    for (uint32_t j = r.begin(); j != r.end(); ++j) {
      const Tap t = bilinear_tap(row_scale, j, height);
      const uint8_t* a = rgba.data() + t.lo * stride;
      const uint8_t* b = rgba.data() + t.hi * stride;
      const float f = t.frac, g = 1.0f - t.frac;
      // Blends the two source rows at one column; the loop below then blends two such results
      // across. Four source pixels are read per output value however strong the reduction: at
      // scale 4, output 0 takes columns 1 and 2.
      auto row_pass = [&](uint32_t x, int c) {
        return g * static_cast<float>(a[x * 4 + c]) + f * static_cast<float>(b[x * 4 + c]);
      };
      for (int c = 0; c < 3; ++c) {
        float* out = planes + c * kPlaneLen + j * kModelSide;
        for (uint32_t i = 0; i < kModelSide; ++i) {
          const Tap& u = cols[i];
          out[i] = (1.0f - u.frac) * row_pass(u.lo, c) + u.frac * row_pass(u.hi, c);
        }
      }
    }
  });
}

// Works in place on 0..255 values, so it must run exactly once after each resize.
void normalise_planes(float* planes) {
  for (int c = 0; c < 3; ++c) {
    float* p = planes + c * kPlaneLen;
    for (uint32_t i = 0; i < kPlaneLen; ++i) p[i] = (p[i] - kMean[c]) / kStd[c];
  }
}

void probabilities_to_mask(const float* probs, uint32_t width, uint32_t height, uint8_t* mask) {
  const float row_scale = static_cast<float>(kModelSide) / static_cast<float>(height);
  const float col_scale = static_cast<float>(kModelSide) / static_cast<float>(width);
  // Separate arrays instead of an array of taps let the vector loop load four neighbouring weights
  // at once.
  std::vector<uint32_t> col_lo(width), col_hi(width);
  std::vector<float> fx(width), gx(width);
  for (uint32_t j = 0; j < width; ++j) {
    const Tap u = bilinear_tap(col_scale, j, kModelSide);
    col_lo[j] = u.lo, col_hi[j] = u.hi, fx[j] = u.frac, gx[j] = 1.0f - u.frac;
  }
  // Output rows that tap the same two source rows form a run; each run spreads its four source
  // samples per column once, and its rows are then straight arithmetic over contiguous arrays.
  struct Run {
    // Rows first..end-1. `tap` comes from the first row, and only its `lo` and `hi` hold for the
    // whole run; the fraction differs by row.
    uint32_t first, end;
    Tap tap;
  };
  std::vector<Run> runs;
  for (uint32_t i = 0; i < height; ++i) {
    const Tap t = bilinear_tap(row_scale, i, kModelSide);
    // With row_scale 0.25, rows 0 to 5 tap source rows 0 and 1 and form the run {0, 6}; row 6
    // lands at 1.125 and starts the next.
    if (runs.empty() || runs.back().tap.lo != t.lo || runs.back().tap.hi != t.hi) runs.push_back({i, i, t});
    runs.back().end = i + 1;
  }

  tbb::parallel_for(tbb::blocked_range<size_t>(0, runs.size()), [&](const tbb::blocked_range<size_t>& r) {
    // Scratch space belongs to one task and is refilled for each run.
    std::vector<float> spread(static_cast<size_t>(width) * 4);
    float* s00 = spread.data();
    float* s01 = s00 + width;
    float* s10 = s01 + width;
    float* s11 = s10 + width;
    for (size_t k = r.begin(); k != r.end(); ++k) {
      const Run& run = runs[k];
      const float* a = probs + run.tap.lo * kModelSide;
      const float* b = probs + run.tap.hi * kModelSide;
      for (uint32_t j = 0; j < width; ++j) {
        s00[j] = a[col_lo[j]], s01[j] = a[col_hi[j]];
        s10[j] = b[col_lo[j]], s11[j] = b[col_hi[j]];
      }
      for (uint32_t i = run.first; i < run.end; ++i) {
        // Repeats bilinear_tap's formula for this row, giving the same fraction because `lo` is
        // shared by the run.
        const float sy = row_scale * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float fy = sy - static_cast<float>(run.tap.lo), gy = 1.0f - fy;
        uint8_t* out = mask + static_cast<size_t>(i) * width;
        uint32_t j = 0;
#if defined(__SSE2__)
        const __m128 gy4 = _mm_set1_ps(gy), fy4 = _mm_set1_ps(fy);
        // Takes 16 columns a step and leaves `j` for the scalar loop: a width of 50 gives three
        // steps and a tail of 2.
        for (; j + 16 <= width; j += 16) {
          __m128i m[4];
          for (int q = 0; q < 4; ++q) {
            const uint32_t o = j + 4 * q;
            m[q] = mask_lanes(gy4, fy4, &gx[o], &fx[o], s00 + o, s01 + o, s10 + o, s11 + o);
          }
          // Saturating packs keep all-ones as 0xFF bytes and zero as 0.
          const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), bytes);
        }
#endif
        for (; j < width; ++j) {
          const float v = gy * gx[j] * s00[j] + gy * fx[j] * s01[j] + fy * gx[j] * s10[j] + fy * fx[j] * s11[j];
          // The comparison is strict: a value of exactly 0.5 gives 0, as in the vector lanes, and
          // so does a NaN.
          out[j] = v > 0.5f ? 255 : 0;
        }
      }
    }
  });
}

}  // namespace orvelo::engine::ai
