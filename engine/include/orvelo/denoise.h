#pragma once
// Edge-preserving denoise: a bilateral filter over RGBA8 pixels, rows in parallel on the global pool.
#include <cstdint>
#include <span>
#include <vector>

namespace orvelo::engine {

// A new width x height RGBA buffer: each colour is the mean of its (2r+1)^2 neighbours (borders repeat)
// weighted by distance and by colour difference, truncated; alpha is copied. The radius is clamped to 1..4.
// `rgba` must hold width x height x 4 bytes. Throws std::bad_alloc when the output cannot be allocated.
std::vector<uint8_t> magic_denoise(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma_spatial,
                                   float sigma_range, uint32_t radius);

}  // namespace orvelo::engine
