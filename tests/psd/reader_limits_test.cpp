// The PSD reader on float and bitmap documents, and on files that ask for more memory than
// their data can fill or than the process may hold.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "commands/psd_codec.h"
#include "commands/psd_store.h"
#include "core/memory_budget.h"
#include "psd_builder.h"

using namespace orvelo;
using namespace psdtest;

namespace {

void f32(Bytes& b, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  u32(b, bits);
}

// Peak resident memory of this process so far, in bytes.
uint64_t peak_rss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_maxrss) * 1024;
}

// A document of `w` x `h` whose one layer has the given channels (already encoded).
Bytes one_layer(uint32_t w, uint32_t h, std::vector<Channel> channels, uint16_t version = 1) {
  DocSpec d;
  d.version = version;
  LayerSpec l;
  l.name = "big";
  l.right = int32_t(w), l.bottom = int32_t(h);
  l.channels = std::move(channels);
  d.layers.push_back(l);
  return build(d);
}

Bytes encoded(uint16_t compression, const Bytes& data) {
  Bytes b;
  u16(b, compression);
  append(b, data);
  return b;
}

// Restores the process-wide limit when a test ends.
struct LimitGuard {
  uint64_t before = decoded_memory_limit();
  explicit LimitGuard(uint64_t limit) { set_decoded_memory_limit(limit); }
  ~LimitGuard() { set_decoded_memory_limit(before); }
};

}  // namespace

TEST(PsdReader, FloatChannelsAreClampedToEightBits) {
  const float nan = std::nanf("");
  const float values[16] = {-0.5f, 0, 0.25f, 0.5f, 1, 1.5f, nan, INFINITY, -INFINITY, 0.1f, 0.9f, 0.002f, 0.998f, 1e-9f, 0.75f, 2};
  // 0.9f is 0.89999998, so 229.49999 of 255.
  const uint8_t expected[16] = {0, 0, 64, 128, 255, 255, 0, 255, 0, 26, 229, 1, 254, 0, 191, 255};
  for (uint16_t version : {1, 2})
    for (Compression comp : {kRaw, kRle, kZip, kZipPredicted}) {
      SCOPED_TRACE("version " + std::to_string(version) + " compression " + std::to_string(comp));
      DocSpec d;
      d.version = version;
      d.depth = 32;
      d.compression = comp;
      LayerSpec l;
      l.name = "float";
      l.top = 2, l.left = 1, l.bottom = 6, l.right = 5;
      // Red holds the table, green its reverse, blue a constant, alpha a half.
      for (int c = -1; c < 3; ++c) {
        Channel ch{int16_t(c), {}, {}};
        for (int i = 0; i < 16; ++i) f32(ch.samples, c == -1 ? 0.5f : c == 0 ? values[i] : c == 1 ? values[15 - i] : 0.2f);
        l.channels.push_back(ch);
      }
      d.layers.push_back(l);
      auto doc = psd::read_psd(build(d));
      ASSERT_TRUE(doc) << doc.error();
      const auto& img = *doc->layers->front().image;
      ASSERT_EQ(img.width, 4u);
      ASSERT_EQ(img.height, 4u);
      for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(img.rgba[i * 4 + 0], expected[i]) << i;
        EXPECT_EQ(img.rgba[i * 4 + 1], expected[15 - i]) << i;
        EXPECT_EQ(img.rgba[i * 4 + 2], 51);
        EXPECT_EQ(img.rgba[i * 4 + 3], 128);
      }
    }
}

TEST(PsdReader, BitmapRowsAreBlackWhereTheBitIsSet) {
  for (Compression comp : {kRaw, kRle, kZip}) {
    SCOPED_TRACE("compression " + std::to_string(comp));
    DocSpec d;
    d.depth = 1;
    d.mode = 0;
    d.channels = 1;
    d.width = 10, d.height = 2;
    d.compression = comp;
    LayerSpec l;
    l.name = "ink";
    l.right = 10, l.bottom = 2;
    // Rows of 10 pixels take two bytes; the last six bits of each row are padding.
    l.channels.push_back({0, {0b10100000, 0b01111111, 0b00000001, 0b11000000}, {}});
    d.layers.push_back(l);
    auto doc = psd::read_psd(build(d));
    ASSERT_TRUE(doc) << doc.error();
    const auto& img = *doc->layers->front().image;
    const char* rows[2] = {"#.#......#", ".......###"};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 10; ++x) {
        const uint8_t* p = &img.rgba[(y * 10 + x) * 4];
        const uint8_t v = rows[y][x] == '#' ? 0 : 255;
        EXPECT_EQ(p[0], v) << x << "," << y;
        EXPECT_EQ(p[1], v);
        EXPECT_EQ(p[2], v);
        EXPECT_EQ(p[3], 255);
      }
  }
}

