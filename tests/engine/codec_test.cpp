// The program's JPEG codec against stb_image, which decoded pyramids before it: on real camera
// photos the two decoders differ by their IDCT and upsampling rounding only, and what the 16-bit
// encoder writes decodes back within the same bound.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "image_decode.h"
#include "orvelo/jpeg16.h"

namespace orvelo {
namespace {

// The bound the two decoders keep on photos: no sample further apart than this, and on average
// well under one level.
constexpr int kMaxLevels = 6;
constexpr double kMeanLevels = 0.5;

struct Diff {
  int worst = 0;
  double mean = 0;
};

Diff compare(const uint8_t* a, const uint8_t* b, size_t pixels, int a_ch, int b_ch) {
  Diff d;
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      const int v = std::abs(int(a[i * a_ch + c]) - int(b[i * b_ch + c]));
      sum += v;
      d.worst = std::max(d.worst, v);
    }
  d.mean = sum / double(pixels * 3);
  return d;
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Codec, CameraPhotosDecodeWithinTheBoundOfStb) {
  const std::filesystem::path dir = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "goexif samples are not installed";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jpg") continue;
    const auto bytes = file_bytes(entry.path());
    int w = 0, h = 0, n = 0;
    std::unique_ptr<uint8_t, void (*)(void*)> peer(stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4), stbi_image_free);
    if (!peer) continue;  // files stb never read are not the point here
    auto ours = engine::quill_image_io(entry.path().string());
    ASSERT_TRUE(ours.pixels) << entry.path();
    ASSERT_EQ(int(ours.width), w) << entry.path();
    ASSERT_EQ(int(ours.height), h) << entry.path();
    const Diff d = compare(ours.pixels.get(), peer.get(), size_t(w) * h, 4, 4);
    EXPECT_LE(d.worst, kMaxLevels) << entry.path();
    EXPECT_LT(d.mean, kMeanLevels) << entry.path();
    ++compared;
  }
  EXPECT_GE(compared, 5);
}

TEST(Codec, EncodedPhotosDecodeBackWithinTheSameBound) {
  // A smooth photo-like field at full quality and full chroma: only the codec's rounding remains.
  const uint32_t w = 321, h = 203;
  std::vector<uint16_t> rgb16(size_t(w) * h * 3);
  std::vector<uint8_t> rgb8(rgb16.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double v = 0.5 + 0.4 * std::sin(x * (0.02 + 0.01 * c) + y * 0.013 * (c + 1));
        const size_t i = (size_t(y) * w + x) * 3 + c;
        rgb16[i] = uint16_t(std::lround(v * 65535));
        rgb8[i] = uint8_t((rgb16[i] + 128u) / 257u);
      }
  const auto jpeg = engine::encode_rgb16_to_jpeg(rgb16, w, h, 100);
  ASSERT_FALSE(jpeg.empty());
  int dw = 0, dh = 0, n = 0;
  std::unique_ptr<uint8_t, void (*)(void*)> back(stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &dw, &dh, &n, 3), stbi_image_free);
  ASSERT_TRUE(back);
  ASSERT_EQ(uint32_t(dw), w);
  const Diff d = compare(back.get(), rgb8.data(), size_t(w) * h, 3, 3);
  EXPECT_LE(d.worst, kMaxLevels);
  EXPECT_LT(d.mean, kMeanLevels);
}

}  // namespace
}  // namespace orvelo
