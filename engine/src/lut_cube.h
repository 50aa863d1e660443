#pragma once
// The engine's parsed form of a .cube file and the steps between text, floats and table bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvelo::engine {

struct CubeLut {
  int32_t size = 0;  // 0 until a size line is read
  std::array<float, 3> domain_min{0.0f, 0.0f, 0.0f};
  std::array<float, 3> domain_max{1.0f, 1.0f, 1.0f};
  std::string title;
  std::vector<float> values;  // R, G, B per entry, red index fastest
};

// Both throw std::runtime_error whose text is the reason the file is refused.
CubeLut parse_cube_lut(std::string_view text);
CubeLut read_cube_lut_file(std::string_view path);

// Table bytes: each value clamped to 0..1, times 255, truncated; alpha 255. NaN becomes 0.
std::vector<uint8_t> lut_to_rgba8(const CubeLut& lut);

struct Rgb {
  float r, g, b;
};

// Where a value falls on one axis of the table: the lower and upper index and the fraction between.
struct AxisPos {
  int32_t i0, i1;
  float f;
};

inline AxisPos lut_axis_position(int32_t n, float lo, float hi, float v) {
  const float span = hi - lo;
  float coord = span <= 1e-8f ? 0.0f : (float(n - 1) / span) * (v - lo);
  coord = coord > 0.0f ? (coord < float(n - 1) ? coord : float(n - 1)) : 0.0f;  // NaN goes to 0 as well
  const int32_t i0 = int32_t(coord);
  return {i0, i0 + 1 < n ? i0 + 1 : n - 1, coord - float(i0)};
}

// The eight corner weights in corner order (r0,g0,b0), (r1,g0,b0), (r0,g1,b0), (r1,g1,b0), then the same at b1.
inline void trilinear_weights(float fr, float fg, float fb, float w[8]) {
  w[0] = ((1 - fg) * (1 - fr)) * (1 - fb);
  w[1] = (fr * (1 - fg)) * (1 - fb);
  w[2] = (fg * (1 - fr)) * (1 - fb);
  w[3] = (fg * fr) * (1 - fb);
  w[4] = ((1 - fg) * (1 - fr)) * fb;
  w[5] = (fr * (1 - fg)) * fb;
  w[6] = (fg * (1 - fr)) * fb;
  w[7] = (fg * fr) * fb;
}

// Weighted sum of the eight corners of the cell (r, g, b) of a float table (3 floats per entry).
inline Rgb trilinear_sum(const float* values, int32_t n, const AxisPos& r, const AxisPos& g, const AxisPos& b) {
  float w[8];
  trilinear_weights(r.f, g.f, b.f, w);
  const size_t rs[2] = {size_t(r.i0), size_t(r.i1)}, gs[2] = {size_t(g.i0), size_t(g.i1)}, bs[2] = {size_t(b.i0), size_t(b.i1)};
  float o0 = 0.0f, o1 = 0.0f, o2 = 0.0f;
  for (int k = 0; k < 8; ++k) {
    const float* e = values + ((bs[k >> 2] * n + gs[(k >> 1) & 1]) * n + rs[k & 1]) * 3;
    o0 += w[k] * e[0];
    o1 += w[k] * e[1];
    o2 += w[k] * e[2];
  }
  return {o0, o1, o2};
}

// Trilinear lookup over the table's domain; a table of size 0 returns the input.
Rgb sample_lut_trilinear(const CubeLut& lut, float r, float g, float b);

}  // namespace orvelo::engine
