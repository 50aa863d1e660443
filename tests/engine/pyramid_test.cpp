/*
 * Checks the tile pyramid engine through its public calls and its internal halving: level sizes,
 * tile cutting, blend arithmetic, histograms, handles and failure values. A typical test builds a
 * pyramid from generated pixels, reads tiles or metadata through the handle and compares them with
 * values worked out independently. Input may have 3 or 4 channels, but tiles come back as RGBA. A
 * build that fails gives handle 0, and queries on an unknown handle give empty or zero results.
 */
#include "orvelo/pyramid.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image_files.h"
#include "pyramid_internal.h"

namespace {

namespace engine = orvelo::engine;
using fixtures::position_pattern;

// Drops its handle at the end of a test.
struct Pyramid {
  uint64_t handle;
  explicit Pyramid(uint64_t h) : handle(h) {}
  // Runs as well when an ASSERT leaves the test early. A handle of 0 or one already dropped does
  // no harm here, because dropping an unknown handle does nothing.
  ~Pyramid() { engine::drop_pyramid(handle); }
};

// Brings input into the form tiles have, with alpha 255 where there was none. It needs at least 3
// channels and whole pixels, since three samples are read at each step.
std::vector<uint8_t> rgba_of(const std::vector<uint8_t>& px, uint32_t ch) {
  if (ch == 4) return px;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < px.size(); i += ch) out.insert(out.end(), {px[i], px[i + 1], px[i + 2], 255});
  return out;
}

// --- level and tile geometry ------------------------------------------------------------------

TEST(PyramidGeometry, LevelsHalveByCeilingUntilBothSidesFit) {
  struct Case {
    uint32_t w, h, tile;
    std::vector<std::pair<uint32_t, uint32_t>> levels;
  };
  // Each side s becomes (s + 1) / 2, rounded down, until both fit the tile. 300 x 200 gives 150 x
  // 100, where 150 is still over 128, and then 75 x 50. A side of 1 stays 1 while the other goes
  // on halving.
  const Case cases[] = {
      {128, 128, 128, {{128, 128}}},
      {1, 1, 128, {{1, 1}}},
      {300, 200, 128, {{300, 200}, {150, 100}, {75, 50}}},
      {129, 1, 128, {{129, 1}, {65, 1}}},
      {1, 1000, 128, {{1, 1000}, {1, 500}, {1, 250}, {1, 125}}},
      {513, 512, 512, {{513, 512}, {257, 256}}},  // both sides halve together
      {12000, 8000, 512, {{12000, 8000}, {6000, 4000}, {3000, 2000}, {1500, 1000}, {750, 500}, {375, 250}}},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.tile);
    EXPECT_EQ(engine::pyramid_level_sizes(c.w, c.h, c.tile), c.levels) << label;
    if (uint64_t(c.w) * c.h > 1'000'000) continue;  // the big case checks the size rule only
    const auto px = position_pattern(c.w, c.h, 4);
    Pyramid p(engine::create_pyramid(px, c.w, c.h, 4, c.tile));
    ASSERT_NE(p.handle, 0u) << label;
    const orvelo::PyramidMeta m = engine::get_pyramid_meta(p.handle);
    EXPECT_EQ(m.original_width, c.w);
    EXPECT_EQ(m.original_height, c.h);
    EXPECT_EQ(m.tile_size, c.tile);
    ASSERT_EQ(m.num_levels, c.levels.size()) << label;
    for (uint32_t k = 0; k < m.num_levels; ++k) {
      const orvelo::LevelMeta lm = engine::get_level_meta(p.handle, k);
      EXPECT_EQ(lm.level, k);
      EXPECT_EQ(lm.width, c.levels[k].first) << label << " level " << k;
      EXPECT_EQ(lm.height, c.levels[k].second) << label << " level " << k;
      // Division rounded up, so a partly filled tile counts: a width of 300 gives (300 + 127) /
      // 128 = 3 columns.
      EXPECT_EQ(lm.cols, (lm.width + c.tile - 1) / c.tile);
      EXPECT_EQ(lm.rows, (lm.height + c.tile - 1) / c.tile);
    }
    // `num_levels` is the first index past the end, and even the `level` field of the answer must
    // be 0 there.
    const orvelo::LevelMeta past = engine::get_level_meta(p.handle, m.num_levels);
    EXPECT_EQ(past.level + past.width + past.height + past.cols + past.rows, 0u) << label;
  }
}

