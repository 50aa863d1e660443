#pragma once
// Baseline JPEG from 16-bit RGB samples (reduced to 8 bits), built in memory without metadata.
#include <cstdint>
#include <span>
#include <vector>

namespace orvelo::engine {

// Empty when the slice is short, a side is 0 or above 65535, or the writer fails. Quality is
// clamped to 1..100; above 90 chroma is kept at full resolution.
std::vector<uint8_t> encode_rgb16_to_jpeg(std::span<const uint16_t> rgb16, uint32_t width, uint32_t height, int32_t quality);

}  // namespace orvelo::engine
