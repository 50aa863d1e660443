// The PSD reader on crafted files (every depth, mode, compression and version it takes, and
// broken lengths), and the writer read back by the reader.
#include <gtest/gtest.h>

#include <cstring>

#include "commands/psd_codec.h"
#include "psd_builder.h"

using namespace orvelo;
using namespace psdtest;

namespace {

// A 3 x 2 layer at (1, 1) whose channels hold distinct values per pixel.
DocSpec two_by_three(uint16_t version, uint16_t depth, uint16_t mode, Compression comp) {
  DocSpec d;
  d.version = version;
  d.depth = depth;
  d.mode = mode;
  d.compression = comp;
  // The document's channel count covers the colours and leaves out the layer's alpha: three for
  // RGB, four for CMYK, one for the other modes.
  d.channels = mode == 3 ? 3 : mode == 4 ? 4 : 1;
  LayerSpec l;
  l.name = "layer";
  // Bottom and right are exclusive, so 4 - 1 gives three columns and 3 - 1 gives two rows.
  l.top = 1, l.left = 1, l.bottom = 3, l.right = 4;
  const int colors = mode == 3 ? 3 : mode == 4 ? 4 : 1;
  // Channel id -1 is the layer's alpha and comes first in the file, while the decoded pixels carry
  // it last.
  for (int c = -1; c < colors; ++c) {
    Channel ch{int16_t(c), {}};
    for (int i = 0; i < 6; ++i) {
      // Each sample tells its channel and pixel apart: green (c = 1) at pixel 2 is 40 + 20 + 5 =
      // 65. The largest, the fourth CMYK channel at pixel 5, is 175, so nothing wraps.
      const uint8_t v8 = uint8_t(c < 0 ? 200 + i : 40 * c + 10 * i + 5);
      // 16-bit samples are the byte times 257, so reducing them to 8 bits gives the same number
      // and one set of expected values serves both depths.
      if (depth == 16) u16(ch.samples, uint16_t(v8 * 257));
      else ch.samples.push_back(v8);
    }
    l.channels.push_back(ch);
  }
  d.layers.push_back(l);
  return d;
}

const psd::LayerImage& only_image(const psd::Document& doc) {
  EXPECT_TRUE(doc.layers && doc.layers->size() == 1);
  EXPECT_TRUE(doc.layers->front().image.has_value());
  // The reference points into doc, so the caller has to keep the document alive while using it.
  return *doc.layers->front().image;
}

// Copies the pixels into a plain vector so they can be compared with the writer's input.
std::vector<uint8_t> as_vector(const psd::PixelBytes& b) { return {b.begin(), b.end()}; }

}  // namespace

TEST(PsdReader, DecodesEveryVersionDepthAndCompression) {
  for (uint16_t version : {1, 2})
    for (uint16_t depth : {8, 16})
      for (Compression comp : {kRaw, kRle, kZip, kZipPredicted}) {
        // Names the combination in any failure below, since the 16 runs share the same assertions.
        SCOPED_TRACE("version " + std::to_string(version) + " depth " + std::to_string(depth) + " compression " +
                     std::to_string(comp));
        auto doc = psd::read_psd(build(two_by_three(version, depth, 3, comp)));
        ASSERT_TRUE(doc) << doc.error();
        const auto& img = only_image(*doc);
        ASSERT_EQ(img.width, 3u);
        ASSERT_EQ(img.height, 2u);
        for (int i = 0; i < 6; ++i) {
          // The expected numbers follow from the builder's formula: 40 per channel, 10 per pixel,
          // plus 5, and 200 + i for alpha.
          EXPECT_EQ(img.rgba[i * 4 + 0], 5 + 10 * i);
          EXPECT_EQ(img.rgba[i * 4 + 1], 45 + 10 * i);
          EXPECT_EQ(img.rgba[i * 4 + 2], 85 + 10 * i);
          EXPECT_EQ(img.rgba[i * 4 + 3], 200 + i);
        }
        EXPECT_EQ(doc->layers->front().left, 1);
        EXPECT_EQ(doc->layers->front().bottom, 3);
      }
}

