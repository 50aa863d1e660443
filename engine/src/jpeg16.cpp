// The one translation unit that compiles stb_image_write.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdio>
#include <exception>

#include "orvelo/jpeg16.h"

#include "guard.h"

namespace orvelo::engine {
namespace {

constexpr uint32_t kMaxJpegEdge = 65535;
// n x 3 must fit the writer's signed 32-bit sample count.
constexpr uint64_t kMaxJpegPixels = 715'827'882;

struct Sink {
  std::vector<uint8_t>* out;
  std::exception_ptr error;  // an allocation failure must not unwind through the C writer
};

void append_chunk(void* ctx, void* data, int size) {
  auto* sink = static_cast<Sink*>(ctx);
  if (sink->error || size <= 0) return;
  try {
    const auto* p = static_cast<const uint8_t*>(data);
    sink->out->insert(sink->out->end(), p, p + size);
  } catch (...) {
    sink->error = std::current_exception();
  }
}

std::vector<uint8_t> encode_core(std::span<const uint16_t> rgb16, uint32_t width, uint32_t height, int32_t quality) {
  if (rgb16.size() / 3 < uint64_t(width) * height) return {};
  if (width == 0 || height == 0 || width > kMaxJpegEdge || height > kMaxJpegEdge) return {};
  const uint64_t n = uint64_t(width) * height;
  if (n > kMaxJpegPixels) return {};

  std::vector<uint8_t> bytes(n * 3);
  const uint16_t* src = rgb16.data();
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((uint32_t(src[i]) + 128u) / 257u);

  const int q = std::clamp<int32_t>(quality, 1, 100);
  std::vector<uint8_t> out;
  Sink sink{&out, nullptr};
  const int ok = stbi_write_jpg_to_func(append_chunk, &sink, int(width), int(height), 3, bytes.data(), q);
  if (sink.error) std::rethrow_exception(sink.error);
  if (!ok) {
    std::fputs("[encode_rgb16_to_jpeg] stbi_write_jpg_to_func failed\n", stderr);
    return {};
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode_rgb16_to_jpeg(std::span<const uint16_t> rgb16, uint32_t width, uint32_t height, int32_t quality) {
  return guarded("encode_rgb16_to_jpeg", std::vector<uint8_t>{}, [&] { return encode_core(rgb16, width, height, quality); });
}

}  // namespace orvelo::engine
