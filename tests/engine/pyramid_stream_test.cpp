// Pyramids built while their rows arrive, against the level-by-level build of the same pixels:
// strips that end inside tiles and inside halvings, odd sizes, single rows and columns, a pool of
// one thread, JPEG files decoded row by row, decoders failing part way and failures freeing memory.
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "image_files.h"
#include "orvelo/pyramid.h"
#include "pyramid_internal.h"

namespace {

namespace engine = orvelo::engine;
using fixtures::TempDir;

struct Pyramid {
  uint64_t handle;
  explicit Pyramid(uint64_t h) : handle(h) {}
  ~Pyramid() { engine::drop_pyramid(handle); }
};

// The level-by-level build, which cuts each whole level in turn.
uint64_t level_by_level(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, uint32_t ch, uint32_t ts) {
  engine::LargeBuffer copy(px.size());
  std::memcpy(copy.data(), px.data(), px.size());
  return engine::build_pyramid(std::move(copy), w, h, ch, ts);
}

// Same levels, sizes and tile bytes.
void expect_same(const engine::TilePyramid& got, uint64_t want, const std::string& label) {
  const orvelo::PyramidMeta m = engine::get_pyramid_meta(want);
  ASSERT_EQ(got.num_levels, m.num_levels) << label;
  ASSERT_EQ(got.levels.size(), m.num_levels) << label;
  EXPECT_EQ(got.original_width, m.original_width) << label;
  EXPECT_EQ(got.original_height, m.original_height) << label;
  for (uint32_t k = 0; k < m.num_levels; ++k) {
    const engine::PyramidLevel& lv = got.levels[k];
    const orvelo::LevelMeta lm = engine::get_level_meta(want, k);
    ASSERT_EQ(lv.width, lm.width) << label << " level " << k;
    ASSERT_EQ(lv.height, lm.height) << label << " level " << k;
    for (uint32_t r = 0; r < lm.rows; ++r)
      for (uint32_t c = 0; c < lm.cols; ++c) {
        const auto tile = lv.tile(c + size_t(r) * lv.cols);
        const auto ref = engine::get_tile(want, k, c, r);
        ASSERT_TRUE(std::equal(tile.begin(), tile.end(), ref.begin(), ref.end()))
            << label << " level " << k << " tile " << c << "," << r;
      }
  }
}

void expect_same(uint64_t got, uint64_t want, const std::string& label) {
  ASSERT_NE(got, 0u) << label;
  ASSERT_NE(want, 0u) << label;
  expect_same(*engine::find_pyramid(got), want, label);
}

// Hands out rows of an image in memory as a decoder would, `count` at a time.
engine::RowFill rows_of(const std::vector<uint8_t>& px, uint32_t w, uint32_t ch) {
  auto next = std::make_shared<size_t>(0);
  return [&px, w, ch, next](uint8_t* const* rows, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++*next) std::memcpy(rows[i], px.data() + *next * w * ch, size_t(w) * ch);
    return true;
  };
}

TEST(PyramidStream, EveryShapeAndStripCutMatchesTheLevelByLevelBuild) {
  struct Shape {
    uint32_t w, h, tile;
  };
  // Sizes that halve exactly and oddly, heights that are no multiple of the tile, single rows and
  // columns, and a tile so small that many levels come from one strip.
  const Shape shapes[] = {{1, 1, 128}, {300, 200, 128}, {257, 131, 128}, {129, 1, 128},  {1, 1000, 128},
                          {1000, 1, 128}, {64, 48, 16}, {513, 512, 512}, {37, 23, 2}, {700, 301, 128}};
  const engine::StripPlan plans[] = {{1, 1}, {3, 2}, {7, 0}, {128, 1}, {0, 0}};
  for (const Shape& s : shapes)
    for (uint32_t ch : {3u, 4u}) {
      const auto px = fixtures::position_pattern(s.w, s.h, ch);
      Pyramid want(level_by_level(px, s.w, s.h, ch, s.tile));
      for (const engine::StripPlan& plan : plans) {
        const std::string label = std::to_string(s.w) + "x" + std::to_string(s.h) + "x" + std::to_string(ch) + "/" +
                                  std::to_string(s.tile) + " strips of " + std::to_string(plan.rows) + ", " +
                                  std::to_string(plan.buffers) + " buffers";
        auto streamed = engine::build_streamed(s.w, s.h, ch, s.tile, rows_of(px, s.w, ch), plan);
        ASSERT_TRUE(streamed) << label;
        expect_same(*streamed, want.handle, label + " (decoded)");
        auto borrowed = engine::build_from_rows(px.data(), s.w, s.h, ch, s.tile, plan);
        expect_same(*borrowed, want.handle, label + " (in memory)");
      }
    }
}