TEST(PsdReader, ConvertsGrayIndexedAndCmykToRgba) {
  {
    auto doc = psd::read_psd(build(two_by_three(1, 16, 1, kZipPredicted)));
    ASSERT_TRUE(doc) << doc.error();
    const auto& img = only_image(*doc);
    // The one grey value of pixel 2, 10 * 2 + 5 = 25, has to appear in all three colour channels,
    // with alpha taken from its own channel.
    EXPECT_EQ(img.rgba[4 * 2 + 0], 25);
    EXPECT_EQ(img.rgba[4 * 2 + 1], 25);
    EXPECT_EQ(img.rgba[4 * 2 + 2], 25);
    EXPECT_EQ(img.rgba[4 * 2 + 3], 202);
  }
  {
    DocSpec d = two_by_three(1, 8, 2, kRle);
    // The colour table is stored as planes: 256 reds, then 256 greens, then 256 blues. Index 5
    // therefore reads bytes 5, 261 and 517, which are 250, 7 and 2.
    d.color_data.assign(768, 0);
    for (int i = 0; i < 256; ++i) d.color_data[i] = uint8_t(255 - i), d.color_data[256 + i] = 7, d.color_data[512 + i] = uint8_t(i / 2);
    auto doc = psd::read_psd(build(d));
    ASSERT_TRUE(doc) << doc.error();
    const auto& img = only_image(*doc);
    EXPECT_EQ(img.rgba[0], 250);  // index 5
    EXPECT_EQ(img.rgba[1], 7);
    EXPECT_EQ(img.rgba[2], 2);
  }
  {
    // Inverted CMYK: C=5 M=45 Y=85 K=125 stored values, so R = 5 * 125 / 255 and so on.
    auto doc = psd::read_psd(build(two_by_three(2, 8, 4, kZip)));
    ASSERT_TRUE(doc) << doc.error();
    const auto& img = only_image(*doc);
    // Adding 127 before dividing by 255 rounds to the nearest level: (625 + 127) / 255 is 2. Green
    // comes to 22 and blue to 42.
    EXPECT_EQ(img.rgba[0], (5 * 125 + 127) / 255);
    EXPECT_EQ(img.rgba[1], (45 * 125 + 127) / 255);
    EXPECT_EQ(img.rgba[2], (85 * 125 + 127) / 255);
    EXPECT_EQ(img.rgba[3], 200);
  }
}

TEST(PsdReader, FindsSixteenBitLayersInTheGlobalBlock) {
  for (uint16_t version : {1, 2}) {
    DocSpec d = two_by_three(version, 16, 3, kRle);
    // Moves the layer records out of the usual layer section into the 16-bit block, in both file
    // versions. The reader must look there or it would find no layers.
    d.layers_in_lr16 = true;
    auto doc = psd::read_psd(build(d));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(only_image(*doc).rgba[3], 200);
  }
}

TEST(PsdReader, BuildsGroupsFromSectionDividersAndNames) {
  DocSpec d;
  // The section value decides a record's role: 0 is an ordinary layer, 3 the divider that starts a
  // group in file order, and 1 the record that closes it and carries its name and settings.
  auto layer = [](std::string name, uint32_t section, std::string uni = "") {
    LayerSpec l;
    l.name = std::move(name);
    l.section = section;
    l.unicode = std::move(uni);
    return l;
  };
  // File order, bottom first: a layer, then a group (divider, child, group record).
  d.layers = {layer("bottom", 0), layer("</Layer group>", 3), layer("child", 0, "Child"), layer("grp", 1)};
  d.layers[1].flags |= 0x10;
  // Opacity is stored as a byte and read as a fraction of 255, so 128 comes back as about 0.502.
  d.layers[3].opacity = 128;
  // Setting this bit is what makes the group read as hidden below.
  d.layers[3].flags |= 0x02;
  // A legacy name in Mac OS Roman: 0x8A is a-diaeresis.
  d.layers[0].name = std::string("b\x8A");
  auto doc = psd::read_psd(build(d));
  ASSERT_TRUE(doc) << doc.error();
  // Four records become two top-level layers, because the divider is consumed and the child moves
  // into the group.
  ASSERT_EQ(doc->layers->size(), 2u);
  // The Mac OS Roman byte is converted, so the name comes back as UTF-8, where the letter takes
  // two bytes.
  EXPECT_EQ(*(*doc->layers)[0].name, "b\xC3\xA4");
  const psd::Layer& g = (*doc->layers)[1];
  EXPECT_EQ(*g.name, "grp");
  ASSERT_TRUE(g.children);
  ASSERT_EQ(g.children->size(), 1u);
  EXPECT_EQ(*g.children->front().name, "Child");  // the Unicode name wins
  EXPECT_DOUBLE_EQ(*g.opacity, 128 / 255.0);
  EXPECT_TRUE(*g.hidden);
  // The group record contributes a name, opacity and visibility but no pixels.
  EXPECT_FALSE(g.image);

  d.layers.pop_back();  // the group record is gone: the divider is unmatched
  auto broken = psd::read_psd(build(d));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "layer group dividers do not match");
}