TEST(PyramidGeometry, EdgeTilesAreSmallerAndHoldTheirPartOfTheLevel) {
  const auto px = position_pattern(300, 200, 4);
  Pyramid p(engine::create_pyramid(px, 300, 200, 4, 128));
  // (level, col, row) -> tile width x height
  struct Tile {
    uint32_t level, col, row, w, h;
  };
  // 300 splits into 128 + 128 + 44 and 200 into 128 + 72. Level 1 is 150 x 100, so its second
  // column is 22 wide, and level 2 is one tile of 75 x 50.
  const Tile tiles[] = {
      {0, 0, 0, 128, 128}, {0, 2, 0, 44, 128}, {0, 0, 1, 128, 72}, {0, 2, 1, 44, 72},
      {1, 0, 0, 128, 100}, {1, 1, 0, 22, 100}, {2, 0, 0, 75, 50},
  };
  for (const Tile& t : tiles) {
    auto bytes = engine::get_tile(p.handle, t.level, t.col, t.row);
    ASSERT_EQ(bytes.size(), size_t(t.w) * t.h * 4) << t.level << "/" << t.col << "/" << t.row;
    // Only level 0 holds the input pixels themselves. For the halved levels this test checks sizes
    // alone.
    if (t.level != 0) continue;
    // Tile pixel (x, y) is level pixel (col x 128 + x, row x 128 + y).
    for (uint32_t y = 0; y < t.h; y += 7)
      for (uint32_t x = 0; x < t.w; x += 5) {
        // The source row is 300 pixels wide, but the tile's row is only as wide as the tile,
        // without padding. Pixel (5, 7) of tile (2, 1) comes from level pixel (261, 135), at byte
        // (135 x 300 + 261) x 4 = 163,044, and sits at byte (7 x 44 + 5) x 4 = 1,252 of the tile.
        const size_t src = ((size_t(t.row) * 128 + y) * 300 + t.col * 128 + x) * 4;
        const size_t dst = (size_t(y) * t.w + x) * 4;
        ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + dst, bytes.begin() + dst + 4),
                  std::vector<uint8_t>(px.begin() + src, px.begin() + src + 4));
      }
  }
  // Out of range: empty, no error.
  EXPECT_TRUE(engine::get_tile(p.handle, 0, 3, 0).empty());
  // Each query in this group lies one past the end: level 0 has columns 0 to 2 and rows 0 and 1,
  // level 1 has columns 0 and 1, and the last level is 2.
  EXPECT_TRUE(engine::get_tile(p.handle, 0, 0, 2).empty());
  EXPECT_TRUE(engine::get_tile(p.handle, 1, 2, 0).empty());
  EXPECT_TRUE(engine::get_tile(p.handle, 3, 0, 0).empty());
}

// --- halving arithmetic -----------------------------------------------------------------------

