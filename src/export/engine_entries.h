#pragma once
// Engine entries the export pipeline calls. The 16-bit LUT entry is declared weak until it is part
// of the engine, so its absence reads as "no LUT step" instead of a build error.
#include <cstdint>
#include <span>

#include "orvelo/jpeg16.h"
#include "orvelo/raw.h"

namespace orvelo::engine {

__attribute__((weak)) void apply_lut_rgb16(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size,
                                           float strength);

}  // namespace orvelo::engine