TEST(PsdReader, DataThatCannotHoldItsRectangleIsRefusedBeforeAnyAllocation) {
  // Rectangles of 30000 x 30000 (3.6 GB of RGBA) in files of a few KB.
  const uint32_t side = 30000;
  Bytes zero_rows(size_t(side) * 2, 0), short_rows;
  for (uint32_t y = 0; y < side; ++y) u16(short_rows, 470);  // the least a 30000-byte row can take
  const Bytes zip = deflate_bytes(Bytes(4096, 0));
  struct Case {
    const char* what;
    Bytes channel;
    std::string error;
  };
  const Case cases[] = {
      {"RLE rows of no bytes", encoded(kRle, zero_rows), "layer 0 RLE row 0 of 0 bytes cannot hold 30000 bytes"},
      {"RLE rows longer than the data", encoded(kRle, short_rows), "RLE row lengths exceed the channel data"},
      {"RLE row table cut short", encoded(kRle, Bytes(100, 0)), "layer 0 RLE row table is longer than its channel data"},
      {"ZIP", encoded(kZip, zip),
       "layer 0 ZIP channel data of " + std::to_string(zip.size()) + " bytes cannot hold a 30000x30000 rectangle"},
      {"raw", encoded(kRaw, Bytes(1000, 0)), "raw channel data is shorter than its rectangle"},
  };
  // Before the bad channel comes one whose length could hold the rectangle (a channel decoded
  // as soon as it is met would allocate the layer first).
  const Channel plausible{-1, {}, encoded(kZip, Bytes(size_t(side) * side / 1032 + 1, 0x55))};
  const uint64_t before = peak_rss();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = psd::read_psd(one_layer(side, side, {plausible, {0, {}, c.channel}}));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), c.error);
    EXPECT_EQ(decoded_memory_in_use(), 0u);
  }
  EXPECT_LT(peak_rss() - before, uint64_t(64) << 20);
}

namespace {

// 30 layers of 5000 x 5000 whose four ZIP channels hold zeros: 2.9 MB of file, 3 GB of pixels.
Bytes thirty_zip_layers() {
  const uint32_t side = 5000;
  const Bytes channel = encoded(kZip, deflate_bytes(Bytes(size_t(side) * side, 0)));
  DocSpec d;
  for (int i = 0; i < 30; ++i) {
    LayerSpec l;
    l.name = "zip " + std::to_string(i);
    l.right = side, l.bottom = side;
    for (int c = -1; c < 3; ++c) l.channels.push_back({int16_t(c), {}, channel});
    d.layers.push_back(l);
  }
  return build(d);
}

// A 3 x 2 RGB layer: 24 bytes held, 6 more while a channel is decoded.
Bytes small_document() {
  LayerSpec l;
  l.right = 3, l.bottom = 2;
  for (int c = -1; c < 3; ++c) l.channels.push_back({int16_t(c), Bytes(6, uint8_t(40 + c)), {}});
  DocSpec d;
  d.layers.push_back(l);
  return build(d);
}

}  // namespace

TEST(DecodedMemoryBudget, ADocumentBeyondTheProcessLimitIsRefusedBeforeDecoding) {
  ASSERT_EQ(decoded_memory_limit(), kDefaultDecodedMemoryLimit);
  const Bytes file = thirty_zip_layers();
  ASSERT_LT(file.size(), size_t(4) << 20);
  const uint64_t before = peak_rss();
  auto doc = psd::read_psd(file);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(),
            "decoded images may hold at most 2 GiB of memory at once; this needs 3025000000 bytes more, with 0 bytes in use");
  EXPECT_LT(peak_rss() - before, uint64_t(64) << 20);
  EXPECT_EQ(decoded_memory_in_use(), 0u);
}

TEST(DecodedMemoryBudget, HeldDocumentsShareOneLimitAndGiveTheirMemoryBack) {
  LimitGuard limit(64);
  const Bytes file = small_document();
  {
    auto a = psd::read_psd(file);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(decoded_memory_in_use(), 24u);  // the channel plane is given back after decoding
    psd::psd_store().insert("a", std::make_shared<const psd::Document>(std::move(*a)));
  }
  auto b = psd::read_psd(file);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(decoded_memory_in_use(), 48u);
  auto c = psd::read_psd(file);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "decoded images may hold at most 64 bytes of memory at once; this needs 30 bytes more, with 48 bytes in use");
  EXPECT_EQ(decoded_memory_in_use(), 48u);  // a refused call holds nothing

  psd::psd_store().insert("a", std::make_shared<const psd::Document>(std::move(*b)));  // replaces the first
  EXPECT_EQ(decoded_memory_in_use(), 24u);
  auto d = psd::read_psd(file);
  ASSERT_TRUE(d) << d.error();
  d = psd::read_psd(file);  // the earlier document goes as the new one comes
  ASSERT_FALSE(d);
  psd::psd_store().remove("a");
  EXPECT_EQ(decoded_memory_in_use(), 0u);
}

TEST(DecodedMemoryBudget, ConcurrentCallsHoldNoMoreThanTheLimit) {
  // Room for three 100 x 100 documents (40000 bytes each, 50000 while decoding), not four.
  LimitGuard limit(150000);
  LayerSpec l;
  l.right = 100, l.bottom = 100;
  for (int c = -1; c < 3; ++c) l.channels.push_back({int16_t(c), Bytes(10000, uint8_t(c + 1)), {}});
  DocSpec spec;
  spec.compression = kRle;
  spec.layers.push_back(l);
  const Bytes file = build(spec);
  std::vector<std::optional<Expected<psd::Document>>> results(12);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &file] { r.emplace(psd::read_psd(file)); });
  }
  int held = 0;
  for (const auto& r : results) {
    const Expected<psd::Document>& doc = *r;
    if (doc) {
      ++held;
      continue;
    }
    EXPECT_EQ(doc.error().rfind("decoded images may hold at most 150000 bytes of memory at once; this needs 50000 bytes more", 0), 0u)
        << doc.error();
  }
  EXPECT_EQ(held, 3);
  EXPECT_EQ(decoded_memory_in_use(), 3u * 40000);
  results.clear();
  EXPECT_EQ(decoded_memory_in_use(), 0u);
}