// With no thread but the caller's, a decoder that runs out of buffers does the pool's work itself.
TEST(PyramidStream, OneThreadWithOneBufferStillFinishes) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const uint32_t w = 301, h = 517, ch = 4;
  const auto px = fixtures::position_pattern(w, h, ch);
  Pyramid want(level_by_level(px, w, h, ch, 128));
  auto streamed = engine::build_streamed(w, h, ch, 128, rows_of(px, w, ch), {5, 1});
  ASSERT_TRUE(streamed);
  expect_same(*streamed, want.handle, "one thread");
}

TEST(PyramidStream, ADecoderThatStopsPartWayLeavesNothing) {
  const uint32_t w = 400, h = 300, ch = 4;
  const auto px = fixtures::position_pattern(w, h, ch);
  uint32_t rows = 0;
  auto fill = rows_of(px, w, ch);
  auto stopped = engine::build_streamed(w, h, ch, 128, [&](uint8_t* const* r, uint32_t count) {
    if (rows >= 150) return false;
    rows += count;
    return fill(r, count);
  }, {10, 2});
  EXPECT_FALSE(stopped);
  EXPECT_EQ(rows, 150u);
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A failure on either side ends the build with the failure, and the tiles and strips made so far
// are freed: building the same 64 MiB image again and again does not add up.
TEST(PyramidStream, FailuresPartWayAreRethrownAndFreeWhatWasBuilt) {
  const uint32_t w = 4096, h = 4096, ch = 4;
  const auto px = fixtures::position_pattern(w, h, ch);
  const long before = resident_kib();
  for (int round = 0; round < 4; ++round) {
    uint32_t rows = 0;
    auto fill = rows_of(px, w, ch);
    EXPECT_THROW(engine::build_streamed(w, h, ch, 512, [&](uint8_t* const* r, uint32_t count) {
      if (rows >= 3000) throw std::bad_alloc();
      rows += count;
      return fill(r, count);
    }), std::bad_alloc);
  }
  EXPECT_LT(resident_kib() - before, 32 * 1024) << "KiB still held after four failed 64 MiB builds";
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The codec's whole-image decode: libjpeg-turbo with its default settings, to RGBA.
std::vector<uint8_t> turbo_rgba(const std::string& path, uint32_t& w, uint32_t& h) {
  const auto data = file_bytes(path);
  tjhandle tj = tjInitDecompress();
  int iw = 0, ih = 0, sub = 0, cs = 0;
  tjDecompressHeader3(tj, data.data(), data.size(), &iw, &ih, &sub, &cs);
  std::vector<uint8_t> px(size_t(iw) * ih * 4);
  tjDecompress2(tj, data.data(), data.size(), px.data(), iw, 0, ih, TJPF_RGBA, 0);
  tjDestroy(tj);
  w = uint32_t(iw);
  h = uint32_t(ih);
  return px;
}

std::vector<uint8_t> photo_like(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 7 + y * 3);
      p[1] = uint8_t((x ^ y) * 5);
      p[2] = uint8_t(128 + ((x * y) % 97));
    }
  return rgb;
}

