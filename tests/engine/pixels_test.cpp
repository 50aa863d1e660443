/*
 * Checks two pixel helpers with tables: one works out a buffer length from width, height and
 * channels or refuses the image, the other inverts colour in place. The first table also fixes
 * which refusal wins when a size breaks several rules. The second lists the complete expected
 * bytes, so samples that must stay as they are get compared too.
 */
#include "orvelo/pixels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvelo::checked_pixel_buffer_len;

TEST(CheckedPixelBufferLen, ChecksZerosThenEdgeThenPixelCount) {
  struct Case {
    uint32_t w, h, ch;
    uint64_t len;       // expected length when `error` is empty
    std::string error;
  };
  const std::string zero = "Image dimensions and channels must be non-zero";
  const std::string edge = "Image edge exceeds the 32768 pixel limit";
  const std::string mp = "Image exceeds the 150 megapixel limit";
  // Rows sit on both sides of each limit. The pixel limit counts w x h without channels: 15000 x
  // 10000 passes, while 15001 x 10000 = 150,010,000 does not.
  const Case cases[] = {
      {1, 1, 1, 1, ""},
      {2, 1, 4, 8, ""},
      {32768, 4577, 4, 599'916'544, ""},  // 149,979,136 pixels
      {32768, 4577, 3, 449'937'408, ""},
      {15000, 10000, 4, 600'000'000, ""},  // exactly 150,000,000 pixels
      {32768, 1, 7, 229'376, ""},          // channel count is the caller's business
      {1, 1, 0xFFFFFFFFu, 0xFFFFFFFFull, ""},
      {32768, 4578, 4, 0, mp},             // 150,011,904 pixels
      {15001, 10000, 4, 0, mp},
      {32768, 32768, 4, 0, mp},
      {32769, 1, 4, 0, edge},              // small pixel count, too wide
      {1, 32769, 4, 0, edge},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 4, 0, edge},
      {32769, 32769, 0, 0, zero},          // zeros are reported first
      {0, 10, 4, 0, zero},
      {10, 0, 4, 0, zero},
      {10, 10, 0, 0, zero},
  };
  for (const Case& c : cases) {
    auto r = checked_pixel_buffer_len(c.w, c.h, c.ch);
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.ch);
    // An empty `error` marks a size that must be accepted. The ASSERT ends the test before `*r`
    // could be read from a refusal.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error();
      EXPECT_EQ(*r, c.len) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), c.error) << label;
    }
  }
}

TEST(InvertPixelsInplace, ComplementsColourAndKeepsAlpha) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint32_t channels;
    std::vector<uint8_t> out;
  };
  // With 4 channels the first three bytes v of a pixel become 255 - v and the fourth stays. With 3
  // channels there is no byte to spare: 253 in fourth place is the next pixel's red and becomes 2.
  const Case cases[] = {
      {"rgba", {10, 20, 30, 40, 0, 255, 128, 7}, 4, {245, 235, 225, 40, 255, 0, 127, 7}},
      {"rgb", {0, 1, 2, 253, 254, 255}, 3, {255, 254, 253, 2, 1, 0}},
      {"trailing partial pixel ignored", {0, 0, 0, 0, 9, 9}, 4, {255, 255, 255, 0, 9, 9}},
      {"two channels untouched", {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {"one channel untouched", {1, 2}, 1, {1, 2}},
      {"five channels untouched", {1, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 5}},
      {"zero channels untouched", {1, 2, 3}, 0, {1, 2, 3}},
      {"empty", {}, 4, {}},
  };
  for (const Case& c : cases) {
    // The inversion overwrites its input, so it works on a copy and the table keeps the original.
    std::vector<uint8_t> px = c.in;
    // width and height are not used for the count: the slice length is.
    orvelo::engine::invert_pixels_inplace(px, 999, 999, c.channels);
    EXPECT_EQ(px, c.out) << c.name;
  }
}

}  // namespace
