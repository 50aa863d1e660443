#include "export/decode.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/image_files.h"
#include "orvelo/codec.h"

namespace orvelo {
namespace {

struct Png16 {
  uint32_t width = 0, height = 0;
  int color = PNG_COLOR_TYPE_RGB;   // any 16-bit colour type
  std::vector<uint16_t> samples;    // interleaved, as many per pixel as the colour type has
  std::vector<uint8_t> exif;        // an eXIf chunk when not empty
};

void append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A 16-bit PNG in memory, written with libpng.
std::vector<uint8_t> encode_png16(const Png16& p) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "PNG write failed";
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, p.width, p.height, 16, p.color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!p.exif.empty()) png_set_eXIf_1(png, info, png_uint_32(p.exif.size()), const_cast<png_bytep>(p.exif.data()));
  png_write_info(png, info);
  png_set_swap(png);  // the samples are in the machine's order
  const size_t per_row = p.samples.size() / p.height;
  for (uint32_t y = 0; y < p.height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(p.samples.data() + y * per_row));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

uint8_t rounded(uint16_t v) { return uint8_t((uint32_t(v) + 128u) / 257u); }

// A little-endian TIFF block holding only an orientation tag.
std::vector<uint8_t> exif_orientation(uint16_t o) {
  return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(o), 0, 0, 0, 0, 0, 0, 0};
}

// Every 16-bit value, once as grey, reaches the export rounded, and the codec's other rule (the
// high byte, which the pyramid keeps) differs from it: the two are not the same decode.
TEST(ExportDecode, SixteenBitPngSamplesAreRoundedForEveryValue) {
  Png16 p{256, 256, PNG_COLOR_TYPE_GRAY, std::vector<uint16_t>(65536), {}};
  for (uint32_t v = 0; v < 65536; ++v) p.samples[v] = uint16_t(v);
  const auto bytes = encode_png16(p);
  for (uint32_t channels : {3u, 4u}) {
    auto img = decode_standard_image(bytes, channels);
    ASSERT_TRUE(img.ok()) << img.error();
    ASSERT_EQ(img->pixels.size(), size_t(65536) * channels);
    size_t wrong = 0;
    for (uint32_t v = 0; v < 65536; ++v) {
      const uint8_t* px = img->pixels.data() + size_t(v) * channels;
      const uint8_t want = rounded(uint16_t(v));
      wrong += px[0] != want || px[1] != want || px[2] != want || (channels == 4 && px[3] != 255);
    }
    EXPECT_EQ(wrong, 0u) << channels << " channels";
  }
  auto wide = decode_standard_image_rgb16(bytes);
  ASSERT_TRUE(wide.ok()) << wide.error();
  for (uint32_t v : {0u, 127u, 128u, 1000u, 32896u, 65407u, 65535u})
    EXPECT_EQ(wide->samples[size_t(v) * 3], rounded(uint16_t(v)) * 257u) << v;

  std::vector<uint8_t> high(65536 * 4);
  std::string error;
  ASSERT_TRUE(codec::decode_png_rgba8(bytes, high.data(), error)) << error;
  EXPECT_EQ(high[size_t(1000) * 4], 1000 >> 8);
  EXPECT_NE(high[size_t(1000) * 4], rounded(1000));
}

struct ColourCase {
  const char* name;
  int color;
  uint32_t channels;  // decoded
  std::vector<uint16_t> samples;  // 2 x 1 pixels in the file
  std::vector<uint8_t> want;
};

TEST(ExportDecode, SixteenBitPngColourTypesAndAlpha) {
  const ColourCase cases[] = {
      {"RGB to RGBA", PNG_COLOR_TYPE_RGB, 4, {0, 1000, 65535, 32896, 127, 128}, {0, 4, 255, 255, 128, 0, 0, 255}},
      {"RGBA to RGB drops alpha", PNG_COLOR_TYPE_RGB_ALPHA, 3, {1000, 2000, 3000, 0, 65535, 0, 65535, 40000},
       {4, 8, 12, 255, 0, 255}},
      {"RGBA keeps alpha rounded", PNG_COLOR_TYPE_RGB_ALPHA, 4, {1000, 2000, 3000, 0, 65535, 0, 65535, 40000},
       {4, 8, 12, 0, 255, 0, 255, 156}},
      {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 4, {1000, 65535, 40000, 1000}, {4, 4, 4, 255, 156, 156, 156, 4}},
  };
  for (const ColourCase& c : cases) {
    auto img = decode_standard_image(encode_png16({2, 1, c.color, c.samples, {}}), c.channels);
    ASSERT_TRUE(img.ok()) << c.name << ": " << img.error();
    EXPECT_EQ(img->channels, c.channels) << c.name;
    EXPECT_EQ(img->pixels, c.want) << c.name;
  }
}

