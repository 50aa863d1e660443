#pragma once
// Interleaved 8-bit pixel buffers and the one length rule every pixel-taking caller applies.
#include <cstdint>
#include <span>

#include "orvelo/expected.h"

namespace orvelo {

inline constexpr uint32_t kMaxImageEdge = 32768;
inline constexpr uint64_t kMaxImagePixels = 150'000'000;

// Expected byte length of a width x height x channels buffer, or the sentence naming the broken limit.
Expected<uint64_t> checked_pixel_buffer_len(uint32_t width, uint32_t height, uint32_t channels);

namespace engine {
// Complements the first three bytes of each 3- or 4-channel pixel; anything else is left alone.
void invert_pixels_inplace(std::span<uint8_t> pixels, uint32_t width, uint32_t height, uint32_t channels);
}  // namespace engine

}  // namespace orvelo
