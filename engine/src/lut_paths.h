#pragma once
// The LUT application entries with the vector path switchable, so tests can hold both paths to the same bytes.
#include <cstdint>
#include <span>

namespace orvelo::engine {

void apply_lut_8bit_paths(std::span<const uint8_t> table, uint32_t size, std::span<uint8_t> pixels, uint32_t channels,
                          bool allow_simd);
void apply_lut_rgb16_paths(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size, float strength,
                           bool allow_simd);

}  // namespace orvelo::engine
