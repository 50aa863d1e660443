#pragma once
// An 8 x 8 bitmap font of the Basic Latin block.
#include <cstdint>

namespace orvelo {

// Glyph rows of code points 0..127, top to bottom; bit j of a row is the pixel in column j from the left.
extern const uint8_t kFont8x8[128][8];

}  // namespace orvelo