// The eXIf chunk's orientation turns the decoded pixels upright.
TEST(ExportDecode, PngExifOrientationIsApplied) {
  // 2 x 1: red, then blue.
  const std::vector<uint16_t> px = {65535, 0, 0, 0, 0, 65535};
  struct Case {
    uint16_t orientation;
    uint32_t w, h;
    std::vector<uint8_t> want;
  } cases[] = {
      {1, 2, 1, {255, 0, 0, 0, 0, 255}},
      {2, 2, 1, {0, 0, 255, 255, 0, 0}},
      {6, 1, 2, {255, 0, 0, 0, 0, 255}},
      {8, 1, 2, {0, 0, 255, 255, 0, 0}},
  };
  for (const Case& c : cases) {
    auto img = decode_standard_image(encode_png16({2, 1, PNG_COLOR_TYPE_RGB, px, exif_orientation(c.orientation)}), 3);
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, c.w) << c.orientation;
    EXPECT_EQ(img->height, c.h) << c.orientation;
    EXPECT_EQ(img->pixels, c.want) << c.orientation;
  }
}

// Damaged and oversized PNGs fail with a sentence and no pixels.
TEST(ExportDecode, BrokenPngsFail) {
  Png16 p{64, 64, PNG_COLOR_TYPE_RGB, std::vector<uint16_t>(64 * 64 * 3, 5000), {}};
  auto good = encode_png16(p);
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  auto r = decode_standard_image(cut, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  // A header announcing 20000 x 20000 at 16 bits needs 3.2 GB, beyond the decoder's budget.
  std::vector<uint8_t> big = encode_png16({1, 1, PNG_COLOR_TYPE_RGB, {1, 2, 3}, {}});
  const uint8_t side[4] = {0, 0, 0x4E, 0x20};
  std::memcpy(big.data() + 16, side, 4);
  std::memcpy(big.data() + 20, side, 4);
  const uint32_t crc = fixtures::png_crc(std::vector<uint8_t>(big.begin() + 12, big.begin() + 29));
  for (int i = 0; i < 4; ++i) big[29 + i] = uint8_t(crc >> (24 - 8 * i));
  auto huge = decode_standard_image(big, 4);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("needs more than"), std::string::npos) << huge.error();
}

}  // namespace
}  // namespace orvelo

namespace orvelo {
namespace {

struct RowsSeen : DecodedRows {
  std::vector<uint32_t> ends;
  int stops = 0;
  void rows(std::span<uint16_t> samples, uint32_t w, uint32_t h, uint32_t end_row) override {
    EXPECT_EQ(samples.size(), size_t(w) * h * 3);
    ends.push_back(end_row);
  }
  void stop() noexcept override { ++stops; }
};

// A JPEG decoded to 16 bits in bands: the 8-bit decode times 257 whether the samples land in a
// new buffer or a reused one (larger, smaller, full of other values), the rows told in order up to
// the last, and the listener stopped once, also for a file cut short.
TEST(ExportDecode, JpegToSixteenBitsInBandsAndReusedBuffers) {
  const uint32_t w = 37, h = 53;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7 + i / 111);
  std::vector<uint8_t> jpeg;
  std::string error;
  ASSERT_TRUE(codec::encode_jpeg_rgb8(rgb.data(), w, h, 92, jpeg, error)) << error;
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + ptrdiff_t(jpeg.size() / 2));
  for (const std::vector<uint8_t>* file : {&jpeg, &cut}) {
    auto eight = decode_standard_image(*file, 3);
    ASSERT_TRUE(eight.ok()) << eight.error();
    std::vector<uint16_t> want(eight->pixels.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = uint16_t(eight->pixels[i] * 257);
    for (size_t spare_len : {size_t(0), want.size() + 999, want.size(), want.size() / 2}) {
      RowsSeen seen;
      auto got = decode_standard_image_rgb16(*file, &seen, std::vector<uint16_t>(spare_len, 0xABCD));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->width, w);
      EXPECT_EQ(got->height, h);
      EXPECT_EQ(got->samples, want) << spare_len;
      ASSERT_FALSE(seen.ends.empty());
      EXPECT_EQ(seen.ends.back(), h);
      EXPECT_TRUE(std::is_sorted(seen.ends.begin(), seen.ends.end()));
      EXPECT_EQ(seen.stops, 1);
    }
  }
}

}  // namespace
}  // namespace orvelo
