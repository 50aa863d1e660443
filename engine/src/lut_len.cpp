/*
 * Turns a LUT edge size into its table's byte count, size cubed times four, or a failure; size 2
 * gives 32 bytes.
 */
#include <string>

#include "orvelo/lut.h"

namespace orvelo {

Expected<uint64_t> lut_buffer_len(uint32_t size) {
  if (size < 2 || size > kMaxLutSize) return fail("LUT size must be between 2 and " + std::to_string(kMaxLutSize));
  uint64_t cube = 0, bytes = 0;
  if (__builtin_mul_overflow(uint64_t(size) * size, uint64_t(size), &cube) || __builtin_mul_overflow(cube, uint64_t(4), &bytes))
    return fail("LUT buffer size overflow");
  return bytes;
}

}  // namespace orvelo
