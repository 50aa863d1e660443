#pragma once
// Engine entries the export pipeline calls, while some of them are still on their way into the
// engine: an entry that is not there reads as a failed call instead of a build error.
#include <cstdint>
#include <span>
#include <vector>

#if __has_include("orvelo/raw.h")
#include "orvelo/raw.h"
#define ORVELO_HAVE_RAW16 1
#endif
#if __has_include("orvelo/jpeg16.h")
#include "orvelo/jpeg16.h"
#define ORVELO_HAVE_JPEG16 1
#endif

namespace orvelo::engine {

#ifndef ORVELO_HAVE_RAW16
inline std::vector<uint16_t> decode_raw_to_rgb16(std::span<const uint8_t>, uint32_t& width, uint32_t& height) {
  width = height = 0;
  return {};
}
#endif
#ifndef ORVELO_HAVE_JPEG16
inline std::vector<uint8_t> encode_rgb16_to_jpeg(std::span<const uint16_t>, uint32_t, uint32_t, int32_t) { return {}; }
#endif
__attribute__((weak)) void apply_lut_rgb16(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size,
                                           float strength);

}  // namespace orvelo::engine