// The halving as written: float weights from the unclamped floor, products left to right, truncation.
std::vector<uint8_t> reference_halving(const std::vector<uint8_t>& s, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                       uint32_t ch) {
  std::vector<uint8_t> d(size_t(dw) * dh * ch);
  const float sx = float(sw) / float(dw), sy = float(sh) / float(dh);
  for (uint32_t i = 0; i < dh; ++i) {
    // Maps the centre of a destination pixel to source coordinates. For 3 rows halved to 2 the
    // scale is 1.5: row 0 lands at 0.25 and row 1 at 1.75, giving weights 0.25 and 0.75 for the
    // lower neighbour.
    const float fy = (float(i) + 0.5f) * sy - 0.5f;
    const int y0 = int(std::floor(fy));
    const float wy = fy - float(y0);
    // The second neighbour can fall outside. A side of 1 has y0 = 0 and y0 + 1 = 1, which is
    // clamped back to 0, so the pixel is blended with itself.
    const int ya = std::clamp(y0, 0, int(sh) - 1), yb = std::clamp(y0 + 1, 0, int(sh) - 1);
    for (uint32_t j = 0; j < dw; ++j) {
      const float fx = (float(j) + 0.5f) * sx - 0.5f;
      const int x0 = int(std::floor(fx));
      const float wx = fx - float(x0);
      const int xa = std::clamp(x0, 0, int(sw) - 1), xb = std::clamp(x0 + 1, 0, int(sw) - 1);
      for (uint32_t c = 0; c < ch; ++c) {
        auto P = [&](int x, int y) { return float(s[(size_t(y) * sw + x) * ch + c]); };
        // The order of the products matters: float rounding depends on it, and a sum that ends
        // just below a whole number loses a full step when truncated.
        float v = P(xa, ya) * (1 - wx) * (1 - wy) + P(xb, ya) * wx * (1 - wy) + P(xa, yb) * (1 - wx) * wy +
                  P(xb, yb) * wx * wy;
        // The bounds are tested before the conversion, because turning an out-of-range float into
        // an integer is undefined. Within them the fraction is cut off, not rounded.
        d[(size_t(i) * dw + j) * ch + c] = !(v > 0) ? 0 : v > 255 ? 255 : uint8_t(int(v));
      }
    }
  }
  return d;
}

TEST(PyramidHalving, TruncatesTheBlendAsWritten) {
  // 256 x 256 with R = 10 + (x & 1) + 2 (y & 1): every 2 x 2 block is 10, 11, 12, 13 -> 11.5 -> 11.
  std::vector<uint8_t> px(256 * 256 * 3, 0);
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 256; ++x) px[(y * 256 + x) * 3] = uint8_t(10 + (x & 1) + 2 * (y & 1));
  // With 128-pixel tiles a side of 256 is halved exactly once. The scale is 2, so each sample
  // falls midway between two source pixels and the four weights are equal.
  Pyramid p(engine::create_pyramid(px, 256, 256, 3, 128));
  ASSERT_EQ(engine::get_pyramid_meta(p.handle).num_levels, 2u);
  auto tile = engine::get_tile(p.handle, 1, 0, 0);
  ASSERT_EQ(tile.size(), 128u * 128 * 4);
  for (size_t i = 0; i < tile.size(); i += 4)
    ASSERT_EQ(std::vector<uint8_t>(tile.begin() + i, tile.begin() + i + 4), (std::vector<uint8_t>{11, 0, 0, 255})) << i;

  // 3 x 3 with red 1..9 halves to 2 x 2 with red 2, 3, 6, 8 (weights 0.25 / 0.75).
  std::vector<uint8_t> nine;
  for (uint8_t v = 1; v <= 9; ++v) nine.insert(nine.end(), {v, 0, 0});
  // A tile size of 2 forces a halving of this tiny image. The top right result is sampled at
  // (1.75, 0.25): its red is 1 + 1.75 + 3 x 0.25 = 3.5, cut to 3. The bottom left gives 1 + 0.25 +
  // 3 x 1.75 = 6.5, cut to 6.
  Pyramid q(engine::create_pyramid(nine, 3, 3, 3, 2));
  auto t = engine::get_tile(q.handle, 1, 0, 0);
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ((std::vector<uint8_t>{t[0], t[4], t[8], t[12]}), (std::vector<uint8_t>{2, 3, 6, 8}));

  // A row 0, 100, 200 halves to 25, 175.
  std::vector<uint8_t> row = {0, 0, 0, 100, 0, 0, 200, 0, 0};
  // The height stays 1, so only the horizontal weights act: 0.75 x 0 + 0.25 x 100 = 25 and 0.25 x
  // 100 + 0.75 x 200 = 175.
  Pyramid r(engine::create_pyramid(row, 3, 1, 3, 2));
  auto rt = engine::get_tile(r.handle, 1, 0, 0);
  ASSERT_EQ(rt.size(), 8u);
  EXPECT_EQ(rt[0], 25);
  EXPECT_EQ(rt[4], 175);
}

