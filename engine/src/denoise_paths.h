#pragma once
// The denoise with the vector path switchable, so tests can hold the portable path to the same bytes.
#include <cstdint>
#include <span>
#include <vector>

namespace orvelo::engine {

std::vector<uint8_t> magic_denoise_paths(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma_spatial,
                                         float sigma_range, uint32_t radius, bool allow_simd);

}  // namespace orvelo::engine
