// Applying tables to 8-bit and 16-bit pixels, checked against the float sampler and against ffmpeg's lut3d.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "lut/lut_test_util.h"
#include "lut_cube.h"
#include "lut_paths.h"
#include "orvelo/lut.h"

using namespace orvelo::engine;

namespace {

// Size 2, every entry (r, g, b) mapped to (255 - r, 255 - g, 255 - b).
std::vector<uint8_t> inverting_table() {
  // Both helpers build tables of four bytes per entry: three colours, then an alpha of 255.
  std::vector<uint8_t> t;
  // Red is the innermost loop because entries are stored red fastest, so entry r + 2g + 4b starts
  // at four times that index. Entry 1 (r = 1, g = 0, b = 0) is 0, 255, 255, 255, and the whole
  // table is 2 * 2 * 2 * 4 = 32 bytes.
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) t.insert(t.end(), {uint8_t(255 * (1 - r)), uint8_t(255 * (1 - g)), uint8_t(255 * (1 - b)), 255});
  return t;
}

std::vector<uint8_t> identity_table(int n) {
  std::vector<uint8_t> t;
  // The cast truncates, so the table is exact for n = 2, where the values are 0 and 255. With n =
  // 3 the middle value 127.5 would become 127, and exact comparisons against the input would no
  // longer be justified.
  for (float v : lut_test::identity_values(n)) t.push_back(uint8_t(v * 255.0f));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < t.size(); i += 3) out.insert(out.end(), {t[i], t[i + 1], t[i + 2], 255});
  return out;
}

TEST(ApplyLut8, IdentityKeepsPixelsAndAlpha) {
  // Two pixels whose fourth bytes, 77 and 0, differ from the table's alpha of 255, so copying the
  // table's alpha into the pixel would show.
  std::vector<uint8_t> px = {10, 200, 255, 77, 0, 1, 128, 0};
  const std::vector<uint8_t> before = px;
  apply_lut_to_pixels_cmd(identity_table(2), 2, px, 4);
  for (size_t i = 0; i < px.size(); ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(px[i], before[i]);
    } else {
      EXPECT_EQ(px[i], before[i]) << i;
    }
  }
}

TEST(ApplyLut8, BadArgumentsLeavePixelsAlone) {
  const std::vector<uint8_t> table = inverting_table();
  // The inverting table changes any colour byte it is applied to, since 255 - x never equals x for
  // a whole x. A refused call is therefore told apart from one that ran.
  const std::vector<uint8_t> pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // A size 2 table needs 32 bytes and a size 3 table 108. The size 0 case passes an empty table,
  // whose length does agree with its size, so the size itself has to be refused.
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    uint32_t size, channels;
  } cases[] = {
      {"size 0", {}, 0, 4},
      {"table one byte short", std::vector<uint8_t>(table.begin(), table.end() - 1), 2, 4},
      {"table for size 3", table, 3, 4},
      {"two channels", table, 2, 2},
      {"no channels", table, 2, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px = pixels;
    apply_lut_to_pixels_cmd(c.table, c.size, px, c.channels);
    EXPECT_EQ(px, pixels) << c.name;
  }
  // No pixels with valid arguments must also return normally and add nothing.
  std::vector<uint8_t> empty;
  apply_lut_to_pixels_cmd(table, 2, empty, 4);
  EXPECT_TRUE(empty.empty());
}

TEST(ApplyLut8, WalksWholePixelsOnly) {
  // Ten bytes at four channels: two pixels change, the trailing two bytes stay.
  std::vector<uint8_t> px = {0, 0, 0, 9, 255, 255, 255, 9, 100, 100};
  apply_lut_to_pixels_cmd(inverting_table(), 2, px, 4);
  EXPECT_EQ(px, (std::vector<uint8_t>{255, 255, 255, 9, 0, 0, 0, 9, 100, 100}));
  // Three and five channels: only the first three bytes of each pixel are colour.
  px = {0, 255, 0, 255, 0, 255};
  // The pixel stride comes from the channel count while table entries stay four bytes wide, so the
  // second pixel here starts at byte 3.
  apply_lut_to_pixels_cmd(inverting_table(), 2, px, 3);
  EXPECT_EQ(px, (std::vector<uint8_t>{255, 0, 255, 0, 255, 0}));
  px = {0, 0, 0, 1, 2, 255, 255, 255, 3, 4};
  apply_lut_to_pixels_cmd(inverting_table(), 2, px, 5);
  EXPECT_EQ(px, (std::vector<uint8_t>{255, 255, 255, 1, 2, 0, 0, 0, 3, 4}));
}

