#pragma once
// 3D look-up tables: edge N (2..65), N^3 RGBA8 entries, red index fastest.
#include <cstdint>

#include "orvelo/expected.h"

namespace orvelo {

inline constexpr uint32_t kMaxLutSize = 65;

// Byte length N^3 x 4 of a table of edge N, or the sentence refusing the size.
Expected<uint64_t> lut_buffer_len(uint32_t size);

}  // namespace orvelo
