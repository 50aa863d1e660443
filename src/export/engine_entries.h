#pragma once
// Engine entries the export pipeline calls. Declared weak until every one of them is linked into
// the engine, so a missing entry reads as a failed call instead of a link error.
#include <cstdint>
#include <span>
#include <vector>

namespace orvelo::engine {

__attribute__((weak)) std::vector<uint16_t> decode_raw_to_rgb16(std::span<const uint8_t> raw, uint32_t& width,
                                                                 uint32_t& height);
__attribute__((weak)) std::vector<uint8_t> encode_rgb16_to_jpeg(std::span<const uint16_t> rgb16, uint32_t width,
                                                                 uint32_t height, int32_t quality);
__attribute__((weak)) void apply_lut_rgb16(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size,
                                           float strength);

template <class F>
bool linked(F* entry) {
  return entry != nullptr;
}

}  // namespace orvelo::engine