TEST(ApplyLut8, EqualsTheFloatSamplerOnEveryChannelValue) {
  // These sizes put the grid points 255, 63.75 and 15.9375 levels apart, so pixels fall both on
  // and between them.
  for (int n : {2, 5, 17}) {
    const std::vector<uint8_t> table = lut_test::random_table(n, 17u + n);
    CubeLut lut;
    lut.size = n;
    // The float table is made from the same bytes, with alpha dropped because the sampler's values
    // hold three floats per entry. Any difference then comes from the interpolation or the
    // rounding.
    for (size_t i = 0; i < table.size(); i += 4)
      for (int c = 0; c < 3; ++c) lut.values.push_back(float(table[i + c]) / 255.0f);
    std::vector<uint8_t> px;
    std::mt19937 rng(n);
    // 256 * 8 pixels: red climbs through every level while blue falls through them, and green is
    // random, so the three fractions inside a cell vary independently enough to weight all eight
    // corners.
    for (int v = 0; v < 256; ++v)
      for (int k = 0; k < 8; ++k) px.insert(px.end(), {uint8_t(v), uint8_t(rng()), uint8_t(255 - v), 0});
    std::vector<uint8_t> out = px;
    apply_lut_to_pixels_cmd(table, n, out, 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      const Rgb s = sample_lut_trilinear(lut, px[i] / 255.0f, px[i + 1] / 255.0f, px[i + 2] / 255.0f);
      const float ref[3] = {s.r, s.g, s.b};
      for (int c = 0; c < 3; ++c) {
        // The reference rounds half up: a sample of 0.5 gives 127.5, plus 0.5 is 128. The
        // comparison is exact, so the byte path must round the same way.
        const float v = std::clamp(ref[c], 0.0f, 1.0f) * 255.0f;
        ASSERT_EQ(out[i + c], uint8_t(v + 0.5f)) << "n=" << n << " pixel " << i / 4 << " channel " << c;
      }
    }
  }
}

TEST(ApplyLut16, StrengthMixesInputAndTable) {
  // Every entry 51 (0.2): the table value is 0.2 wherever a pixel falls.
  std::vector<uint8_t> flat(3 * 3 * 3 * 4, 51);
  const std::vector<uint16_t> input = {0, 1000, 65535, 40000, 32768, 12345};
  const float table_value = 51.0f / 255.0f;
  // 3.0 lies above full strength and is expected to act as 1.0.
  for (float strength : {0.5f, 1.0f, 3.0f, 0.25f}) {
    std::vector<uint16_t> px = input;
    apply_lut_rgb16(px, flat, 3, strength);
    const float s = std::min(strength, 1.0f);  // float steps and truncation may lose one level
    for (size_t i = 0; i < px.size(); ++i) {
      // A straight mix from the input towards the table. Input 65535 at strength 0.25 gives (0.2 -
      // 1) * 0.25 + 1 = 0.8, which is 52428; input 0 at strength 0.5 gives 6553.5.
      const double expected = ((table_value - input[i] / 65535.0) * s + input[i] / 65535.0) * 65535.0;
      EXPECT_NEAR(px[i], expected, 1.5) << "strength " << strength << " sample " << i;
    }
  }
  // The loop above accepts small differences. Here strength 3 must match strength 1 sample for
  // sample, which shows it is capped and not extrapolated past the table value.
  std::vector<uint16_t> full = input, three = input;
  apply_lut_rgb16(full, flat, 3, 1.0f);
  apply_lut_rgb16(three, flat, 3, 3.0f);
  EXPECT_EQ(full, three);
}

