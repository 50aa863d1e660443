/*
 * Checks what applying a render recipe does to 16-bit interleaved RGB samples, which are changed
 * in place. Small images are built by hand or from a seeded generator, run through the recipe, and
 * compared with worked-out values or with a second run that must agree bit for bit. Expectations
 * on the 0..255 scale go through a division by 257; the others look at raw 16-bit samples. The
 * banded detail pass is a second route to the same result: rows are announced in order, finish
 * tells whether it did the work, and that answer picks the call that completes the recipe.
 */
#include "export/recipe.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <set>

#include <tbb/task_arena.h>

namespace orvelo {
namespace {

// Rows follow each other without padding, three samples to a pixel, so px must hold w * h * 3
// entries.
struct Img {
  uint32_t w, h;
  std::vector<uint16_t> px;
  // Widening y first keeps the index out of 32-bit arithmetic. In a 5 wide image, at(2, 2, 1) is
  // entry (2 * 5 + 2) * 3 + 1 = 37.
  uint16_t& at(uint32_t x, uint32_t y, int c) { return px[(size_t(y) * w + x) * 3 + c]; }
};

Img filled(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Img img{w, h, std::vector<uint16_t>(size_t(w) * h * 3)};
  for (size_t i = 0; i < img.px.size(); i += 3) {
    // Times 257 spreads 8 bits over the full 16-bit range, 255 becoming 65535, and dividing by 257
    // gives the same byte back.
    img.px[i] = uint16_t(r * 257);
    img.px[i + 1] = uint16_t(g * 257);
    img.px[i + 2] = uint16_t(b * 257);
  }
  return img;
}

Img random_image(uint32_t w, uint32_t h, uint32_t seed) {
  // The standard fixes the sequence mt19937 produces, so a seed gives the same image on each run
  // and a failure can be repeated.
  std::mt19937 rng(seed);
  Img img{w, h, std::vector<uint16_t>(size_t(w) * h * 3)};
  for (auto& v : img.px) v = uint16_t(rng());
  return img;
}

void apply(Img& img, const RenderRecipe& r) {
  auto ok = apply_render_recipe(img.px, img.w, img.h, r);
  // ASSERT needs a function returning void and leaves just this helper: a failed recipe is
  // recorded and the calling test runs on.
  ASSERT_TRUE(ok.ok()) << ok.error();
}

// One pixel through the recipe, reported on the 8-bit scale the exports write (truncating / 257).
std::array<int, 3> develop_pixel(std::array<uint8_t, 3> in, const RenderRecipe& r) {
  Img img = filled(1, 1, in[0], in[1], in[2]);
  apply(img, r);
  return {img.px[0] / 257, img.px[1] / 257, img.px[2] / 257};
}

TEST(RenderRecipe, NeutralRecipesLeaveEverySampleUnchanged) {
  RenderRecipe identity_curves;
  identity_curves.curves_lut.resize(768);
  // Three ramps of 256 entries, one per channel: entry 300 holds 300 - 256 = 44.
  for (int i = 0; i < 768; ++i) identity_curves.curves_lut[i] = uint8_t(i % 256);
  RenderRecipe zero_bands;
  zero_bands.hsl.assign(8, HslChannelRecipe{});
  RenderRecipe zero_strength;
  zero_strength.lut_size = 2;
  // The table sends all colours to 0, so if strength 0 still blended part of it in, samples would
  // come out darker.
  zero_strength.lut_rgba8.assign(32, 0);
  zero_strength.lut_strength = 0;
  for (const RenderRecipe* r : {&zero_bands, &identity_curves, &zero_strength}) {
    Img img = random_image(64, 48, 7);
    const auto before = img.px;
    apply(img, *r);
    EXPECT_EQ(img.px, before);
  }
  // Every 16-bit value survives the tone pass of the default recipe.
  Img ramp{65536, 1, std::vector<uint16_t>(65536 * 3)};
  for (uint32_t v = 0; v < 65536; ++v) ramp.px[v * 3] = ramp.px[v * 3 + 1] = ramp.px[v * 3 + 2] = uint16_t(v);
  const auto before = ramp.px;
  apply(ramp, RenderRecipe{});
  EXPECT_EQ(ramp.px, before);
}

TEST(RenderRecipe, TonePixelTable) {
  auto with = [](auto change) {
    RenderRecipe r;
    change(r);
    return r;
  };
  // Exposure +1 doubles, so 200 would be 400 and is held at 255. With in_black 64, 128 becomes
  // (128 - 64) / (255 - 64) * 255 = 85.4, truncated to 85. Red at s -100 loses its colour but
  // keeps its largest channel, giving 255 three times. The colour (100, 200, 0) has hue 90,
  // halfway between yellow at 60 and green at 120, where neither band reaches. Temperature 100
  // lifts red from 100 to 125 and lowers blue to 75.
  struct Case {
    const char* name;
    RenderRecipe recipe;
    std::array<uint8_t, 3> in;
    std::array<int, 3> out;
  } cases[] = {
      {"exposure +1", with([](RenderRecipe& r) { r.exposure_ev = 1; }), {64, 200, 0}, {128, 255, 0}},
      {"in_black 64", with([](RenderRecipe& r) { r.levels.in_black = 64; }), {64, 128, 255}, {0, 85, 255}},
      {"out ramp inverted", with([](RenderRecipe& r) {
         // The output range may run backwards: 51 becomes 255 - 51 = 204.
         r.levels.out_black = 255;
         r.levels.out_white = 0;
       }),
       {0, 255, 51}, {255, 0, 204}},
      {"in_white equal to in_black is a threshold", with([](RenderRecipe& r) {
         // An input range of zero width leaves nothing to scale by, so values below it go to 0 and
         // values above it to 255. The value 128 itself is not pinned down here.
         r.levels.in_black = 128;
         r.levels.in_white = 128;
       }),
       {127, 129, 200}, {0, 255, 255}},
      {"levels clamped to 0..255", with([](RenderRecipe& r) { r.levels.in_white = 600; }), {100, 255, 0}, {100, 255, 0}},
      {"pure red with red band s -100 turns grey", with([](RenderRecipe& r) { r.hsl = {{0, -100, 0}}; }), {255, 0, 0},
       {255, 255, 255}},
      {"hue 90 untouched by yellow and green", with([](RenderRecipe& r) { r.hsl = {{}, {}, {40, 50, 50}, {40, 50, 50}}; }),
       {100, 200, 0}, {100, 200, 0}},
      {"shadow width 0 scales every pixel", with([](RenderRecipe& r) {
         // With no width to fade over, amount 50 multiplies dark and bright pixels alike by 1.5:
         // 20 gives 30, while 200 would give 300 and stops at 255.
         r.shadow_highlight.shadow_width = 0;
         r.shadow_highlight.shadow_amount = 50;
       }),
       {100, 200, 20}, {150, 255, 30}},
      {"warmer temperature", with([](RenderRecipe& r) { r.develop.temperature = 100; }), {100, 100, 100}, {125, 100, 75}},
  };
  for (const Case& c : cases) EXPECT_EQ(develop_pixel(c.in, c.recipe), c.out) << c.name;
}

TEST(RenderRecipe, GammaIsClampedWhereItIsUsed) {
  // Out-of-range gammas are accepted and pulled to a limit, so 0.05 must render like 0.1 and 5.0
  // like 3.0.
  for (auto [low, high] : {std::pair{0.05f, 0.1f}, std::pair{5.0f, 3.0f}}) {
    RenderRecipe a, b;
    a.levels.in_gamma = low;
    b.levels.in_gamma = high;
    Img x = random_image(32, 32, 3), y = x;
    apply(x, a);
    apply(y, b);
    EXPECT_EQ(x.px, y.px) << low;
  }
}

TEST(RenderRecipe, VignetteDarkensTowardsTheCorners) {
  RenderRecipe r;
  r.develop.vignette = 100;
  Img img = filled(3, 3, 200, 200, 200);
  apply(img, r);
  // The loss grows with the squared distance from the centre pixel: edges at 1 keep two thirds of
  // 200, corners at 2 keep one third, truncated to 133 and 66.
  const int expect[3][3] = {{66, 133, 66}, {133, 200, 133}, {66, 133, 66}};
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(img.at(x, y, c) / 257, expect[y][x]) << x << "," << y;
}

TEST(RenderRecipe, GrainIsOneOffsetPerPixelFromItsPosition) {
  RenderRecipe r;
  r.develop.grain = 50;
  Img a = filled(40, 30, 128, 128, 128);
  apply(a, r);
  std::set<int> offsets;
  for (uint32_t y = 0; y < a.h; ++y)
    for (uint32_t x = 0; x < a.w; ++x) {
      // The hash depends on x and y alone and stays within 0..1023, so n runs from -0.5 to 0.5. At
      // (0, 0) it is 491, n is about -0.02, and the sample is 32896 - 41 = 32855.
      const uint32_t hash = (((x * 949u) ^ (y * 61u)) & 1023u) ^ 491u;
      const float n = float(hash) / 1023.0f - 0.5f;
      const int expected = int(std::lround(128.0 * 257 + n * 2048.0));
      EXPECT_EQ(a.at(x, y, 0), a.at(x, y, 1));
      EXPECT_EQ(a.at(x, y, 1), a.at(x, y, 2));
      EXPECT_NEAR(a.at(x, y, 0), expected, 1) << x << "," << y;
      offsets.insert(a.at(x, y, 0));
    }
  EXPECT_GT(offsets.size(), 100u);
}

TEST(RenderRecipe, SharpenAndNoiseReductionOnASinglePoint) {
  // A 5 x 5 black image with one point of 9000 in the middle: its 3 x 3 mean is 1000.
  auto point = [] {
    Img img{5, 5, std::vector<uint16_t>(75, 0)};
    for (int c = 0; c < 3; ++c) img.at(2, 2, c) = 9000;
    return img;
  };
  RenderRecipe sharpen;
  sharpen.develop.sharpen = 100;
  Img s = point();
  apply(s, sharpen);
  EXPECT_EQ(s.at(2, 2, 0), 21000);  // (9000 - 1000) x 1.5 + 9000
  EXPECT_EQ(s.at(1, 1, 1), 0);      // (0 - 1000) x 1.5 + 0, held at 0
  EXPECT_EQ(s.at(0, 0, 2), 0);

  RenderRecipe smooth;
  smooth.develop.noise_reduction = 100;
  Img n = point();
  apply(n, smooth);
  // Full noise reduction replaces a sample by its 3 x 3 mean. The nine windows that contain the
  // point each give 9000 / 9 = 1000, while the window of the corner pixel does not reach it.
  for (uint32_t y = 1; y <= 3; ++y)
    for (uint32_t x = 1; x <= 3; ++x) EXPECT_EQ(n.at(x, y, 0), 1000) << x << "," << y;
  EXPECT_EQ(n.at(0, 0, 0), 0);

  // A negative value still runs the pass, as 0: the result equals the input.
  RenderRecipe negative;
  negative.develop.sharpen = -40;
  Img z = point();
  apply(z, negative);
  EXPECT_EQ(z.px, point().px);

  // A one-pixel-high image skips the detail pass but still gets the tone pass.
  RenderRecipe sharpen_and_expose = sharpen;
  sharpen_and_expose.exposure_ev = 1;
  Img line = filled(5, 1, 10, 10, 10);
  // Doubling alone gives 80 and 20. A sharpening step would push this bright sample further from
  // its neighbours, so 80 shows that none ran.
  line.at(2, 0, 0) = 40 * 257;
  apply(line, sharpen_and_expose);
  EXPECT_EQ(line.at(2, 0, 0) / 257, 80);
  EXPECT_EQ(line.at(1, 0, 0) / 257, 20);
}

TEST(RenderRecipe, ChromaticAberrationSamplesRedOutwardAndBlueInward) {
  RenderRecipe r;
  r.develop.chromatic_aberration = 100;  // 0.008 of the distance from the centre
  // The shift is a fraction of the distance from the centre, so the image must be wide for it to
  // exceed a pixel: about 400 x 0.008 = 3.2 at the point.
  Img img{1001, 5, std::vector<uint16_t>(1001 * 5 * 3, 0)};
  for (int c = 0; c < 3; ++c) img.at(900, 2, c) = 60000;
  apply(img, r);
  auto peak = [&](int c) {
    // The strict comparison keeps the leftmost of equal samples, and a row of zeros reports 0.
    uint32_t best = 0;
    for (uint32_t x = 0; x < img.w; ++x)
      if (img.at(x, 2, c) > img.at(best, 2, c)) best = x;
    return best;
  };
  EXPECT_EQ(peak(1), 900u);
  EXPECT_EQ(peak(0), 897u);  // round((897 - 500.5) x 0.008 + 897) = 900
  EXPECT_EQ(peak(2), 903u);  // round(903 - (903 - 500.5) x 0.008) = 900
}

TEST(RenderRecipe, DistortionKeepsAFlatImageFlatAndMovesDetail) {
  RenderRecipe r;
  r.develop.distortion = 60;
  Img flat = filled(50, 40, 90, 120, 30);
  const auto before = flat.px;
  apply(flat, r);
  EXPECT_EQ(flat.px, before);

  Img dot{101, 101, std::vector<uint16_t>(101 * 101 * 3, 0)};
  for (int c = 0; c < 3; ++c) dot.at(90, 50, c) = 50000;
  apply(dot, r);
  // Barrel correction samples further out: the dot appears closer to the centre.
  uint32_t found = 0;
  // Only an unblended copy of the dot counts. If none is in the row, found stays 0 and the lower
  // bound below fails.
  for (uint32_t x = 0; x < dot.w; ++x)
    if (dot.at(x, 50, 1) == 50000) found = x;
  EXPECT_GT(found, 50u);
  EXPECT_LT(found, 90u);
}

TEST(RenderRecipe, SameResultOnAnyPoolSize) {
  // Steps that read neighbouring samples are mixed with per-pixel ones, since the former would
  // expose a dependence on how rows are split among threads.
  RenderRecipe r;
  r.develop.sharpen = 30;
  r.develop.noise_reduction = 20;
  r.develop.vignette = -40;
  r.develop.grain = 10;
  r.exposure_ev = 0.3f;
  r.hsl = {{10, 20, -5}, {0, 0, 0}, {-30, 10, 10}};
  r.shadow_highlight.shadow_amount = 30;
  Img a = random_image(257, 131, 11), b = a;
  // Parallel work started inside execute is limited to that arena's slots, one against eight.
  tbb::task_arena one(1), many(8);
  one.execute([&] { apply(a, r); });
  many.execute([&] { apply(b, r); });
  EXPECT_EQ(a.px, b.px);
}

// The detail pass run on bands as rows arrive gives the samples of the whole-image pass, for
// heights around the band size and rows arriving one, a few or all at a time; recipes it does
// not take (no detail pass, distortion) leave it to apply_render_recipe.
TEST(RenderRecipe, DetailPassOnArrivingRowsMatchesTheWholeImagePass) {
  RenderRecipe sharpen;
  sharpen.develop.sharpen = 30;
  sharpen.develop.noise_reduction = 15;
  sharpen.exposure_ev = 0.2f;
  struct Case {
    uint32_t w, h, step;
  };
  const Case cases[] = {{17, 1, 1}, {1, 9, 1}, {5, 2, 1}, {9, 31, 7}, {9, 32, 32}, {13, 33, 1},
                        {13, 65, 16}, {40, 100, 3}, {40, 100, 100}};
  tbb::task_arena many(8);
  for (const Case& c : cases) {
    // Both routes work in place, so each needs its own copy of the same random image.
    Img whole = random_image(c.w, c.h, c.w * 1000 + c.h), banded = whole;
    many.execute([&] {
      apply(whole, sharpen);
      BandedDetailPass pass(banded.px, c.w, c.h, sharpen);
      for (uint32_t y = 0; y < c.h;) {
        // rows_arrived takes the total so far, not the size of the step: 31 rows in steps of 7 are
        // announced as 7, 14, 21, 28, 31.
        y = std::min(c.h, y + c.step);
        pass.rows_arrived(y);
      }
      // A true result means the detail pass is already in the samples, and running the full recipe
      // would apply it twice. An image one pixel wide or high gives false and takes the full call.
      const bool done = pass.finish();
      EXPECT_EQ(done, c.w > 1 && c.h > 1) << c.w << "x" << c.h;
      auto ok = done ? apply_render_recipe_after_detail(banded.px, c.w, c.h, sharpen)
                     : apply_render_recipe(banded.px, c.w, c.h, sharpen);
      ASSERT_TRUE(ok.ok()) << ok.error();
    });
    EXPECT_EQ(whole.px, banded.px) << c.w << "x" << c.h << " step " << c.step;
  }
  RenderRecipe none, distort = sharpen;
  distort.develop.distortion = 10;
  for (const RenderRecipe* r : {&none, &distort}) {
    // When the pass declines, the samples must be exactly as they came, because the caller then
    // starts the whole recipe from them.
    Img img = random_image(8, 40, 3), before = img;
    BandedDetailPass pass(img.px, 8, 40, *r);
    pass.rows_arrived(40);
    EXPECT_FALSE(pass.finish());
    EXPECT_EQ(img.px, before.px);
  }
}

TEST(RenderRecipe, InvalidRecipeLeavesPixelsUntouched) {
  RenderRecipe r;
  r.exposure_ev = 25;
  Img img = random_image(4, 4, 1);
  const auto before = img.px;
  // Called directly, as the apply helper asserts success. The recipe has to be refused before the
  // first sample is written.
  auto res = apply_render_recipe(img.px, img.w, img.h, r);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "exposure_ev must be finite and within -20..20");
  EXPECT_EQ(img.px, before);
}

}  // namespace
}  // namespace orvelo

