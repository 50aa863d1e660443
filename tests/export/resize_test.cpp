/*
 * Checks how export images are resized and watermarked, from target sizes and error texts down to
 * single pixels. The watermark tests pass a flat image and options to resize_and_watermark and
 * look at which samples changed; on black, lit turns the result into a map of drawn pixels. Target
 * sizes are tested without pixels through resize_target, and the Lanczos filter on its own against
 * ImageMagick's convert, which must be installed. Output samples are 16 bits wide but hold 8-bit
 * values times 257, so expected values are multiples of 257.
 */
#include "export/resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "scope/path_guard.h"
#include "core/fake_app.h"
#include "export/decode.h"
#include "export/font8x8.h"
#include "export/test_images.h"

namespace orvelo {
namespace {

// One value in all three channels, so a differing sample in the output was put there by the
// watermark. The size_t cast comes first to keep the product out of 32-bit arithmetic.
std::vector<uint16_t> flat16(uint32_t w, uint32_t h, uint16_t v) { return std::vector<uint16_t>(size_t(w) * h * 3, v); }

// For calls that must succeed. A failure is recorded with its message and yields an empty image,
// because the fatal ASSERT macros cannot be used in a function that returns a value.
Rgb16Image run(std::vector<uint16_t> px, uint32_t w, uint32_t h, const ExportOptions& o) {
  auto r = resize_and_watermark(std::move(px), w, h, o);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(*r) : Rgb16Image{};
}

// An unexpected success becomes "(ok)", which equals none of the expected messages, so the
// comparison fails and shows what happened.
std::string error_of(uint32_t w, uint32_t h, const ExportOptions& o) {
  auto r = resize_and_watermark(flat16(w, h, 0), w, h, o);
  return r.ok() ? "(ok)" : r.error();
}

TEST(ResizeTarget, SizesByMode) {
  struct Case {
    const char* name;
    // Filled by position: mode, width, height, edge length, percent, then the flag whose false
    // lets the result exceed the source. Reordering the struct's fields would silently change the
    // cases below.
    ResizeOptions r;
    uint32_t w, h;
    std::string expect;  // "WxH" or the error
  } cases[] = {
      {"original", {ResizeMode::Original}, 4000, 3000, "4000x3000"},
      {"long edge down", {ResizeMode::LongEdge, 0, 0, 2000}, 4000, 3000, "2000x1500"},
      {"long edge up, prevented", {ResizeMode::LongEdge, 0, 0, 8000}, 4000, 3000, "4000x3000"},
      {"long edge up", {ResizeMode::LongEdge, 0, 0, 8000, 100, false}, 4000, 3000, "8000x6000"},
      {"short edge", {ResizeMode::ShortEdge, 0, 0, 1500}, 4000, 3000, "2000x1500"},
      {"short edge 0", {ResizeMode::ShortEdge, 0, 0, 0}, 4000, 3000, "resize target must be greater than zero"},
      {"exact without height", {ResizeMode::Exact, 800, 0}, 4000, 3000, "exact resize requires width and height"},
      {"exact capped per side", {ResizeMode::Exact, 8000, 100}, 4000, 3000, "4000x100"},
      {"exact enlarging", {ResizeMode::Exact, 8000, 100, 0, 100, false}, 4000, 3000, "8000x100"},
      {"percentage 1 keeps a pixel", {ResizeMode::Percentage, 0, 0, 0, 1}, 40, 40, "1x1"},
      {"percentage 50 rounds half up", {ResizeMode::Percentage, 0, 0, 0, 50}, 41, 3, "21x2"},
      {"exact target over the side limit", {ResizeMode::Exact, 40000, 10, 0, 100, false}, 4000, 3000,
       "resize target 40000x10 is too large: Image edge exceeds the 32768 pixel limit"},
      {"percentage over the pixel limit", {ResizeMode::Percentage, 0, 0, 0, 1000, false}, 4000, 3000,
       "resize target 40000x30000 is too large: Image edge exceeds the 32768 pixel limit"},
      {"long edge over the pixel limit", {ResizeMode::LongEdge, 0, 0, 30000, 100, false}, 4000, 3000,
       "resize target 30000x22500 is too large: Image exceeds the 150 megapixel limit"},
      {"exact at u32 max", {ResizeMode::Exact, 4294967295u, 4294967295u, 0, 100, false}, 10, 10,
       "resize target 4294967295x4294967295 is too large: Image edge exceeds the 32768 pixel limit"},
  };
  // Rounding example: 50 % of 41 x 3 is 20.5 x 1.5, giving 21 x 2, while 1 % of 40 is 0.4 and is
  // held at 1. The edge limit is reported before the pixel limit: 40000 x 30000 breaks both,
  // whereas 30000 x 22500 breaks only the second with 675 million pixels. The u32 case guards the
  // arithmetic, as that product would wrap to 1 in 32 bits.
  for (const Case& c : cases) {
    auto t = resize_target(c.w, c.h, c.r);
    // Size and error share one string so that a single table can hold both kinds of case.
    const std::string got = t ? std::to_string(t->first) + "x" + std::to_string(t->second) : t.error();
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

TEST(ResizeAndWatermark, OriginalSizeKeepsEightBitPrecision) {
  // Each sample is divided by 257, rounded down, and multiplied back: 1000 / 257 is 3.89, so 3 *
  // 257 = 771. The 256 tells this apart from taking the high byte, which would give 1 and come out
  // as 257 instead of 0.
  std::vector<uint16_t> px = {0, 256, 257, 65535, 1000, 514};
  Rgb16Image out = run(px, 2, 1, ExportOptions{});
  EXPECT_EQ(out.width, 2u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(out.samples, (std::vector<uint16_t>{0, 0, 257, 65535, 771, 514}));
  // Enabled, but with neither text nor logo: nothing is drawn.
  ExportOptions blank;
  blank.watermark.enabled = true;
  // Compared with the first output, not with px, since the reduction to 8 bits happens with or
  // without a watermark.
  EXPECT_EQ(run(px, 2, 1, blank).samples, out.samples);
}

TEST(ResizeAndWatermark, ChecksOptionsFirst) {
  ExportOptions o;
  // The mode stays at its default, so percent is range-checked even when no percentage resize was
  // asked for.
  o.resize.percent = 0;
  EXPECT_EQ(error_of(4, 4, o), "resize percent must be within 1..1000");
  ExportOptions exact;
  exact.resize.mode = ResizeMode::Exact;
  // Height stays unset and has to be reported; it is not derived from the aspect ratio.
  exact.resize.width = 10;
  EXPECT_EQ(error_of(4, 4, exact), "exact resize requires width and height");
}

TEST(ResizeAndWatermark, LanczosAgreesWithImageMagick) {
  TempDir dir;
  const uint32_t w = 300, h = 200;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // The fixed seed gives the same noise on each run, so the error bounds below do not flicker.
  std::mt19937 rng(3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // Each channel has its own horizontal frequency, so mixed-up channels would show as large
        // differences. The value stays within 128 ± 110, that is 18 to 238, so the clamp does not
        // flatten the picture.
        const double v = 128 + 100 * std::sin(x * 0.05 * (c + 1)) * std::cos(y * 0.07) + int(rng() % 21) - 10;
        rgb[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
  testimg::write_png(dir.path / "in.png", w, h, rgb, 3);
  // One reduction and one enlargement, both by uneven factors: 300 / 97 is about 3.09, but 200 /
  // 61 about 3.28.
  for (auto [ow, oh] : {std::pair{97u, 61u}, std::pair{511u, 333u}}) {
    const std::string out = (dir.path / "im.png").string();
    // The "!" makes ImageMagick ignore the aspect ratio. Without it 97x61 would be a box to fit
    // into, and the result would be narrower than 97.
    ASSERT_TRUE(testimg::run("convert " + (dir.path / "in.png").string() + " -filter Lanczos -resize " +
                             std::to_string(ow) + "x" + std::to_string(oh) + "! " + out));
    auto peer = decode_standard_image(testimg::read_bytes(out), 3);
    ASSERT_TRUE(peer.ok()) << peer.error();
    ASSERT_EQ(peer->width, ow);
    const std::vector<uint8_t> ours = lanczos3_resize(rgb.data(), w, h, 3, ow, oh);
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      const int d = std::abs(int(ours[i]) - int(peer->pixels[i]));
      sum += d;
      worst = std::max(worst, d);
    }
    // The mean bound catches a general shift or a wrong filter, the bound of 6 a single bad spot
    // such as an edge. Exact equality is not asked for, because the two implementations may round
    // differently.
    EXPECT_LT(sum / double(ours.size()), 0.6) << ow;
    EXPECT_LE(worst, 6) << ow;
  }
}

// Opaque white pixels of the watermark image at opacity 1 show as 255 on a black image.
std::vector<std::vector<bool>> lit(const Rgb16Image& img) {
  // Indexed row first, m[y][x]. Only the red sample is read, and anything above 0 counts as lit,
  // including partly blended pixels.
  std::vector<std::vector<bool>> m(img.height, std::vector<bool>(img.width));
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) m[y][x] = img.samples[(size_t(y) * img.width + x) * 3] != 0;
  return m;
}

// Full opacity keeps drawn pixels at full strength for lit; scale is the text width as a
// percentage of the image width.
ExportOptions text_mark(const std::string& text, WatermarkPosition pos, float scale, uint32_t margin = 0) {
  ExportOptions o;
  o.watermark.enabled = true;
  o.watermark.text = text;
  o.watermark.position = pos;
  o.watermark.opacity = 1.0f;
  o.watermark.scale_percent = scale;
  o.watermark.margin = margin;
  return o;
}

// Eight cells of 8 pixels make 64, and 150 / 64 is 2.34, so the whole factor is 2 and the text is
// 128 wide, not stretched to 150.
TEST(ResizeAndWatermark, TextIsDrawnFromTheFontAtAWholeScale) {
  // 8 characters on 1000 pixels at 15 %: T = 150, g = 2, a 128 x 16 text image, not resampled.
  Rgb16Image out = run(flat16(1000, 100, 0), 1000, 100, text_mark("AbcdefgH", WatermarkPosition::TopLeft, 15, 10));
  auto m = lit(out);
  const uint8_t* glyph = kFont8x8['A'];
  for (uint32_t row = 0; row < 8; ++row)
    for (uint32_t col = 0; col < 8; ++col) {
      // Bit 0 of a font row is its leftmost pixel.
      const bool on = (glyph[row] >> col) & 1;
      // d walks the 2 x 2 block of one font pixel, d / 2 going down and d % 2 across; the 10 is
      // the margin.
      for (uint32_t d = 0; d < 4; ++d)
        EXPECT_EQ(m[10 + row * 2 + d / 2][10 + col * 2 + d % 2], on) << row << "," << col;
    }
  const size_t i = (size_t(10) * 1000 + 10) * 3;
  // No value in between is allowed, which would be a sign of resampling.
  EXPECT_TRUE(out.samples[i] == 0 || out.samples[i] == 65535);
  uint32_t right = 0, bottom = 0;
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 1000; ++x)
      if (m[y][x]) right = std::max(right, x), bottom = std::max(bottom, y);
  EXPECT_LT(right, 10u + 128u);
  EXPECT_LT(bottom, 10u + 16u);
}

TEST(ResizeAndWatermark, PlacementAndClipping) {
  struct Case {
    // Worked for the far and middle positions: right is 100 - 16 - 5 = 79, bottom 50 - 8 - 5 = 37,
    // and the centre (100 - 16) / 2 = 42 by (50 - 8) / 2 = 21, where the margin plays no part.
    WatermarkPosition pos;
    uint32_t x, y;  // expected top-left of the 16 x 8 text image (g = 1) on 100 x 50 with margin 5
  } cases[] = {
      {WatermarkPosition::TopLeft, 5, 5},      {WatermarkPosition::Top, 42, 5},
      {WatermarkPosition::TopRight, 79, 5},    {WatermarkPosition::Left, 5, 21},
      {WatermarkPosition::Center, 42, 21},     {WatermarkPosition::Right, 79, 21},
      {WatermarkPosition::BottomLeft, 5, 37},  {WatermarkPosition::Bottom, 42, 37},
      {WatermarkPosition::BottomRight, 79, 37},
  };
  for (const Case& c : cases) {
    // scale 16 % of 100 = 16 pixels for two characters: g = 1, not resampled.
    Rgb16Image out = run(flat16(100, 50, 0), 100, 50, text_mark("MW", c.pos, 16, 5));
    auto m = lit(out);
    // Starts beyond the image, so a result with nothing drawn fails the upper bounds below.
    uint32_t minx = 1000, miny = 1000;
    for (uint32_t y = 0; y < 50; ++y)
      for (uint32_t x = 0; x < 100; ++x)
        if (m[y][x]) minx = std::min(minx, x), miny = std::min(miny, y);
    // The first lit pixel lies inside the text image's first cell.
    EXPECT_GE(minx, c.x) << int(c.pos);
    EXPECT_LT(minx, c.x + 8) << int(c.pos);
    EXPECT_GE(miny, c.y) << int(c.pos);
    EXPECT_LT(miny, c.y + 8) << int(c.pos);
  }
  // Not smaller than the image at bottom_right: drawn from (0, 0), clipped at the bottom.
  Rgb16Image big = run(flat16(32, 4, 0), 32, 4, text_mark("MMMM", WatermarkPosition::BottomRight, 100, 3));
  // The text image is 32 x 8 on 32 x 4, so the margin would push its origin to (-3, -7); it is
  // held at 0. The upper four glyph rows must show, not the lower four.
  auto m = lit(big);
  const uint8_t* glyph = kFont8x8['M'];
  for (uint32_t row = 0; row < 4; ++row)
    for (uint32_t col = 0; col < 8; ++col) EXPECT_EQ(m[row][col], bool((glyph[row] >> col) & 1)) << row << "," << col;
}

TEST(ResizeAndWatermark, LongTextIsResampledToTheTargetWidth) {
  // 40 characters on 400 pixels at 10 %: g = 1, the 320 x 8 text image becomes 40 x 1.
  Rgb16Image out = run(flat16(400, 30, 0), 400, 30, text_mark(std::string(40, 'M'), WatermarkPosition::TopLeft, 10));
  auto m = lit(out);
  uint32_t maxx = 0, maxy = 0, count = 0;
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 400; ++x)
      if (m[y][x]) maxx = std::max(maxx, x), maxy = std::max(maxy, y), ++count;
  // Needed because maxx and maxy start at 0 and would satisfy the next two checks on a blank
  // image.
  EXPECT_GT(count, 0u);
  EXPECT_EQ(maxy, 0u);
  EXPECT_LT(maxx, 40u);
}

TEST(ResizeAndWatermark, CharactersOutsideBasicLatinLeaveBlankCells) {
  // The text is two accented letters in UTF-8, so it is not empty and the watermark is not simply
  // skipped.
  Rgb16Image accented = run(flat16(200, 20, 0), 200, 20, text_mark("\xc3\xa9\xc3\xa9", WatermarkPosition::TopLeft, 8));
  for (uint16_t v : accented.samples) ASSERT_EQ(v, 0);
}

TEST(ResizeAndWatermark, OpacityBlendsWithRounding) {
  ExportOptions o = text_mark(std::string(1, char(0xDB & 0x7F)), WatermarkPosition::TopLeft, 100);
  o.watermark.opacity = 0.5f;
  // Find a lit glyph cell: blend of 255 at a = 0.5 over 100 is round(127.5 + 50) = 178.
  Rgb16Image out = run(flat16(8, 8, 100 * 257), 8, 8, o);
  // The set leaves just the distinct values, which must be the untouched background or the one
  // blended value.
  std::set<uint16_t> values(out.samples.begin(), out.samples.end());
  for (uint16_t v : values) EXPECT_TRUE(v == 100 * 257 || v == 178 * 257) << v / 257;
}

TEST(ResizeAndWatermark, LogoFromFile) {
  TempDir dir;
  // 4 x 2 logo: left half opaque red, right half fully transparent.
  std::vector<uint8_t> logo(4 * 2 * 4, 0);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 2; ++x) {
      uint8_t* p = &logo[(y * 4 + x) * 4];
      // Only red and alpha are set; the right half keeps alpha 0 from the zero fill.
      p[0] = 255, p[3] = 255;
    }
  testimg::write_png(dir.path / "logo.png", 4, 2, logo);
  ExportOptions o;
  o.watermark.enabled = true;
  o.watermark.text = "ignored when a logo is given";
  o.watermark.logo_path = (dir.path / "logo.png").string();
  o.watermark.opacity = 1;
  o.watermark.scale_percent = 100;  // T = 10, the 4-pixel logo is never enlarged
  o.watermark.position = WatermarkPosition::TopLeft;
  o.watermark.margin = 1;
  Rgb16Image out = run(flat16(10, 5, 0), 10, 5, o);
  // Divides by 257 to get back to 8-bit values.
  auto px = [&](uint32_t x, uint32_t y, int c) { return out.samples[(size_t(y) * 10 + x) * 3 + c] / 257; };
  // With margin 1 and no enlargement the logo covers x 1 to 4 and y 1 to 2, so (2, 2) is its last
  // red pixel and (3, 1) its first transparent one.
  EXPECT_EQ(px(1, 1, 0), 255);
  EXPECT_EQ(px(2, 2, 0), 255);
  EXPECT_EQ(px(1, 1, 1), 0);
  EXPECT_EQ(px(3, 1, 0), 0);  // transparent half
  EXPECT_EQ(px(0, 0, 0), 0);

  testimg::write_bytes(dir.path / "logo.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  o.watermark.logo_path = (dir.path / "logo.txt").string();
  // Called directly because the helper above treats an error as a test failure.
  auto bad = resize_and_watermark(flat16(10, 5, 0), 10, 5, o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "open watermark logo: The image format could not be determined");

  o.watermark.logo_path = (dir.path / "missing.png").string();
  auto missing = resize_and_watermark(flat16(10, 5, 0), 10, 5, o);
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is left open, and the prefix
  // shows that a missing file fails while its path is resolved, before decoding.
  EXPECT_EQ(missing.error().rfind("watermark logo path: path canonicalize failed: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace orvelo
