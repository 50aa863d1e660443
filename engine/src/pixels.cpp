/*
 * Validates image dimensions before giving their buffer length, and inverts 8-bit colour samples
 * in place.
 */
#include "orvelo/pixels.h"

#include <string>

namespace orvelo {

Expected<uint64_t> checked_pixel_buffer_len(uint32_t width, uint32_t height, uint32_t channels) {
  if (width == 0 || height == 0 || channels == 0) return fail("Image dimensions and channels must be non-zero");
  if (width > kMaxImageEdge || height > kMaxImageEdge)
    return fail("Image edge exceeds the " + std::to_string(kMaxImageEdge) + " pixel limit");
  // Widening first keeps the product of two 32-bit edges from wrapping.
  const uint64_t pixels = uint64_t(width) * height;
  if (pixels > kMaxImagePixels)
    return fail("Image exceeds the " + std::to_string(kMaxImagePixels / 1'000'000) + " megapixel limit");
  return pixels * channels;
}

namespace engine {

void invert_pixels_inplace(std::span<uint8_t> pixels, uint32_t, uint32_t, uint32_t channels) {
  if (pixels.empty() || channels == 0) return;
  if (channels != 3 && channels != 4) return;
  // Division drops an incomplete last pixel: 10 bytes at 3 channels invert three pixels and leave
  // the tenth byte alone.
  const size_t count = pixels.size() / channels;
  uint8_t* p = pixels.data();
  for (size_t i = 0; i < count; ++i, p += channels) {
    // The complement equals 255 minus the sample, so 10 becomes 245; a fourth channel is left as
    // it is.
    p[0] = uint8_t(~p[0]);
    p[1] = uint8_t(~p[1]);
    p[2] = uint8_t(~p[2]);
  }
}

}  // namespace engine
}  // namespace orvelo
