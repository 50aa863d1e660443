// 16-bit RGB to a baseline JPEG through the program's codec (libjpeg-turbo). libjpeg-turbo
// writes sides up to 65500 pixels; the few wider or taller images go through stb_image_write,
// compiled here only for them.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <tbb/parallel_for.h>

#include "orvelo/codec.h"
#include "orvelo/jpeg16.h"

#include "guard.h"

namespace orvelo::engine {
namespace {

constexpr uint32_t kMaxJpegEdge = 65535;
constexpr uint32_t kMaxCodecEdge = 65500;  // libjpeg-turbo's JPEG_MAX_DIMENSION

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

std::vector<uint8_t> encode_wide(const uint8_t* rgb, uint32_t width, uint32_t height, int q) {
  std::vector<uint8_t> out;
  Sink sink{&out, nullptr};
  const int ok = stbi_write_jpg_to_func(append_chunk, &sink, int(width), int(height), 3, rgb, q);
  if (sink.error) std::rethrow_exception(sink.error);
  if (!ok) {
    std::fputs("[encode_rgb16_to_jpeg] stbi_write_jpg_to_func failed\n", stderr);
    return {};
  }
  return out;
}
// n x 3 must fit the writer's signed 32-bit sample count.
constexpr uint64_t kMaxJpegPixels = 715'827'882;

std::vector<uint8_t> encode_core(std::span<const uint16_t> rgb16, uint32_t width, uint32_t height, int32_t quality) {
  if (rgb16.size() / 3 < uint64_t(width) * height) return {};
  if (width == 0 || height == 0 || width > kMaxJpegEdge || height > kMaxJpegEdge) return {};
  const uint64_t n = uint64_t(width) * height;
  if (n > kMaxJpegPixels) return {};

  std::unique_ptr<uint8_t[]> bytes(new uint8_t[n * 3]);  // written in full below
  const uint16_t* src = rgb16.data();
  uint8_t* dst = bytes.get();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n * 3, size_t(1) << 20), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) dst[i] = uint8_t((uint32_t(src[i]) + 128u) / 257u);
  });

  const int q = std::clamp<int32_t>(quality, 1, 100);
  if (width > kMaxCodecEdge || height > kMaxCodecEdge) return encode_wide(dst, width, height, q);
  std::vector<uint8_t> out;
  std::string error;
  if (!codec::encode_jpeg_rgb8(dst, width, height, q, out, error)) {
    std::fprintf(stderr, "[encode_rgb16_to_jpeg] JPEG encoder failed: %s\n", error.c_str());
    return {};
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode_rgb16_to_jpeg(std::span<const uint16_t> rgb16, uint32_t width, uint32_t height, int32_t quality) {
  return guarded("encode_rgb16_to_jpeg", std::vector<uint8_t>{}, [&] { return encode_core(rgb16, width, height, quality); });
}

}  // namespace orvelo::engine