TEST(PsdReader, RefusesWhatItDoesNotRead) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(DocSpec&);
    const char* error;
  };
  // Each case changes one field of a document that otherwise reads well, so the error must come
  // from that field. The width of 30001 is one above the limit of version 1.
  const Case cases[] = {
      {"24-bit", [](DocSpec& d) { d.depth = 24; }, "unsupported bit depth 24 (1, 8, 16 and 32 are read)"},
      {"1-bit RGB", [](DocSpec& d) { d.depth = 1; },
       "bit depth 1 does not go with this color mode (1 bit is bitmap mode only)"},
      {"8-bit bitmap", [](DocSpec& d) { d.mode = 0; },
       "bit depth 8 does not go with bitmap color mode (1 bit is bitmap mode only)"},
      {"Lab", [](DocSpec& d) { d.mode = 9; }, "unsupported color mode 9"},
      {"version 3", [](DocSpec& d) { d.version = 3; }, "unsupported version 3"},
      {"no channels", [](DocSpec& d) { d.channels = 0; }, "invalid channel count 0"},
      {"wide", [](DocSpec& d) { d.width = 30001; }, "image size 30001x3 is beyond the format's limits"},
      {"indexed without table", [](DocSpec& d) { d.mode = 2; }, "indexed color table is missing"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one change can't carry over into the next.
    DocSpec d = two_by_three(1, 8, 3, kRaw);
    c.change(d);
    auto doc = psd::read_psd(build(d));
    // Fatal, because the error text exists only when reading failed.
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error(), c.error) << c.what;
  }
}

TEST(PsdReader, EveryTruncationFailsCleanly) {
  for (Compression comp : {kRaw, kRle, kZip, kZipPredicted}) {
    const Bytes full = build(two_by_three(2, 16, 3, comp));
    // The composite after the layers is not read, so cut only inside the layer section.
    const size_t layers_end = full.size() - 2 - 4 * 3 * 3 * 2;
    // Starts at the empty file and stops one byte short of the complete layer section, so each
    // field in front of that point is cut at each of its bytes.
    for (size_t n = 0; n < layers_end; ++n) {
      auto doc = psd::read_psd(std::span(full.data(), n));
      EXPECT_FALSE(doc) << "prefix " << n << " of compression " << comp;
    }
  }
}

TEST(PsdReader, ChecksChannelLengthsAndTheMemoryCap) {
  {
    // A channel whose recorded length runs past the section.
    DocSpec d = two_by_three(1, 8, 3, kRaw);
    Bytes b = build(d);
    // The first channel length field follows the 26-byte header, two empty sections, the
    // section lengths, the layer count, the rectangle and the channel count.
    const size_t at = 26 + 4 + 4 + 4 + 4 + 2 + 16 + 2 + 2;
    // The offset is 64; its last two bytes step over the channel id. The length is big-endian, so
    // a first byte of 0x7F claims more than two billion bytes.
    b[at] = 0x7F;
    auto doc = psd::read_psd(b);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "layer 0 channel data is longer than the file");
  }
  {
    // A ZIP stream that inflates to less than the rectangle.
    DocSpec d = two_by_three(1, 8, 3, kZip);
    // Eight rows of three need 24 bytes per channel and the stream inflates to 6.
    d.layers[0].bottom = 9;  // rectangle claims 8 rows, the data holds 2
    auto doc = psd::read_psd(build(d));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "ZIP channel data is shorter than its rectangle");
  }
  {
    Bytes b = build(two_by_three(1, 8, 3, kRle));
    // The rectangle takes bytes 44 to 59, so 59 is the low byte of the right edge. Checking its
    // value first guards the patch against a change in the builder's layout.
    ASSERT_EQ(b[59], 4);
    b[59] = 5;  // the right edge: rows of 4 against RLE rows of 3
    auto doc = psd::read_psd(b);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "RLE row is shorter than its width");
  }
  {
    psd::ReadLimits tight;
    // 24 bytes hold the six RGBA pixels exactly and leave no room for decoding a channel.
    tight.max_decoded_bytes = 3 * 2 * 4;  // the RGBA image fits, the channel plane does not
    auto doc = psd::read_psd(build(two_by_three(1, 8, 3, kRaw)), tight);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "decoded layers need more than the 24-byte memory limit");
    // 30 bytes are the image plus one plane of six samples. Success here means the planes are not
    // all charged at once, since four of them would bring the total to 48.
    tight.max_decoded_bytes = 3 * 2 * 5;
    EXPECT_TRUE(psd::read_psd(build(two_by_three(1, 8, 3, kRaw)), tight));
  }
}