// Row by row decoding gives the pixels of the whole-image decode, so the tiles are those of the
// level-by-level build of that decode: subsampled, progressive and grey files, one row, one column,
// and a file cut short (the decoder fills what is missing the same way).
TEST(PyramidStream, JpegFilesDecodeRowByRowToTheWholeImageDecode) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t w, h;
    const char* options;
  };
  const Case cases[] = {
      {"444.jpg", 700, 301, nullptr},
      {"420.jpg", 517, 263, "-sampling-factor 2x2 -quality 85"},
      {"422-progressive.jpg", 300, 257, "-sampling-factor 2x1 -interlace JPEG"},
      {"grey.jpg", 260, 130, "-colorspace Gray"},
      {"row.jpg", 1000, 1, nullptr},
      {"column.jpg", 1, 700, "-sampling-factor 2x2"},
  };
  for (const Case& c : cases) {
    const std::string base = dir.file(std::string("base-") + c.name);
    fixtures::write_jpeg(base, c.w, c.h, photo_like(c.w, c.h), 92);
    const std::string path = dir.file(c.name);
    if (c.options) fixtures::convert(base, path, c.options);
    else std::filesystem::copy_file(base, path);
    uint32_t w = 0, h = 0;
    const auto px = turbo_rgba(path, w, h);
    ASSERT_EQ(w, c.w) << c.name;
    Pyramid got(engine::create_pyramid_from_file(path, 128));
    Pyramid want(level_by_level(px, w, h, 4, 128));
    expect_same(got.handle, want.handle, c.name);
  }

  const std::string whole = dir.file("whole.jpg");
  fixtures::write_jpeg(whole, 640, 480, photo_like(640, 480), 90);
  auto bytes = file_bytes(whole);
  bytes.resize(bytes.size() / 2);
  const std::string cut = dir.file("cut.jpg");
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  uint32_t w = 0, h = 0;
  const auto px = turbo_rgba(cut, w, h);
  Pyramid got(engine::create_pyramid_from_file(cut, 128));
  Pyramid want(level_by_level(px, w, h, 4, 128));
  expect_same(got.handle, want.handle, "cut short");
}

// A scan after the image is a fatal error that shows only once every row has gone to the build:
// that build is dropped and the file is read by stb_image instead, as a whole-image decode that
// fails would be.
TEST(PyramidStream, AJpegThatFailsAfterItsRowsFallsBackToStb) {
  TempDir dir;
  const std::string base = dir.file("base.jpg");
  fixtures::write_jpeg(base, 333, 211, photo_like(333, 211), 90);
  auto bytes = file_bytes(base);
  // Repeat the scan (from its SOS marker up to the end marker) before the end marker.
  size_t sos = 2;
  while (!(bytes[sos] == 0xFF && bytes[sos + 1] == 0xDA)) sos += 2 + (size_t(bytes[sos + 2]) << 8 | bytes[sos + 3]);
  const std::vector<uint8_t> scan(bytes.begin() + std::ptrdiff_t(sos), bytes.end() - 2);
  bytes.insert(bytes.end() - 2, scan.begin(), scan.end());
  const std::string path = dir.file("two-scans.jpg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

  uint32_t w = 0, h = 0;
  const auto turbo = turbo_rgba(path, w, h);  // decodes the rows, then fails
  int sw = 0, sh = 0, n = 0;
  std::unique_ptr<uint8_t, void (*)(void*)> stb(stbi_load(path.c_str(), &sw, &sh, &n, 4), stbi_image_free);
  ASSERT_TRUE(stb) << "stb_image reads the file";
  const std::vector<uint8_t> stb_px(stb.get(), stb.get() + size_t(sw) * sh * 4);
  ASSERT_NE(stb_px, turbo) << "the two decoders must differ for this test to tell them apart";

  Pyramid got(engine::create_pyramid_from_file(path, 128));
  Pyramid want(level_by_level(stb_px, uint32_t(sw), uint32_t(sh), 4, 128));
  expect_same(got.handle, want.handle, "stb fallback");
}

}  // namespace
