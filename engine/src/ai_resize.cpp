#include "ai_resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvelo::engine::ai {
namespace {

constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
constexpr float kStd[3] = {58.395f, 57.12f, 57.375f};

}  // namespace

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
  for (uint32_t i = 0; i < kModelSide; ++i) cols[i] = bilinear_tap(col_scale, i, width);
  const size_t stride = static_cast<size_t>(width) * 4;

  // Each output row needs two source rows only: the row pass for that row, then its column pass.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, kModelSide, 8), [&](const tbb::blocked_range<uint32_t>& r) {
    std::vector<float> line(static_cast<size_t>(width) * 3);  // the row pass's result, interleaved RGB
    for (uint32_t j = r.begin(); j != r.end(); ++j) {
      const Tap t = bilinear_tap(row_scale, j, height);
      const uint8_t* a = rgba.data() + t.lo * stride;
      const uint8_t* b = rgba.data() + t.hi * stride;
      const float f = t.frac, g = 1.0f - t.frac;
      for (uint32_t x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          line[x * 3 + c] = g * static_cast<float>(a[x * 4 + c]) + f * static_cast<float>(b[x * 4 + c]);
      for (int c = 0; c < 3; ++c) {
        float* out = planes + c * kPlaneLen + j * kModelSide;
        for (uint32_t i = 0; i < kModelSide; ++i) {
          const Tap& u = cols[i];
          out[i] = (1.0f - u.frac) * line[u.lo * 3 + c] + u.frac * line[u.hi * 3 + c];
        }
      }
    }
  });
}

void normalise_planes(float* planes) {
  for (int c = 0; c < 3; ++c) {
    float* p = planes + c * kPlaneLen;
    for (uint32_t i = 0; i < kPlaneLen; ++i) p[i] = (p[i] - kMean[c]) / kStd[c];
  }
}

void probabilities_to_mask(const float* probs, uint32_t width, uint32_t height, uint8_t* mask) {
  const float row_scale = static_cast<float>(kModelSide) / static_cast<float>(height);
  const float col_scale = static_cast<float>(kModelSide) / static_cast<float>(width);
  std::vector<Tap> cols(width);
  for (uint32_t j = 0; j < width; ++j) cols[j] = bilinear_tap(col_scale, j, kModelSide);

  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, height, 16), [&](const tbb::blocked_range<uint32_t>& r) {
    for (uint32_t i = r.begin(); i != r.end(); ++i) {
      const Tap t = bilinear_tap(row_scale, i, kModelSide);
      const float* s0 = probs + t.lo * kModelSide;
      const float* s1 = probs + t.hi * kModelSide;
      const float fy = t.frac, gy = 1.0f - t.frac;
      uint8_t* out = mask + static_cast<size_t>(i) * width;
      for (uint32_t j = 0; j < width; ++j) {
        const Tap& u = cols[j];
        const float fx = u.frac, gx = 1.0f - u.frac;
        const float v = gy * gx * s0[u.lo] + gy * fx * s0[u.hi] + fy * gx * s1[u.lo] + fy * fx * s1[u.hi];
        out[j] = v > 0.5f ? 255 : 0;
      }
    }
  });
}

}  // namespace orvelo::engine::ai