TEST(ApplyLut16, NothingHappensOnBadArguments) {
  const std::vector<uint8_t> table = lut_test::random_table(3, 5);
  const std::vector<uint16_t> input = {0, 1000, 65535, 40000, 32768, 12345};
  // NaN makes every ordered comparison false, so a test for strength <= 0 would let it through. It
  // has to be refused like zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Size 1 comes with a table of the right length, so it is the size that is refused. Passing 108
  // bytes as size 2, which needs 32, shows that a table longer than its size is refused too. For
  // the huge size, 2^31 cubed times 4 is a multiple of 2^64, so a plain 64-bit product wraps to 0
  // and could not be trusted as a length check.
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    uint32_t size;
    float strength;
  } cases[] = {
      {"strength 0", table, 3, 0.0f},
      {"negative strength", table, 3, -1.0f},
      {"NaN strength", table, 3, nan},
      {"size 0", {}, 0, 1.0f},
      {"size 1", {1, 2, 3, 255}, 1, 1.0f},
      {"table too short", std::vector<uint8_t>(table.begin(), table.end() - 4), 3, 1.0f},
      {"size of another table", table, 2, 1.0f},
      {"huge size", table, 0x80000000u, 1.0f},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> px = input;
    apply_lut_rgb16(px, c.table, c.size, c.strength);
    EXPECT_EQ(px, input) << c.name;
  }
}

TEST(ApplyLut16, IdentityAndTrailingSamples) {
  // Eight samples make two whole pixels and two left over. 1 and 65534 sit next to the ends, where
  // a small loss in the float steps would already move the result by a level.
  std::vector<uint16_t> px = {0, 1, 65535, 30000, 65534, 777, 4242, 99};
  const std::vector<uint16_t> before = px;
  apply_lut_rgb16(px, identity_table(2), 2, 1.0f);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(px[i], before[i]) << i;
  EXPECT_EQ(px[6], 4242);  // not a whole pixel
  EXPECT_EQ(px[7], 99);
}

// Identity tables keep every level: a 2-point table (exact bytes) on every 16-bit value, and a
// loaded 33-point identity .cube (its bytes rounded) on every 8-bit level, directly and widened to
// 16 bits and reduced again as the JPEG output does, in both the vector and the portable path.
TEST(ApplyLut, IdentityTablesKeepEveryLevel) {
  std::vector<uint16_t> all16(65536 * 3);
  // The counter is wider than 16 bits because a uint16_t could never reach 65536 and the loop
  // would not end.
  for (size_t v = 0; v < 65536; ++v) all16[v * 3] = all16[v * 3 + 1] = all16[v * 3 + 2] = uint16_t(v);
  lut_test::TempDir dir;
  int32_t size = 0;
  LutFileInfo info;
  // The grid steps are 1/32 = 0.03125, so the default six decimals write each value exactly and
  // the bytes checked below owe nothing to the text.
  const std::vector<uint8_t> loaded =
      load_lut_from_path(dir.write("identity33.cube", "LUT_3D_SIZE 33\n" + lut_test::cube_data(lut_test::identity_values(33))), size, info);
  ASSERT_EQ(size, 33);
  for (size_t i = 0; i < loaded.size(); i += 4) {
    const size_t e = i / 4;
    // Undoes the red-fastest order: entry 34 is red 1, green 1, blue 0. Grid index 1 is 255 / 32 =
    // 7.97, stored as 8, and index 16 is 127.5, stored as 128.
    const size_t idx[3] = {e % 33, e / 33 % 33, e / (33 * 33)};
    for (int c = 0; c < 3; ++c) ASSERT_EQ(loaded[i + c], uint8_t(std::lround(idx[c] * 255.0 / 32.0))) << "entry " << e;
  }
  std::vector<uint8_t> grey8;
  std::vector<uint16_t> grey16;
  for (int v = 0; v < 256; ++v) {
    // Alpha runs against the grey level and never equals it, so a path that writes colour into
    // alpha fails on every pixel.
    grey8.insert(grey8.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(255 - v)});
    // Multiplying by 257 widens a byte over the full range: 128 becomes 32896 and 255 becomes
    // 65535.
    grey16.insert(grey16.end(), {uint16_t(v * 257), uint16_t(v * 257), uint16_t(v * 257)});
  }
  for (bool simd : {true, false}) {
    std::vector<uint16_t> px = all16;
    apply_lut_rgb16_paths(px, identity_table(2), 2, 1.0f, simd);
    EXPECT_EQ(px, all16) << "2-point table, simd " << simd;

    std::vector<uint8_t> out8 = grey8;
    apply_lut_8bit_paths(loaded, 33, out8, 4, simd);
    EXPECT_EQ(out8, grey8) << "33-point table on 8-bit levels, simd " << simd;

    std::vector<uint16_t> out16 = grey16;
    apply_lut_rgb16_paths(out16, loaded, 33, 1.0f, simd);
    // The loaded table's bytes are rounded, so the 16-bit result may drift from v * 257. Adding
    // 128 before dividing by 257 gives v back for a drift of up to 128 either way, so the 8-bit
    // level must survive even though the 16-bit value need not.
    for (int v = 0; v < 256; ++v)
      for (int c = 0; c < 3; ++c) ASSERT_EQ((out16[v * 3 + c] + 128) / 257, v) << "level " << v << ", simd " << simd;
  }
}

