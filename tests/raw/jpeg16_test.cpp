// 16-bit RGB to baseline JPEG: sample reduction, quality clamp, size limits; decoded with libjpeg-turbo.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

#include "orvelo/jpeg16.h"

namespace orvelo {
namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<uint16_t>;

// A failed decompression leaves this at its defaults, so a test notices it as a size of 0 x 0 or
// an empty rgb.
struct Decoded {
  int width = 0, height = 0;
  Bytes rgb;
};

// The header is read first because its width and height set the size of the pixel buffer.
Decoded decode(const Bytes& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp, &colorspace) == 0) {
    d.rgb.resize(size_t(d.width) * d.height * 3);
    // A pitch of 0 means rows packed at width x 3 bytes, which is how rgb was sized.
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0) d = {};
  }
  tjDestroy(tj);
  return d;
}

// The frame header: its marker, size and the first component's sampling factors (libjpeg-turbo
// itself refuses to decode sides above 65500).
struct Frame {
  uint8_t marker = 0, luma_sampling = 0;
  int width = 0, height = 0;
  bool has_app1 = false;
};
// Steps from segment to segment, starting after the two-byte start marker. A segment's length
// counts its own two bytes but not the two of the marker, hence the step of 2 + len. If no frame
// header turns up, marker stays 0.
Frame frame_of(const Bytes& jpeg) {
  Frame f;
  for (size_t p = 2; p + 4 <= jpeg.size() && jpeg[p] == 0xFF;) {
    const uint8_t m = jpeg[p + 1];
    const size_t len = size_t(jpeg[p + 2]) << 8 | jpeg[p + 3];
    if (m == 0xE1) f.has_app1 = true;
    // 0xC4 would be a Huffman table, so the range ends at 0xC3.
    if (m >= 0xC0 && m <= 0xC3) {
      f.marker = m;
      // The payload starts at p + 4 with the precision byte, then height before width, both
      // big-endian.
      f.height = jpeg.at(p + 5) << 8 | jpeg.at(p + 6);
      f.width = jpeg.at(p + 7) << 8 | jpeg.at(p + 8);
      // Offset 7 skips precision, height, width, the component count and the first component's id.
      // The high nibble is the horizontal factor, the low one the vertical.
      f.luma_sampling = jpeg.at(p + 4 + 7);
    }
    // Entropy-coded data follows the scan header and has no segment lengths to step by.
    if (m == 0xDA) break;
    p += 2 + len;
  }
  return f;
}

Samples flat(uint32_t w, uint32_t h, uint16_t v) { return Samples(size_t(w) * h * 3, v); }

// The samples sit on both sides of a step: 385 + 128 = 513 is one short of 2 x 257 and gives 1,
// while 386 reaches 514 and gives 2.
TEST(Jpeg16, SamplesReduceByRoundedDivisionBy257) {
  struct Case {
    uint16_t sample;
    uint8_t byte;
  };
  // (v + 128) / 257: 127 -> 0, 255 and 256 -> 1, 32768 -> 128.
  const Case cases[] = {{0, 0}, {127, 0}, {128, 0}, {255, 1}, {256, 1}, {385, 1}, {386, 2}, {32768, 128}, {257 * 100, 100}, {65535, 255}};
  for (const auto& c : cases) {
    // A flat grey block at full quality decodes to its exact level.
    const Bytes jpeg = engine::encode_rgb16_to_jpeg(flat(16, 16, c.sample), 16, 16, 100);
    const Decoded d = decode(jpeg);
    // Without this check a failed decode would pass, since the loop below would have no bytes to
    // compare.
    ASSERT_EQ(d.width, 16);
    for (uint8_t b : d.rgb) ASSERT_EQ(b, c.byte) << "sample " << c.sample;
  }
}

TEST(Jpeg16, QualityIsClampedAndDecidesChromaSubsampling) {
  Samples img(32 * 24 * 3);
  // The product wraps at 65536, which gives busy content whose encoding differs even between
  // qualities 50 and 51.
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint16_t(i * 2741);
  auto enc = [&](int q) { return engine::encode_rgb16_to_jpeg(img, 32, 24, q); };
  EXPECT_EQ(enc(0), enc(1));
  EXPECT_EQ(enc(-50), enc(1));
  EXPECT_EQ(enc(250), enc(100));
  EXPECT_NE(enc(50), enc(51));
  // 0x22 means chroma at half size in both directions, 0x11 means full-size chroma; the switch
  // lies between 90 and 91.
  EXPECT_EQ(frame_of(enc(90)).luma_sampling, 0x22);
  EXPECT_EQ(frame_of(enc(91)).luma_sampling, 0x11);
  const Frame f = frame_of(enc(75));
  EXPECT_EQ(f.marker, 0xC0) << "baseline";
  EXPECT_FALSE(f.has_app1) << "no metadata";
}

TEST(Jpeg16, SizeLimits) {
  struct Case {
    const char* name;
    uint32_t w, h;
    size_t samples;
    bool encodes;
  };
  // A frame header holds each side in 16 bits, so 65535 is the longest that fits. The zero-sided
  // rows still pass 12 samples, so it is the side and not an empty buffer that is refused.
  const Case cases[] = {
      {"65535 x 1", 65535, 1, 65535 * 3, true},
      {"1 x 65535", 1, 65535, 65535 * 3, true},
      {"65536 x 1", 65536, 1, 65536 * 3, false},
      {"zero width", 0, 4, 12, false},
      {"zero height", 4, 0, 12, false},
      {"one sample short", 8, 8, 8 * 8 * 3 - 1, false},
      {"extra samples", 8, 8, 8 * 8 * 3 + 5, true},
  };
  for (const auto& c : cases) {
    const Bytes jpeg = engine::encode_rgb16_to_jpeg(Samples(c.samples, 40000), c.w, c.h, 80);
    EXPECT_EQ(!jpeg.empty(), c.encodes) << c.name;
    if (c.encodes) {
      const Frame f = frame_of(jpeg);
      EXPECT_EQ(f.width, int(c.w)) << c.name;
      EXPECT_EQ(f.height, int(c.h)) << c.name;
    }
  }
  // Samples past width x height x 3 are not read.
  Samples exact = flat(8, 8, 1000), longer = exact;
  longer.insert(longer.end(), 9, 65535);
  EXPECT_EQ(engine::encode_rgb16_to_jpeg(exact, 8, 8, 80), engine::encode_rgb16_to_jpeg(longer, 8, 8, 80));
}

TEST(Jpeg16, ColoursSurviveTheRoundTrip) {
  const uint32_t w = 64, h = 48;
  Samples img(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint16_t* p = &img[(size_t(y) * w + x) * 3];
      // The largest values are 63 x 1024 = 64512 and 47 x 1300 = 61100, so neither ramp wraps and
      // the image stays smooth enough for a tolerance of 4 levels.
      p[0] = uint16_t(x * 1024);
      p[1] = uint16_t(y * 1300);
      p[2] = 30000;
    }
  const Decoded d = decode(engine::encode_rgb16_to_jpeg(img, w, h, 95));
  ASSERT_EQ(d.rgb.size(), img.size());
  for (size_t i = 0; i < img.size(); ++i) EXPECT_NEAR(d.rgb[i], (img[i] + 128) / 257, 4) << i;
}

}  // namespace
}  // namespace orvelo