TEST(PsdReader, LayersWithoutColourChannelsOrAreaHaveNoImage) {
  DocSpec d = two_by_three(1, 8, 3, kRaw);
  LayerSpec empty;
  empty.name = "empty";
  // Top equals bottom and left equals right, so the layer has its channels but no area.
  empty.top = 5, empty.left = 5, empty.bottom = 5, empty.right = 5;
  for (int c = -1; c < 3; ++c) empty.channels.push_back({int16_t(c), {}});
  d.layers.push_back(empty);
  // The copy keeps the 3 x 2 rectangle and has a mask channel (-2) alone, so it is the absence of
  // colour, not of area, that leaves it without an image.
  LayerSpec mask_only = d.layers[0];
  mask_only.channels = {{-2, Bytes(6, 9)}};
  d.layers.push_back(mask_only);
  auto doc = psd::read_psd(build(d));
  ASSERT_TRUE(doc) << doc.error();
  // Layers without an image stay in the list, so positions still match the file.
  ASSERT_EQ(doc->layers->size(), 3u);
  EXPECT_TRUE((*doc->layers)[0].image);
  EXPECT_FALSE((*doc->layers)[1].image);
  EXPECT_FALSE((*doc->layers)[2].image);
}

namespace {

psd::WriteLayer raster(const char* name, int32_t left, int32_t top, uint32_t w, uint32_t h, uint8_t seed) {
  psd::WriteLayer l;
  l.name = name;
  // The sizes are cast to signed before adding, because left may be negative: -3 + 10 gives a
  // right edge of 7.
  l.left = left, l.top = top, l.right = left + int32_t(w), l.bottom = top + int32_t(h);
  psd::RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  // Values wrap modulo 256. Neighbouring samples of one channel differ by 28, so no row contains a
  // repeat and RLE has to store it as literal runs.
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = uint8_t(seed + i * 7);
  l.image = std::move(img);
  return l;
}

}  // namespace

TEST(PsdWriter, WhatItWritesReadsBackExactly) {
  psd::WriteDocument doc;
  // A literal run holds at most 128 bytes, so a row of 300 needs several.
  doc.width = 300, doc.height = 5;  // rows longer than one RLE run
  doc.layers.push_back(raster("Bottom \xC3\xBC", 0, 0, 300, 5, 1));
  psd::WriteLayer group;
  // The character takes four bytes in UTF-8 and a surrogate pair in UTF-16, so both halves must
  // survive the trip through the Unicode name.
  group.name = "Gr\xF0\x9F\x98\x80up";  // outside the Basic Multilingual Plane
  group.is_group = true;
  group.opacity = 0.5;
  // Starts three pixels left of the canvas, to show that a negative edge and the pixels outside
  // the canvas are kept.
  group.children.push_back(raster("child", -3, 2, 10, 2, 9));
  group.children.back().hidden = true;
  group.children.back().blend = psd::Blend::Multiply;
  psd::WriteLayer plain;  // no pixels: written with an empty rectangle at its corner
  plain.left = 7, plain.top = 8, plain.right = 17, plain.bottom = 18;
  group.children.push_back(plain);
  doc.layers.push_back(std::move(group));
  // The writer takes the document by move, so the pixels to compare against are copied first.
  const psd::WriteDocument copy = doc;

  auto enc = psd::write_psd(std::move(doc));
  ASSERT_TRUE(enc) << enc.error();
  const std::vector<uint8_t> bytes = std::move(*enc).joined();
  auto back = psd::read_psd(bytes);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 300);
  ASSERT_EQ(back->layers->size(), 2u);
  const psd::Layer& bottom = (*back->layers)[0];
  EXPECT_EQ(*bottom.name, "Bottom \xC3\xBC");
  // Exact equality covers all four channels, so colours must be stored as given and not multiplied
  // by alpha.
  EXPECT_EQ(as_vector(bottom.image->rgba), copy.layers[0].image->rgba);
  const psd::Layer& g = (*back->layers)[1];
  EXPECT_EQ(*g.name, "Gr\xF0\x9F\x98\x80up");
  // One byte can't hold 0.5, since 127.5 is not a whole number, so a step of 1/255 is allowed.
  EXPECT_NEAR(*g.opacity, 0.5, 1 / 255.0);
  ASSERT_EQ(g.children->size(), 2u);
  const psd::Layer& child = (*g.children)[0];
  EXPECT_TRUE(*child.hidden);
  EXPECT_EQ(*child.left, -3);
  // Top 2 plus a height of 2.
  EXPECT_EQ(*child.bottom, 4);
  EXPECT_EQ(as_vector(child.image->rgba), copy.layers[1].children[0].image->rgba);
  const psd::Layer& empty = (*g.children)[1];
  EXPECT_FALSE(empty.image);
  EXPECT_EQ(*empty.left, 7);
  // The right edge was 17 going in. Without pixels the rectangle collapses onto its left edge, so
  // the width is not preserved.
  EXPECT_EQ(*empty.right, 7);
}

