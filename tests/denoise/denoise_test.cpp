// The bilateral filter against its formula computed the plain way, its visible properties, and the command's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <random>

#include "commands/denoise.h"
#include "core/json_bytes.h"
#include "denoise_paths.h"
#include "orvelo/denoise.h"
#include "orvelo/pixels.h"

using orvelo::engine::magic_denoise;

namespace {

// Pixels are four bytes each, row after row without padding, so pixel (x, y) starts at (y * w + x)
// * 4 and px holds w * h * 4 bytes. The fourth byte is alpha.
struct Image {
  uint32_t w, h;
  std::vector<uint8_t> px;
};

// The filter as written down: every neighbour clamped, every weight computed with exp.
std::vector<uint8_t> reference_denoise(const Image& im, float ss, float sr, int r) {
  // Radii outside 1 to 4 are clamped, not refused: 0 acts as 1 and 9 as 4.
  r = std::clamp(r, 1, 4);
  const int w = int(im.w), h = int(im.h);
  std::vector<uint8_t> out(im.px.size());
  // These are the -1 / (2 * sigma²) factors of two Gaussians, one over distance and one over
  // colour. With ss = 1.5, s is about -0.222, so a direct neighbour of equal colour weighs
  // exp(-0.222), about 0.80.
  const float s = -0.5f / (ss * ss), q = -0.5f / (sr * sr);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* c = &im.px[(size_t(y) * w + x) * 4];
      // The tests compare bytes exactly, so switching to double or reordering these sums can shift
      // a rounding and break them.
      float sR = 0, sG = 0, sB = 0, total = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          // Positions outside the image fall back to the nearest border pixel, which then counts
          // more than once. At x = 0 with radius 1 the columns read are 0, 0 and 1.
          const int ny = std::clamp(y + dy, 0, h - 1), nx = std::clamp(x + dx, 0, w - 1);
          const uint8_t* p = &im.px[(size_t(ny) * w + nx) * 4];
          const float fr = p[0], fg = p[1], fb = p[2];
          // The distance spans all three channels and yields one shared weight, so a difference in
          // red alone also reduces the neighbour's share in green and blue.
          const float d = (fr - c[0]) * (fr - c[0]) + (fg - c[1]) * (fg - c[1]) + (fb - c[2]) * (fb - c[2]);
          const float weight = std::exp(q * d) * std::exp(s * float(dy * dy + dx * dx));
          sR += fr * weight;
          sG += fg * weight;
          sB += fb * weight;
          total += weight;
        }
      uint8_t* o = &out[(size_t(y) * w + x) * 4];
      const float sums[3] = {sR, sG, sB};
      // The total is at least 1, since the centre pixel weighs exp(0) * exp(0), so the division is
      // defined. Adding 0.5 before truncation rounds to nearest; clamping first keeps 255.5 as the
      // largest value, which still becomes 255.
      for (int k = 0; k < 3; ++k) o[k] = uint8_t(std::clamp(sums[k] / total, 0.0f, 255.0f) + 0.5f);
      o[3] = c[3];
    }
  return out;
}

Image noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Image im{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  // Smooth base plus noise, so neighbours are close enough in colour to matter.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        // The base wraps at 256, so the smooth slope also contains sudden jumps. The noise added
        // below is between -20 and 20.
        const int base = int((x * 3 + y * 5 + c * 60) % 256);
        im.px[(size_t(y) * w + x) * 4 + c] = uint8_t(std::clamp(base + int(rng() % 41) - 20, 0, 255));
      }
  return im;
}

