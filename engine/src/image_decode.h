#pragma once
// Image files for pyramids: stb_image decoding under the decode budget.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvelo::engine {

inline constexpr uint32_t kDecodeMaxEdge = 32768;
inline constexpr uint64_t kDecodeBudgetPixels = 150'000'000;

// Frees a buffer the decoder allocated.
struct DecoderBufferFree {
  void operator()(uint8_t* p) const noexcept;
};
using DecoderBuffer = std::unique_ptr<uint8_t[], DecoderBufferFree>;

struct DecodedImage {
  DecoderBuffer pixels;  // width x height x 4 bytes, RGBA8; null when decoding failed
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
};

// Header-only size of an image file as the decoder sees it; false when it cannot be read.
bool probe_image_file(const std::string& path, int& width, int& height);

// Decodes `path` to RGBA8 when its header fits the budget; every refusal writes its line to
// standard error and answers an empty image, with a short sentence in `reason` when given.
DecodedImage quill_image_io(std::string_view path, std::string* reason = nullptr);

}  // namespace orvelo::engine