TEST(PsdWriter, CompositeIsMattedOnWhiteAndKnowsItsAlpha) {
  // The merged image follows the layer section: compression word, row lengths, RLE rows.
  auto composite_of = [](psd::WriteDocument doc, uint16_t& channels) {
    // Read before the document is moved into the writer.
    const uint32_t w = doc.width, h = doc.height;
    auto bytes = std::move(*psd::write_psd(std::move(doc))).joined();
    // The channel count is a big-endian field at bytes 12 and 13 of the header.
    channels = uint16_t(bytes[12] << 8 | bytes[13]);
    // Skips the 26-byte header and the length fields of two empty sections, which leads to the
    // length of the layer section.
    size_t p = 26 + 4 + 4;
    const uint32_t section = uint32_t(bytes[p] << 24 | bytes[p + 1] << 16 | bytes[p + 2] << 8 | bytes[p + 3]);
    p += 4 + section;
    EXPECT_EQ(bytes[p + 1], 1);  // RLE
    // The row-length table has one 2-byte entry for each row of each channel. The decoder below
    // doesn't need the lengths and steps over them.
    p += 2 + size_t(channels) * h * 2;
    // Decode every plane (rows here are short literal runs or repeats).
    std::vector<uint8_t> planes;
    while (p < bytes.size()) {
      // The signed count selects the kind of run: n >= 0 is followed by n + 1 literal bytes, and a
      // negative n repeats the next byte 1 - n times, so -1 gives two copies.
      const int8_t n = int8_t(bytes[p++]);
      if (n >= 0) {
        planes.insert(planes.end(), bytes.begin() + long(p), bytes.begin() + long(p) + n + 1);
        p += size_t(n) + 1;
      } else {
        planes.insert(planes.end(), size_t(1 - n), bytes[p++]);
      }
    }
    // The decoded size must match all planes exactly, which also shows that the walk started at
    // the right offset.
    EXPECT_EQ(planes.size(), size_t(channels) * w * h);
    return planes;
  };
  psd::WriteDocument doc;
  doc.width = 2, doc.height = 1;
  psd::WriteLayer red;
  red.left = 0, red.top = 0, red.right = 2, red.bottom = 1;
  // Pixel 0 is opaque red. Pixel 1 still has red in its colour bytes but alpha 0, so that red must
  // not reach the composite.
  red.image = psd::RgbaImage{2, 1, {255, 0, 0, 255, 255, 0, 0, 0}};
  psd::WriteLayer half = red;
  half.image = psd::RgbaImage{2, 1, {0, 0, 255, 255, 0, 0, 0, 0}};
  half.opacity = 0.5;
  half.blend = psd::Blend::Screen;
  doc.layers = {red, half};
  uint16_t channels = 0;
  auto planes = composite_of(doc, channels);
  // Fatal, because the alpha plane is indexed below.
  ASSERT_EQ(channels, 4);
  // Pixel 0: red screened with half-strength blue; pixel 1: transparent, so white, alpha 0.
  EXPECT_EQ((std::vector<uint8_t>{planes[0], planes[2], planes[4], planes[6]}), (std::vector<uint8_t>{255, 0, 128, 255}));
  // The planes follow one another with two samples each, so pixel 1 is at the odd positions. Pixel
  // 0 above gets its blue from screening: full blue over none gives 255, and half strength makes
  // 127.5, rounded to 128.
  EXPECT_EQ((std::vector<uint8_t>{planes[1], planes[3], planes[5], planes[7]}), (std::vector<uint8_t>{255, 255, 255, 0}));

  doc.layers = {red};
  // Byte 7 is the alpha of pixel 1, the one sample that kept the red layer from covering the
  // canvas.
  doc.layers[0].image->rgba[7] = 255;
  doc.layers[0].hidden = false;
  // The lambda takes its document by value, so doc could be changed and used again here. Its
  // planes are ignored, but their total size is still checked inside.
  composite_of(doc, channels);
  EXPECT_EQ(channels, 3);  // fully opaque: no alpha channel
}