TEST(ApplyLut, VectorAndPortablePathsGiveTheSameBytes) {
  std::mt19937 rng(99);
  for (int n : {2, 3, 17, 33, 65}) {
    const std::vector<uint8_t> table = lut_test::random_table(n, 400 + n);
    std::vector<uint16_t> rgb16(3 * 20011 + 2);  // a tail that is not a whole group, and a partial pixel
    for (uint16_t& v : rgb16) v = uint16_t(rng());
    // White and black are set by hand because random samples may miss them. White lands on the
    // last grid point, which has no upper neighbour to interpolate with.
    rgb16[0] = rgb16[1] = rgb16[2] = 65535;
    rgb16[3] = rgb16[4] = rgb16[5] = 0;
    // 0.3 takes the result through the mix with the input; 1.0 is the full table value.
    for (float strength : {0.3f, 1.0f}) {
      std::vector<uint16_t> a = rgb16, b = rgb16;
      apply_lut_rgb16_paths(a, table, n, strength, true);
      apply_lut_rgb16_paths(b, table, n, strength, false);
      ASSERT_EQ(a, b) << "16-bit, size " << n << ", strength " << strength;
    }
    for (uint32_t channels : {3u, 4u, 5u}) {
      // The extra byte leaves a partial pixel for each channel count, which both paths must pass
      // over alike.
      std::vector<uint8_t> px(channels * 10007 + 1);
      for (uint8_t& v : px) v = uint8_t(rng());
      // Both copies start from the same bytes, so the untouched channels and the tail are compared
      // as well.
      std::vector<uint8_t> a = px, b = px;
      apply_lut_8bit_paths(table, n, a, channels, true);
      apply_lut_8bit_paths(table, n, b, channels, false);
      ASSERT_EQ(a, b) << "8-bit, size " << n << ", channels " << channels;
    }
  }
}

// ---- ffmpeg's lut3d with trilinear interpolation as the independent oracle --------------------

std::vector<char> read_bytes(const std::string& path) {
  // A file that can't be opened gives an empty vector, which the callers catch by comparing sizes.
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const std::string& path, const void* data, size_t n) {
  // The stream is a temporary, so it is flushed and closed when the statement ends and ffmpeg can
  // read the complete file straight afterwards.
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(n));
}

bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Runs lut3d over a raw frame of `pix_fmt` and answers the output file's bytes.
std::vector<char> ffmpeg_lut3d(const lut_test::TempDir& dir, const std::string& cube, const char* pix_fmt, int w, int h,
                               const std::string& in) {
  const std::string out = (dir.path() / "out.raw").string();
  // Raw video has no header, so the pixel format and frame size must be given for the input. The
  // -y lets ffmpeg replace an existing output without asking.
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt " + std::string(pix_fmt) + " -s " +
                          std::to_string(w) + "x" + std::to_string(h) + " -i " + in + " -vf lut3d=file=" + cube +
                          ":interp=trilinear -f rawvideo -pix_fmt " + pix_fmt + " " + out;
  // A failed run answers no bytes, and the caller's size check turns that into a test failure.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_bytes(out);
}

// A .cube text holding exactly the bytes of a table (each byte / 255).
std::string cube_of_table(const std::vector<uint8_t>& t, int n) {
  std::vector<float> values;
  for (size_t i = 0; i < t.size(); i += 4)
    for (int c = 0; c < 3; ++c) values.push_back(float(t[i + c]) / 255.0f);
  // Nine decimals keep the error of the text tiny beside one 16-bit step, about 0.000015, so
  // ffmpeg works from practically the same entries.
  return "LUT_3D_SIZE " + std::to_string(n) + "\n" + lut_test::cube_data(values, 9);
}

