// Bilateral filter over RGBA8. Every pixel's sums are accumulated in the same neighbour order (dy outer,
// dx inner) whichever loop computes it, so the result does not depend on how the work is laid out.
#include "orvelo/denoise.h"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace orvelo::engine {
namespace {

constexpr int kMaxRadius = 4;
constexpr int kMaxColourDistance = 3 * 255 * 255;  // squared RGB distance, an exact integer in float
constexpr int kSegment = 256;                      // interior pixels handled together, sums kept in L1

struct Filter {
  const uint8_t* in;
  int width, height, r, side;
  const float* kernel;  // side x side spatial weights
  const float* range;   // range weight of every colour distance
};

uint8_t mean_to_byte(float sum, float total) {
  float v = sum / total;
  v = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
  return uint8_t(v);
}

// One pixel with its neighbours clamped to the image (borders repeat outward).
void filter_pixel_clamped(const Filter& f, const uint8_t* const* rows, int x, uint8_t* o) {
  const uint8_t* c = rows[f.r] + size_t(x) * 4;
  const int r0 = c[0], g0 = c[1], b0 = c[2];
  float sr = 0.0f, sg = 0.0f, sb = 0.0f, total = 0.0f;
  for (int dy = 0; dy < f.side; ++dy) {
    const float* k = f.kernel + dy * f.side;
    for (int dx = -f.r; dx <= f.r; ++dx) {
      const int nx = std::clamp(x + dx, 0, f.width - 1);
      const uint8_t* p = rows[dy] + size_t(nx) * 4;
      const int dr = p[0] - r0, dg = p[1] - g0, db = p[2] - b0;
      const float w = f.range[dr * dr + dg * dg + db * db] * k[dx + f.r];
      sr += float(p[0]) * w;
      sg += float(p[1]) * w;
      sb += float(p[2]) * w;
      total += w;
    }
  }
  o[0] = mean_to_byte(sr, total);
  o[1] = mean_to_byte(sg, total);
  o[2] = mean_to_byte(sb, total);
  o[3] = c[3];
}

// Pixels x0..x0+n-1, all at least r from the left and right edges: no column clamping, and the pixel loop is
// innermost so each neighbour offset is one straight pass over the segment.
void filter_segment(const Filter& f, const uint8_t* const* rows, int x0, int n, uint8_t* out_row) {
  float sr[kSegment], sg[kSegment], sb[kSegment], total[kSegment];
  int cr[kSegment], cg[kSegment], cb[kSegment];
  const uint8_t* centre = rows[f.r] + size_t(x0) * 4;
  for (int i = 0; i < n; ++i) {
    cr[i] = centre[i * 4];
    cg[i] = centre[i * 4 + 1];
    cb[i] = centre[i * 4 + 2];
    sr[i] = sg[i] = sb[i] = total[i] = 0.0f;
  }
  const float* range = f.range;
  for (int dy = 0; dy < f.side; ++dy) {
    for (int dx = -f.r; dx <= f.r; ++dx) {
      const float k = f.kernel[dy * f.side + dx + f.r];
      const uint8_t* src = rows[dy] + size_t(x0 + dx) * 4;
      for (int i = 0; i < n; ++i) {
        const int pr = src[i * 4], pg = src[i * 4 + 1], pb = src[i * 4 + 2];
        const int dr = pr - cr[i], dg = pg - cg[i], db = pb - cb[i];
        const float w = range[dr * dr + dg * dg + db * db] * k;
        sr[i] += float(pr) * w;
        sg[i] += float(pg) * w;
        sb[i] += float(pb) * w;
        total[i] += w;
      }
    }
  }
  uint8_t* o = out_row + size_t(x0) * 4;
  for (int i = 0; i < n; ++i) {
    o[i * 4] = mean_to_byte(sr[i], total[i]);
    o[i * 4 + 1] = mean_to_byte(sg[i], total[i]);
    o[i * 4 + 2] = mean_to_byte(sb[i], total[i]);
    o[i * 4 + 3] = centre[i * 4 + 3];
  }
}

void filter_row(const Filter& f, int y, uint8_t* out_row) {
  const uint8_t* rows[2 * kMaxRadius + 1];
  for (int dy = -f.r; dy <= f.r; ++dy) rows[dy + f.r] = f.in + size_t(std::clamp(y + dy, 0, f.height - 1)) * f.width * 4;
  const int lo = std::min(f.r, f.width), hi = std::max(f.width - f.r, lo);
  for (int x = 0; x < lo; ++x) filter_pixel_clamped(f, rows, x, out_row + size_t(x) * 4);
  for (int x = lo; x < hi; x += kSegment) filter_segment(f, rows, x, std::min(kSegment, hi - x), out_row);
  for (int x = hi; x < f.width; ++x) filter_pixel_clamped(f, rows, x, out_row + size_t(x) * 4);
}

}  // namespace

std::vector<uint8_t> magic_denoise(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma_spatial,
                                   float sigma_range, uint32_t radius) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  if (out.empty() || rgba.size() < out.size()) return out;
  const int r = int(std::clamp<uint32_t>(radius, 1, kMaxRadius));
  const int side = 2 * r + 1;

  std::vector<float> kernel(size_t(side) * side);
  const float s = -0.5f / (sigma_spatial * sigma_spatial);
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) kernel[size_t(dy + r) * side + dx + r] = std::exp(s * float(dy * dy + dx * dx));

  // The colour distance is an integer, so its range weight e^(q d) can be looked up instead of computed per neighbour.
  const float q = -0.5f / (sigma_range * sigma_range);
  std::vector<float> range(kMaxColourDistance + 1);
  for (int d = 0; d <= kMaxColourDistance; ++d) range[d] = std::exp(q * float(d));

  const Filter f{rgba.data(), int(width), int(height), r, side, kernel.data(), range.data()};
  uint8_t* dst = out.data();
  tbb::parallel_for(tbb::blocked_range<int>(0, int(height)), [&](const tbb::blocked_range<int>& rows) {
    for (int y = rows.begin(); y < rows.end(); ++y) filter_row(f, y, dst + size_t(y) * width * 4);
  });
  return out;
}

}  // namespace orvelo::engine