Image ramp(uint32_t w, uint32_t h) {
  Image im{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Needs w of at least 2, or the divisor is zero. At width 64 the grey level rises by about 4
      // per column.
      const uint8_t v = uint8_t(x * 255 / (w - 1));
      uint8_t* p = &im.px[(size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = uint8_t(y * 30);
    }
  return im;
}

// Black left half, white right half. Filling only three bytes per pixel leaves alpha at 255 on
// both sides.
Image edge(uint32_t w, uint32_t h) {
  Image im{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) std::fill_n(&im.px[(size_t(y) * w + x) * 4], 3, 0);
  return im;
}

// ss is the sigma over pixel distance, sr the sigma over colour distance, and r the radius before
// clamping.
struct Params {
  float ss, sr;
  uint32_t r;
};
// The three shipped strengths, then radius 4 and the two clamped radii.
const Params kParams[] = {{1.5f, 18.0f, 1}, {3.0f, 25.0f, 2}, {5.0f, 35.0f, 3}, {2.0f, 40.0f, 4}, {3.0f, 25.0f, 0}, {5.0f, 35.0f, 9}};

TEST(Denoise, EqualsTheFormulaOnEveryShapeAndStrength) {
  // Tiny images, widths around 2r + 1, several blocks of work in both directions, odd tails of columns.
  const Image images[] = {ramp(64, 8),        edge(40, 6),         noise(37, 23, 1),  noise(1, 1, 2),  noise(1, 9, 3),
                          noise(9, 1, 4),     noise(3, 3, 5),      noise(7, 5, 6),    noise(8, 4, 7),  noise(9, 9, 8),
                          noise(600, 3, 9),   noise(19, 70, 10),   noise(1100, 40, 11), noise(2061, 5, 12)};
  // Both the default call and the one with the last argument false must match the reference byte
  // for byte, so the two also match each other.
  for (const Image& im : images)
    for (const Params& p : kParams) {
      const std::vector<uint8_t> expected = reference_denoise(im, p.ss, p.sr, int(p.r));
      ASSERT_EQ(magic_denoise(im.px, im.w, im.h, p.ss, p.sr, p.r), expected) << im.w << "x" << im.h << " radius " << p.r;
      ASSERT_EQ(orvelo::engine::magic_denoise_paths(im.px, im.w, im.h, p.ss, p.sr, p.r, false), expected)
          << "portable path " << im.w << "x" << im.h << " radius " << p.r;
    }
}

TEST(Denoise, UniformImagesComeBackUnchanged) {
  for (int v = 0; v < 256; ++v)
    for (const Params& p : kParams)
      for (uint32_t side : {1u, 12u}) {
        // With side 1 the whole window falls on one pixel; side 12 is wider than the largest
        // window of 2 * 4 + 1 = 9. Alpha follows the index, so a filtered alpha would show up.
        std::vector<uint8_t> px(size_t(side) * side * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? uint8_t(i) : uint8_t(v);
        ASSERT_EQ(magic_denoise(px, side, side, p.ss, p.sr, p.r), px) << "level " << v << " radius " << p.r;
        ASSERT_EQ(orvelo::engine::magic_denoise_paths(px, side, side, p.ss, p.sr, p.r, false), px)
            << "portable path, level " << v << " radius " << p.r;
      }
}

TEST(Denoise, HardEdgeStaysSharpAndAlphaIsCopied) {
  Image im = edge(32, 8);
  for (size_t i = 3; i < im.px.size(); i += 4) im.px[i] = uint8_t(i * 7);
  for (const Params& p : kParams) {
    const std::vector<uint8_t> out = magic_denoise(im.px, im.w, im.h, p.ss, p.sr, p.r);
    for (uint32_t y = 0; y < im.h; ++y)
      for (uint32_t x = 0; x < im.w; ++x) {
        const size_t i = (size_t(y) * im.w + x) * 4;
        for (int c = 0; c < 3; ++c) {
          // Across the edge the squared colour distance is 3 * 255² = 195075. Even with the widest
          // colour sigma, 40, a neighbour there weighs under exp(-60), so black stays exactly 0.
          // White may lose one level to rounding in the weighted mean.
          if (x < im.w / 2) ASSERT_EQ(out[i + c], 0) << x;
          else ASSERT_GE(out[i + c], 254) << x;
        }
        ASSERT_EQ(out[i + 3], im.px[i + 3]);
      }
  }
}

// ---- the command: checks before the body, strength table --------------------------------------

orvelo::Answer run_command(std::vector<uint8_t> px, uint32_t w, uint32_t h, std::optional<uint8_t> strength) {
  orvelo::Args a;
  a.set("pixels", std::move(px));
  a.set("width", w);
  a.set("height", h);
  // An omitted strength is passed as an explicit null, not left out of the arguments.
  if (strength) a.set("strength", *strength);
  else a.set("strength", std::monostate{});
  std::promise<orvelo::Answer> done;
  // The reply may arrive before the command returns or later from another thread; get() waits for
  // it, which also keeps the captured promise alive until then. A command that didn't reply would
  // hang the test.
  orvelo::cmd::magic_denoise_command(std::move(a), orvelo::Reply([&](orvelo::Answer ans) { done.set_value(std::move(ans)); }));
  return done.get_future().get();
}

TEST(DenoiseCommand, RefusesBadBuffersAndTooManyPixels) {
  orvelo::Answer a = run_command(std::vector<uint8_t>(15), 2, 2, std::nullopt);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Pixel buffer size mismatch: expected 16, got 15");
  a = run_command({}, 0, 2, std::nullopt);
  EXPECT_FALSE(a.ok);
  // The expected text comes from the shared length check, so its wording can change without
  // touching this test.
  EXPECT_EQ(a.text, orvelo::checked_pixel_buffer_len(0, 2, 4).error());
  // The buffer has the right size for 4001x4000, so the length check passes and the pixel limit is
  // what refuses it.
  a = run_command(std::vector<uint8_t>(size_t(4001) * 4000 * 4), 4001, 4000, 2);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Image too large for denoise: 4001x4000 = 16004000 pixels (max 16000000). Frontend should downscale before sending.");
}

TEST(DenoiseCommand, SixteenMillionPixelsRun) {
  // Exactly 16000000 pixels, the largest count allowed. Zero bytes print as one digit each, so n =
  // 64000000 values take n digits, n - 1 commas and 2 brackets: 2n + 1 characters.
  const orvelo::Answer a = run_command(std::vector<uint8_t>(size_t(4000) * 4000 * 4, 0), 4000, 4000, 3);
  ASSERT_TRUE(a.ok) << a.text.substr(0, 200);
  EXPECT_EQ(a.json().size(), size_t(4000) * 4000 * 4 * 2 + 1);  // "[0,0,...,0]"
}

TEST(DenoiseCommand, StrengthChoosesRadiusAndSigmas) {
  const Image im = noise(23, 17, 11);
  auto engine_answer = [&](float ss, float sr, uint32_t r) { return orvelo::byte_array_json(magic_denoise(im.px, im.w, im.h, ss, sr, r)); };
  const std::string light = engine_answer(1.5f, 18.0f, 1), normal = engine_answer(3.0f, 25.0f, 2), strong = engine_answer(5.0f, 35.0f, 3);
  // If two strengths gave equal output on this image, the table below couldn't tell a wrong choice
  // from a right one.
  ASSERT_NE(light, normal);
  ASSERT_NE(strong, normal);
  // expected refers to the three strings above, which outlive the table. Only 1 and 3 select their
  // own settings; null, 0, 2 and larger values all get the normal ones.
  struct Case {
    std::optional<uint8_t> strength;
    const std::string& expected;
  } cases[] = {{std::nullopt, normal}, {0, normal}, {2, normal}, {4, normal}, {7, normal}, {255, normal}, {1, light}, {3, strong}};
  for (const Case& c : cases) {
    const orvelo::Answer a = run_command(im.px, im.w, im.h, c.strength);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.json(), c.expected) << (c.strength ? int(*c.strength) : -1);
  }
}

}  // namespace