class FfmpegOracle : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without ffmpeg fails
    // these tests and does not skip them.
    ASSERT_TRUE(have_ffmpeg()) << "ffmpeg is the oracle of these tests (scripts/setup installs it)";
  }
  // Each test gets its own fixture and folder, so the fixed file names can't clash between tests
  // or sizes.
  lut_test::TempDir dir;
};

TEST_P(FfmpegOracle, LoadedTableOn8BitPixels) {
  const int n = GetParam();
  std::mt19937 rng(100 + n);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> values(size_t(n) * n * n * 3);
  for (float& v : values) v = unit(rng);
  const std::string cube = dir.write("random.cube", "TITLE \"random\"\nLUT_3D_SIZE " + std::to_string(n) + "\n" + lut_test::cube_data(values));
  int32_t size = 0;
  LutFileInfo info;
  const std::vector<uint8_t> table = load_lut_from_path(cube, size, info);
  ASSERT_EQ(size, n);

  const int w = 256, h = 128;
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(rng());
  // The first 256 pixels of the random frame are overwritten with grey.
  for (int v = 0; v < 256; ++v) rgb[v * 3] = rgb[v * 3 + 1] = rgb[v * 3 + 2] = uint8_t(v);  // the grey axis, ends included
  const std::string in = (dir.path() / "in.raw").string();
  write_bytes(in, rgb.data(), rgb.size());
  // ffmpeg gets the loaded table, so both sides interpolate the same entries.
  const std::vector<char> theirs = ffmpeg_lut3d(dir, dir.write("table.cube", cube_of_table(table, n)), "rgb24", w, h, in);
  ASSERT_EQ(theirs.size(), rgb.size());

  std::vector<uint8_t> ours = rgb;
  apply_lut_to_pixels_cmd(table, uint32_t(n), ours, 3);
  int worst = 0;
  // The bytes arrive as char, which may be signed: 200 would read as -56 without the cast through
  // uint8_t.
  for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(uint8_t(theirs[i]))));
  // One level is allowed because the two programs need not round the same way.
  EXPECT_LE(worst, 1) << "size " << n;
}

TEST_P(FfmpegOracle, TableOn16BitPixels) {
  const int n = GetParam();
  const std::vector<uint8_t> table = lut_test::random_table(n, 200 + n);
  std::mt19937 rng(300 + n);
  const int w = 256, h = 128;
  std::vector<uint16_t> rgb(size_t(w) * h * 3);
  for (uint16_t& s : rgb) s = uint16_t(rng());
  // The ends, the middle pair and 257, the 16-bit form of byte level 1, replace the first seven
  // pixels.
  const uint16_t ends[] = {0, 1, 257, 32767, 32768, 65534, 65535};
  for (size_t i = 0; i < std::size(ends); ++i) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = ends[i];
  const std::string in = (dir.path() / "in48.raw").string();
  write_bytes(in, rgb.data(), rgb.size() * 2);  // rgb48le on this little-endian host
  const std::vector<char> theirs = ffmpeg_lut3d(dir, dir.write("table.cube", cube_of_table(table, n)), "rgb48le", w, h, in);
  ASSERT_EQ(theirs.size(), rgb.size() * 2);

  std::vector<uint16_t> ours = rgb;
  apply_lut_rgb16(ours, table, uint32_t(n), 1.0f);
  int worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    uint16_t t;
    // Copying the two bytes avoids reading a char buffer through a uint16_t pointer. The byte
    // order is the host's, as it was when the input was written.
    std::memcpy(&t, theirs.data() + i * 2, 2);
    worst = std::max(worst, std::abs(int(ours[i]) - int(t)));
  }
  // The limit is one step of 65535 here, far tighter than one step of 255 in the 8-bit test.
  EXPECT_LE(worst, 1) << "size " << n;
}

// Both tests run once per size, six runs in all.
INSTANTIATE_TEST_SUITE_P(Sizes, FfmpegOracle, testing::Values(2, 17, 33));

}  // namespace