namespace orvelo {
namespace {

// A 2-point table that inverts every channel (red index fastest).
std::vector<uint8_t> inverting_lut() {
  // Eight entries of four bytes, 32 in all. Entry r + 2g + 4b holds the inverted colour, so the
  // first is white and the last black; the fourth byte stays 255.
  std::vector<uint8_t> t;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) t.insert(t.end(), {uint8_t(255 - 255 * r), uint8_t(255 - 255 * g), uint8_t(255 - 255 * b), 255});
  return t;
}

TEST(RenderRecipe, LutStepFollowsItsStrength) {
  auto with_lut = [](float strength) {
    RenderRecipe r;
    r.lut_rgba8 = inverting_lut();
    r.lut_size = 2;
    r.lut_strength = strength;
    return r;
  };
  // Between the two points of an axis the table is read linearly, so 40 comes out near 255 - 40 =
  // 215.
  const std::array<uint8_t, 3> in{40, 128, 250};
  EXPECT_EQ(develop_pixel(in, with_lut(0)), (std::array<int, 3>{40, 128, 250}));
  const auto full = develop_pixel(in, with_lut(1));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(full[c], 255 - in[c], 1) << c;
  EXPECT_EQ(develop_pixel(in, with_lut(2)), full);  // strength above 1 acts as 1
  // Halfway between a value and its inverse is 127.5 whatever the input: (40 + 215) / 2 and (250 +
  // 5) / 2 agree.
  const auto half = develop_pixel(in, with_lut(0.5f));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], 127, 1) << c;
}

}  // namespace
}  // namespace orvelo