TEST(PyramidHalving, EveryShapeMatchesTheFloatFormula) {
  // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  struct Case {
    uint32_t sw, sh, ch;
  };
  // Exact halvings on both axes, on one axis, and odd sizes; 1-pixel sides keep their size.
  const Case cases[] = {{64, 48, 4}, {70, 48, 4}, {64, 48, 3}, {65, 48, 4}, {64, 47, 3}, {65, 47, 4}, {1, 9, 4}, {9, 1, 3}, {2, 2, 4}, {3, 2, 5}};
  for (const Case& c : cases) {
    std::vector<uint8_t> src(size_t(c.sw) * c.sh * c.ch);
    for (auto& v : src) v = uint8_t(rng());
    const uint32_t dw = std::max(1u, (c.sw + 1) >> 1), dh = std::max(1u, (c.sh + 1) >> 1);
    // The filler value makes bytes the halving fails to write show up as differences instead of
    // passing as zeros.
    std::vector<uint8_t> dst(size_t(dw) * dh * c.ch, 0xAB);
    engine::downsample_bilinear(src.data(), c.sw, c.sh, dst.data(), dw, dh, c.ch);
    EXPECT_EQ(dst, reference_halving(src, c.sw, c.sh, dw, dh, c.ch)) << c.sw << "x" << c.sh << "x" << c.ch;
  }
}

// Every level's tiles put side by side give that level: the input, then each halving of the last.
TEST(PyramidTiles, TilesOfEveryLevelAddUpToTheLevelWithOpaqueAlphaForRgb) {
  for (uint32_t ch : {3u, 4u}) {
    const uint32_t w = 700, h = 300, ts = 128;
    auto level = position_pattern(w, h, ch);
    Pyramid p(engine::create_pyramid(level, w, h, ch, ts));
    ASSERT_NE(p.handle, 0u);
    // Reassembly returns level 0 only, so this compares with the input before `level` is
    // overwritten by its halvings.
    EXPECT_EQ(engine::reassemble_pyramid(p.handle), rgba_of(level, ch)) << ch;
    const auto sizes = engine::pyramid_level_sizes(w, h, ts);
    // 700 x 300 gives 350 x 150, 175 x 75 and 88 x 38, the first size with both sides within 128.
    ASSERT_EQ(sizes.size(), 4u);
    for (uint32_t k = 0; k < sizes.size(); ++k) {
      const auto [lw, lh] = sizes[k];
      if (k > 0) {
        std::vector<uint8_t> next(size_t(lw) * lh * ch);
        // Each level is made from the one before it in the original channel count. Alpha for RGB
        // input is added only afterwards, for the comparison.
        engine::downsample_bilinear(level.data(), sizes[k - 1].first, sizes[k - 1].second, next.data(), lw, lh, ch);
        level = std::move(next);
      }
      const auto want = rgba_of(level, ch);
      const auto lm = engine::get_level_meta(p.handle, k);
      for (uint32_t r = 0; r < lm.rows; ++r)
        for (uint32_t c = 0; c < lm.cols; ++c) {
          const auto tile = engine::get_tile(p.handle, k, c, r);
          // The last tiles take what is left: at level 0, column 5 is 700 - 640 = 60 wide and row
          // 2 is 300 - 256 = 44 high.
          const uint32_t tw = std::min(ts, lw - c * ts), th = std::min(ts, lh - r * ts);
          ASSERT_EQ(tile.size(), size_t(tw) * th * 4);
          // Compared row by row because the strides differ: `tw` pixels in the tile, `lw` pixels
          // in the level.
          for (uint32_t y = 0; y < th; ++y)
            ASSERT_TRUE(std::equal(tile.begin() + size_t(y) * tw * 4, tile.begin() + size_t(y + 1) * tw * 4,
                                   want.begin() + ((size_t(r) * ts + y) * lw + size_t(c) * ts) * 4))
                << "channels " << ch << " level " << k << " tile " << c << "," << r << " row " << y;
        }
    }
  }
}

