#pragma once
// The fixed-size resampling around the segmentation model: RGBA image -> 3 x 320 x 320 input
// planes, and the 320 x 320 probability plane -> a width x height mask of 0 and 255.
#include <cstdint>
#include <span>

namespace orvelo::engine::ai {

inline constexpr uint32_t kModelSide = 320;
inline constexpr uint32_t kPlaneLen = kModelSide * kModelSide;

// One output sample of a bilinear axis: s = scale x (index + 0.5) - 0.5, the lower tap floor(s)
// clamped to the input, the upper one past it (clamped too), and the fraction against the clamped
// lower tap (below 0 at the start of an enlarged axis, so the first two inputs are extended).
struct Tap {
  uint32_t lo, hi;
  float frac;
};
Tap bilinear_tap(float scale, uint32_t index, uint32_t in_len);

// Red, green and blue of `rgba` (width x height x 4 bytes) resized to 320 x 320 each, rows first
// and then columns, as three planes of 0..255 floats one after the other.
void resize_to_model_planes(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float* planes);

// (v - mean) / std per channel plane, in place.
void normalise_planes(float* planes);

// The 320 x 320 probabilities resized to width x height in one bilinear pass; 255 where the value
// is above 0.5, else 0. `mask` holds width x height bytes.
void probabilities_to_mask(const float* probs, uint32_t width, uint32_t height, uint8_t* mask);

}  // namespace orvelo::engine::ai
