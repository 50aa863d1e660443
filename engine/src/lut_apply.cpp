// Applying a table to 8-bit pixels (through a float table) and to 16-bit RGB (on the bytes, with strength).
#include <cstdio>
#include <exception>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lut_cube.h"
#include "orvelo/lut.h"

namespace orvelo::engine {
namespace {

constexpr size_t kPixelsPerTask = 16384;

bool table_fits(size_t table_len, uint32_t size) {
  uint64_t cube = 0, bytes = 0;
  if (__builtin_mul_overflow(uint64_t(size) * size, uint64_t(size), &cube) || __builtin_mul_overflow(cube, uint64_t(4), &bytes))
    return false;
  return table_len == bytes;
}

uint8_t unit_to_byte(float v) {
  v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return uint8_t(v * 255.0f);
}

void apply_lut_8bit(std::span<const uint8_t> table, uint32_t size, std::span<uint8_t> pixels, uint32_t channels) {
  const int32_t n = int32_t(size);
  CubeLut lut;
  lut.size = n;
  const size_t entries = table.size() / 4;
  lut.values.resize(entries * 3);
  for (size_t i = 0; i < entries; ++i)
    for (int c = 0; c < 3; ++c) lut.values[i * 3 + c] = float(table[i * 4 + c]) / 255.0f;

  // Inputs are bytes, so every axis position the sampler can compute is one of 256 (the domain is the unit cube).
  AxisPos axis[256];
  for (int v = 0; v < 256; ++v) axis[v] = lut_axis_position(n, 0.0f, 1.0f, float(v) / 255.0f);

  const float* values = lut.values.data();
  const size_t count = pixels.size() / channels;
  uint8_t* base = pixels.data();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kPixelsPerTask), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i < range.end(); ++i) {
      uint8_t* p = base + i * channels;
      const Rgb o = trilinear_sum(values, n, axis[p[0]], axis[p[1]], axis[p[2]]);
      p[0] = unit_to_byte(o.r);
      p[1] = unit_to_byte(o.g);
      p[2] = unit_to_byte(o.b);
    }
  });
}

}  // namespace

void apply_lut_to_pixels_cmd(std::span<const uint8_t> table, uint32_t size, std::span<uint8_t> pixels, uint32_t channels) {
  try {
    if (size == 0 || !table_fits(table.size(), size) || channels < 3 || pixels.empty()) return;
    apply_lut_8bit(table, size, pixels, channels);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[apply_lut_to_pixels_cmd] exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[apply_lut_to_pixels_cmd] unknown exception\n");
  }
}

void apply_lut_rgb16(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size, float strength) {
  if (size == 0 || !table_fits(table.size(), size) || samples.empty() || size < 2 || !(strength > 0.0f)) return;
  if (strength > 1.0f) strength = 1.0f;
  float unit[256];
  for (int v = 0; v < 256; ++v) unit[v] = float(v) / 255.0f;

  const size_t n = size;
  const float top = float(n - 1);
  const uint8_t* t = table.data();
  const size_t count = samples.size() / 3;
  uint16_t* base = samples.data();
  auto lerp = [](float a, float b, float f) { return (b - a) * f + a; };
  auto run = [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i < range.end(); ++i) {
      uint16_t* p = base + i * 3;
      float x[3], f[3];
      size_t i0[3], i1[3];
      for (int c = 0; c < 3; ++c) {
        x[c] = float(p[c]) / 65535.0f;
        float coord = x[c] * top;
        if (coord > top) coord = top;
        i0[c] = size_t(coord);
        f[c] = coord - float(i0[c]);
        i1[c] = i0[c] + 1 < n ? i0[c] + 1 : i0[c];
      }
      const size_t g0b0 = (i0[2] * n + i0[1]) * n, g1b0 = (i0[2] * n + i1[1]) * n;
      const size_t g0b1 = (i1[2] * n + i0[1]) * n, g1b1 = (i1[2] * n + i1[1]) * n;
      const uint8_t* c000 = t + (g0b0 + i0[0]) * 4;
      const uint8_t* c100 = t + (g0b0 + i1[0]) * 4;
      const uint8_t* c010 = t + (g1b0 + i0[0]) * 4;
      const uint8_t* c110 = t + (g1b0 + i1[0]) * 4;
      const uint8_t* c001 = t + (g0b1 + i0[0]) * 4;
      const uint8_t* c101 = t + (g0b1 + i1[0]) * 4;
      const uint8_t* c011 = t + (g1b1 + i0[0]) * 4;
      const uint8_t* c111 = t + (g1b1 + i1[0]) * 4;
      for (int c = 0; c < 3; ++c) {
        const float e00 = lerp(unit[c000[c]], unit[c100[c]], f[0]);
        const float e10 = lerp(unit[c010[c]], unit[c110[c]], f[0]);
        const float e01 = lerp(unit[c001[c]], unit[c101[c]], f[0]);
        const float e11 = lerp(unit[c011[c]], unit[c111[c]], f[0]);
        const float v = lerp(lerp(e00, e10, f[1]), lerp(e01, e11, f[1]), f[2]);
        float out = ((v - x[c]) * strength + x[c]) * 65535.0f;
        out = out > 0.0f ? (out < 65535.0f ? out : 65535.0f) : 0.0f;
        p[c] = uint16_t(out);
      }
    }
  };
  // Runs on whichever data-parallel pool is current (the export pool inside the batch worker).
  try {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kPixelsPerTask), run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[apply_lut_rgb16] exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[apply_lut_rgb16] unknown exception\n");
  }
}

}  // namespace orvelo::engine