// --- histogram --------------------------------------------------------------------------------

TEST(PyramidHistogram, SamplingGridRestartsInEveryTile) {
  // R = x, G = y, B = x + y over 200 x 2; tiles of 128 split the row at x = 128.
  const auto px = position_pattern(200, 2, 3);
  Pyramid p(engine::create_pyramid(px, 200, 2, 3, 128));
  auto h3 = engine::compute_pyramid_histogram(p.handle, 3);
  // Three bands of 256 bins follow one another: red from 0, green from 256 and blue from 512.
  ASSERT_EQ(h3.size(), 768u);
  std::vector<uint32_t> red(h3.begin(), h3.begin() + 256);
  std::vector<uint32_t> expect(256, 0);
  for (uint32_t x = 0; x < 128; x += 3) expect[x] = 1;  // first tile: 0, 3, ..., 126
  for (uint32_t x = 128; x < 200; x += 3) expect[x] = 1;  // second tile starts again at 128
  EXPECT_EQ(red, expect);
  // Step 3 takes 43 samples from 128 columns and 24 from the remaining 72. A grid running on
  // across all 200 columns would also give 67, so it is the red bins above that tell the two
  // apart: 128 is sampled here, where a continued grid would take 129.
  EXPECT_EQ(h3[256 + 0], 43u + 24u);  // only row 0 is sampled: G = 0 everywhere
  EXPECT_EQ(h3[256 + 1], 0u);

  auto h0 = engine::compute_pyramid_histogram(p.handle, 0);
  auto h1 = engine::compute_pyramid_histogram(p.handle, 1);
  // A step of 0 is treated as 1, so every pixel is counted.
  EXPECT_EQ(h0, h1);
  for (int band = 0; band < 3; ++band)
    EXPECT_EQ(std::accumulate(h1.begin() + band * 256, h1.begin() + (band + 1) * 256, 0u), 400u) << band;
  EXPECT_EQ(h1[256 + 1], 200u);  // G = 1 on the second row
  EXPECT_EQ(h1[512 + 200], 1u);  // B = 199 + 1 only at (199, 1)
}

TEST(PyramidHistogram, AlphaIsIgnored) {
  // Two pixels of one colour with alpha 0 and 200. Both must count in full, which makes 2 pixels x
  // 3 bands = 6 samples in total.
  std::vector<uint8_t> px = {5, 6, 7, 0, 5, 6, 7, 200};
  Pyramid p(engine::create_pyramid(px, 2, 1, 4, 128));
  auto h = engine::compute_pyramid_histogram(p.handle, 1);
  EXPECT_EQ(h[5], 2u);
  EXPECT_EQ(h[256 + 6], 2u);
  EXPECT_EQ(h[512 + 7], 2u);
  EXPECT_EQ(std::accumulate(h.begin(), h.end(), 0u), 6u);
}

// --- registry and bad arguments ---------------------------------------------------------------

