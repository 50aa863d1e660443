/*
 * Writes small images into a temporary directory, decodes them from disk and compares pixels,
 * sizes, error text and reasons with what was written. Refused files are checked by their stderr
 * line and reason string, lossless ones byte for byte, and JPEG against a second decoder within a
 * tolerance. Source pixels are mostly RGB while the decoder answers RGBA, so expected data is
 * widened with opaque alpha first. Two tests go on through the pyramid calls, where a handle of 0
 * means failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_decode.h"
#include "image_files.h"
#include "orvelo/pyramid.h"

namespace {

namespace engine = orvelo::engine;
using fixtures::TempDir;

// Copies the pixels out so vectors can be compared with ==. The image must have decoded, hence the
// pixel assertions before the calls; the size_t cast keeps the byte count from wrapping in 32
// bits.
std::vector<uint8_t> decoded_bytes(const engine::DecodedImage& img) {
  return {img.pixels.get(), img.pixels.get() + size_t(img.width) * img.height * 4};
}

std::vector<uint8_t> rgba_of(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out;
  // Steps by whole pixels, so the length must be a multiple of 3 or the last step would read past
  // the end.
  for (size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  return out;
}

TEST(ImageDecode, BudgetIsCheckedOnTheHeaderBeforeDecoding) {
  TempDir dir;
  struct Case {
    uint32_t w, h;
    std::string line;  // after "[quill_image_io] "
    std::string reason;
  };
  // The area limit is inclusive: 15000x10000 is exactly 150,000,000 pixels and reaches the
  // decoder, as does 32768x4577 at 149,979,136, while one more row gives 150,011,904 and is
  // refused. The printed megapixels are whole numbers, so that refusal still reads 150 MP. The
  // 32769-pixel cases break the edge limit alone, with an area that prints as 0 MP.
  const Case cases[] = {
      {32768, 4578, "Image exceeds decode budget: 32768x4578 (150 MP, max 150 MP)",
       "32768x4578 (150 MP) exceeds the limit of 150 MP"},
      {20000, 10000, "Image exceeds decode budget: 20000x10000 (200 MP, max 150 MP)",
       "20000x10000 (200 MP) exceeds the limit of 150 MP"},
      {32769, 1, "Image exceeds decode budget: 32769x1 (0 MP, max 150 MP)", "32769x1 exceeds the edge limit of 32768 pixels"},
      {1, 32769, "Image exceeds decode budget: 1x32769 (0 MP, max 150 MP)", "1x32769 exceeds the edge limit of 32768 pixels"},
      // Within budget, so the decoder runs and finds no pixel data.
      {32768, 4577, "Failed to load image: ", "the image data could not be decoded"},
      {15000, 10000, "Failed to load image: ", "the image data could not be decoded"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("h" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    fixtures::write_png_header_only(path, c.w, c.h);
    testing::internal::CaptureStderr();
    std::string reason;
    auto img = engine::quill_image_io(path, &reason);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(img.pixels);
    EXPECT_EQ(img.width + img.height + img.channels, 0u);
    // A table line ending in a space stands for a message that finishes with the path, which is
    // known only once the temporary directory exists.
    const std::string want = "[quill_image_io] " + c.line + (c.line.back() == ' ' ? path : "") + "\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(ImageDecode, UnreadableHeadersAreRefusedAtTheProbe) {
  TempDir dir;
  const std::string png = dir.file("src.png");
  fixtures::write_png(png, 16, 8, 3, fixtures::position_pattern(16, 8, 3));
  const std::string webp = dir.file("x.webp"), tiff = dir.file("x.tiff"), junk = dir.file("junk.jpg"),
                    empty = dir.file("empty.png");
  fixtures::convert(png, webp);
  fixtures::convert(png, tiff);
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("this is not an image at all", f);
  std::fclose(f);
  // Opening for writing and closing at once leaves a file of zero bytes.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  for (const std::string& path : {webp, tiff, junk, empty, dir.file("missing.png"), dir.file("")}) {
    testing::internal::CaptureStderr();
    std::string reason;
    EXPECT_EQ(engine::create_pyramid_from_file(path, 128, &reason), 0u) << path;
    // The tag names the decoder although the pyramid call was made, and the exact match also rules
    // out a second line from the pyramid code.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quill_image_io] Failed to read image header: " + path + "\n");
    EXPECT_EQ(reason, "the file is not an image this decoder reads");
  }
}

TEST(ImageDecode, LosslessFormatsDecodeToTheExactPixels) {
  TempDir dir;
  // Few colours, so GIF's palette holds them all.
  std::vector<uint8_t> rgb(40 * 24 * 3);
  // 37 is odd, so v runs through all 16 values, and i % 7 adds 7 more independent ones: 112
  // colours over 960 pixels, well under GIF's 256. The largest products are 195, 105 and 180, so
  // no byte wraps.
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    const uint8_t v = uint8_t((i * 37) % 16);
    rgb[i * 3] = uint8_t(v * 13);
    rgb[i * 3 + 1] = uint8_t(v * 7);
    rgb[i * 3 + 2] = uint8_t(i % 7 * 30);
  }
  const std::string png = dir.file("src.png");
  fixtures::write_png(png, 40, 24, 3, rgb);
  const auto want = rgba_of(rgb);
  for (const char* ext : {"png", "bmp", "ppm", "psd", "gif"}) {
    const std::string path = std::string(ext) == "png" ? png : dir.file(std::string("x.") + ext);
    // Dithering would scatter neighbouring palette colours and break the exact comparison. The PNG
    // is the source itself and needs no conversion.
    if (path != png) fixtures::convert(png, path, std::string(ext) == "bmp" ? "-type truecolor" : "-dither None");
    auto img = engine::quill_image_io(path);
    ASSERT_TRUE(img.pixels) << ext;
    EXPECT_EQ(img.width, 40u) << ext;
    EXPECT_EQ(img.height, 24u) << ext;
    EXPECT_EQ(img.channels, 4u) << ext;
    EXPECT_EQ(decoded_bytes(img), want) << ext;
  }
  // Radiance HDR is read as 8-bit after tone mapping; ImageMagick's TGA rows are stored top first
  // under a bottom-left origin flag, which the reader honours. Only their sizes are compared.
  for (const char* ext : {"hdr", "tga"}) {
    const std::string path = dir.file(std::string("x.") + ext);
    fixtures::convert(png, path);
    auto img = engine::quill_image_io(path);
    ASSERT_TRUE(img.pixels) << ext;
    EXPECT_EQ(img.width, 40u) << ext;
    EXPECT_EQ(img.height, 24u) << ext;
  }
}

// 16-bit samples become their high byte; grey fills R, G and B.
TEST(ImageDecode, SixteenBitFilesDecodeToTheirHighBytes) {
  TempDir dir;
  std::vector<uint8_t> rgb(33 * 17 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 29 + i / 7);
  const std::string png = dir.file("src.png");
  fixtures::write_png(png, 33, 17, 3, rgb);
  std::vector<uint8_t> grey(33 * 17 * 4);
  // Grey is taken from the red sample because the conversions below separate the R channel.
  // Widening to 16 bits multiplies by 257, so 200 becomes 51400, or 0xC8C8, whose high byte is 200
  // again.
  for (size_t i = 0; i < 33 * 17; ++i) grey[i * 4] = grey[i * 4 + 1] = grey[i * 4 + 2] = rgb[i * 3], grey[i * 4 + 3] = 255;
  struct Case {
    const char* name;
    std::string options;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"x16.ppm", "-depth 16", rgba_of(rgb)},
      {"x16.png", "-depth 16", rgba_of(rgb)},
      {"x16.pgm", "-channel R -separate -depth 16", grey},
      {"x16g.png", "-channel R -separate -depth 16 -define png:color-type=0", grey},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    fixtures::convert(png, path, c.options);
    auto img = engine::quill_image_io(path);
    ASSERT_TRUE(img.pixels) << c.name;
    EXPECT_EQ(decoded_bytes(img), c.want) << c.name;
  }
}

// A Radiance file cut inside its run-length scanlines, or inside its header, still ends: the
// decoder's own reader would loop forever on the zeros past the end.
TEST(ImageDecode, TruncatedRadianceFilesFinish) {
  TempDir dir;
  const std::string png = dir.file("src.png"), hdr = dir.file("full.hdr");
  fixtures::write_png(png, 64, 32, 3, fixtures::position_pattern(64, 32, 3));
  fixtures::convert(png, hdr);
  const auto size = std::filesystem::file_size(hdr);
  // Above 200 bytes, size / 2 is at least 100, so the four cut lengths differ and so do their file
  // names; copy_file fails if its target already exists.
  ASSERT_GT(size, 200u);
  for (uintmax_t keep : {size - 1, size / 2, uintmax_t(80), uintmax_t(12)}) {
    const std::string cut = dir.file("cut" + std::to_string(keep) + ".hdr");
    std::filesystem::copy_file(hdr, cut);
    std::filesystem::resize_file(cut, keep);
    // The decode runs in a child process, so a hang ends with SIGALRM after 20 seconds and fails
    // the exit-code check instead of stalling the suite. Both a refusal and a picture of the full
    // 64x32 size count as success. _Exit skips destructors, so the child cleans up nothing the
    // parent still needs.
    EXPECT_EXIT(
        {
          alarm(20);
          auto img = engine::quill_image_io(cut);
          std::_Exit(img.pixels && (img.width != 64 || img.height != 32) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "")
        << keep << " of " << size << " bytes";
  }
  // The uncut file has to decode, or the loop above could pass by refusing everything.
  auto whole = engine::quill_image_io(hdr);
  ASSERT_TRUE(whole.pixels);
  EXPECT_EQ(whole.width, 64u);
}

TEST(ImageDecode, RgbaPngKeepsItsAlphaThroughThePyramid) {
  TempDir dir;
  const auto px = fixtures::position_pattern(300, 130, 4);
  const std::string path = dir.file("rgba.png");
  fixtures::write_png(path, 300, 130, 4, px);
  const uint64_t h = engine::create_pyramid_from_file(path, 128);
  ASSERT_NE(h, 0u);
  // Three levels fit repeated halving down to one 128-pixel tile: 300x130, then 150x65, then 75
  // pixels wide.
  EXPECT_EQ(engine::get_pyramid_meta(h).num_levels, 3u);
  // The fourth channel of the pattern is part of the comparison, so alpha lost or forced to 255
  // would show here. The handle is dropped only after this last use.
  EXPECT_EQ(engine::reassemble_pyramid(h), px);
  engine::drop_pyramid(h);
}

TEST(ImageDecode, JpegMatchesLibjpegTurboWithinIdctDifferences) {
  TempDir dir;
  // Neither side is a multiple of 8 (257 is 32 * 8 + 1, 131 is 16 * 8 + 3), so the partial blocks
  // at the right and bottom edges are compared too.
  const uint32_t w = 257, h = 131;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.05));
      p[1] = uint8_t(128 + 100 * std::cos(y * 0.07));
      p[2] = uint8_t((x + y) / 2);
    }
  const std::string path = dir.file("photo.jpg");
  fixtures::write_jpeg(path, w, h, rgb, 90);
  int tw = 0, th = 0;
  const auto peer = fixtures::turbo_decode_rgb(path, tw, th);
  auto img = engine::quill_image_io(path);
  ASSERT_TRUE(img.pixels);
  ASSERT_EQ(int(img.width), tw);
  ASSERT_EQ(int(img.height), th);
  const auto ours = decoded_bytes(img);
  double sum = 0;
  int worst = 0;
  // The two indexes advance together, 4 bytes for RGBA and 3 for RGB; the size assertions above
  // keep j inside peer.
  for (size_t i = 0, j = 0; i < ours.size(); i += 4, j += 3) {
    ASSERT_EQ(ours[i + 3], 255);
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(int(ours[i + c]) - int(peer[j + c]));
      sum += d;
      worst = std::max(worst, d);
    }
  }
  // The mean catches a slight shift over the whole picture that the looser limit of 8 on a single
  // sample would let through.
  EXPECT_LT(sum / double(peer.size()), 1.0);
  EXPECT_LE(worst, 8);
}

}  // namespace