TEST(PyramidRegistry, HandlesCountUpAndAreNeverReused) {
  const auto px = position_pattern(4, 4, 4);
  const uint64_t a = engine::create_pyramid(px, 4, 4, 4, 128);
  const uint64_t b = engine::create_pyramid(px, 4, 4, 4, 128);
  ASSERT_NE(a, 0u);
  // Exact succession holds only while nothing else creates pyramids in between.
  EXPECT_EQ(b, a + 1);
  engine::drop_pyramid(b);
  engine::drop_pyramid(b);  // unknown now: nothing happens
  const uint64_t c = engine::create_pyramid(px, 4, 4, 4, 128);
  // The dropped number is not handed out again, so a stale handle cannot reach a newer pyramid.
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(engine::get_pyramid_meta(a).original_width, 4u);
  EXPECT_EQ(engine::get_pyramid_meta(b).num_levels, 0u);
  engine::drop_pyramid(a);
  engine::drop_pyramid(c);
}

TEST(PyramidRegistry, UnknownHandlesAnswerFailureValues) {
  // 0 is the value of a failed build, and 2 to the power 60 is far beyond what counting up reaches
  // in a test run.
  for (uint64_t h : {uint64_t(0), uint64_t(1) << 60}) {
    EXPECT_TRUE(engine::get_tile(h, 0, 0, 0).empty());
    const auto m = engine::get_pyramid_meta(h);
    EXPECT_EQ(m.original_width + m.original_height + m.tile_size + m.num_levels, 0u);
    const auto lm = engine::get_level_meta(h, 0);
    EXPECT_EQ(lm.level + lm.width + lm.height + lm.cols + lm.rows, 0u);
    EXPECT_TRUE(engine::compute_pyramid_histogram(h, 1).empty());
    EXPECT_TRUE(engine::reassemble_pyramid(h).empty());
    engine::drop_pyramid(h);
  }
}

TEST(PyramidRegistry, BadBuildArgumentsGiveHandleZeroSilently) {
  const auto px = position_pattern(8, 8, 4);
  struct Case {
    const char* name;
    size_t len;
    uint32_t w, h, ch, tile;
  };
  // Each row spoils one argument of a valid 8 x 8 x 4 build of 256 bytes. In the two-channel row
  // the buffer is longer than the 128 bytes needed, so the channel count alone must cause the
  // refusal.
  const Case cases[] = {
      {"no pixels", 0, 8, 8, 4, 128},      {"width 0", px.size(), 0, 8, 4, 128},
      {"height 0", px.size(), 8, 0, 4, 128}, {"tile size 0", px.size(), 8, 8, 4, 0},
      {"buffer too short", px.size() - 1, 8, 8, 4, 128},
      {"two channels cannot give RGB", px.size(), 8, 8, 2, 128},
  };
  for (const Case& c : cases) {
    // Standard error is captured around each call because a refused argument must stay silent,
    // unlike the failed allocation tested below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine::create_pyramid(std::span<const uint8_t>(px.data(), c.len), c.w, c.h, c.ch, c.tile), 0u) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
  }
}

// A failed allocation inside an entry is its failure value and one line on standard error.
TEST(PyramidRegistry, FailedAllocationIsCaughtAtTheEntry) {
  const uint32_t w = 4096, h = 4096;
  const auto px = position_pattern(w, h, 4);  // 64 MiB, allocated before the limit
  // The statement runs in a child process, so the lowered address-space limit ends with it. The
  // limit is the present size, read in pages and counted at 4096 bytes each, plus 32 MiB. Exit
  // code 0 means the build returned handle 0, 11 that it succeeded after all, and 10 that the
  // present size could not be read.
  EXPECT_EXIT(
      {
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (std::fscanf(f, "%lu", &pages) != 1) std::_Exit(10);
        std::fclose(f);
        lim.rlim_cur = pages * 4096 + (32ul << 20);  // room for far less than the 64 MiB of tiles
        setrlimit(RLIMIT_AS, &lim);
        const uint64_t handle = engine::create_pyramid(px, w, h, 4, 512);
        std::_Exit(handle == 0 ? 0 : 11);
      },
      testing::ExitedWithCode(0), "\\[create_pyramid\\] exception: std::bad_alloc");
}

}  // namespace
