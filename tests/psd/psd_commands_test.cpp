// The PSD command side: layer descriptions, the `layers` argument reader and the save-side
// limits (the byte-heavy cases that would be slow through the dev host).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/psd.h"
#include "core/json_bytes.h"

using namespace orvelo;

TEST(PsdLayerInfos, RoundSaturateAndNameAsDescribed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Flattening puts the child of layers[3] right after its group, so six layers give seven infos
  // and layers[5] ends up as infos[6].
  std::vector<psd::Layer> layers(6);
  layers[0].name = "";
  // Edges are rounded before they are subtracted: 0.4 and 10.5 become 0 and 11, width 11, where
  // rounding the difference of 10.1 would give 10. Bottom lies above top, so the height is held at
  // 0.
  layers[0].left = 0.4, layers[0].right = 10.5, layers[0].top = -2.5, layers[0].bottom = -7;
  // Edges outside the int32 range saturate, and the reversed pair then gives width 0 instead of
  // wrapping. NaN becomes 0, and opacity is clamped to 0..1.
  layers[1].left = 3e10, layers[1].right = -3e10, layers[1].top = nan, layers[1].opacity = 1.7;
  layers[2].children.emplace();  // an empty group is still a group
  layers[2].opacity = -0.2;
  layers[2].hidden = true;
  layers[3].children.emplace(1);  // a group holding one layer (index 4)
  layers[5].name = "last";
  const auto infos = list_psd_layer_infos(flatten_psd_layers(layers));
  ASSERT_EQ(infos.size(), 7u);
  EXPECT_EQ(infos[0].name, "");
  EXPECT_EQ(infos[0].left, 0);
  EXPECT_EQ(infos[0].width, 11u);
  EXPECT_EQ(infos[0].top, -3);  // halves away from zero
  EXPECT_EQ(infos[0].height, 0u);
  EXPECT_EQ(infos[1].left, INT32_MAX);
  EXPECT_EQ(infos[1].width, 0u);
  EXPECT_EQ(infos[1].top, 0);
  EXPECT_EQ(infos[1].opacity, 1.0);
  // A missing name is made from the position in the flattened list, counted from 1, while
  // layer_key counts from 0: infos[4] is "L4" but "Layer 5". The empty name of infos[0] is a name
  // and stays.
  EXPECT_EQ(infos[1].name, "Layer 2");
  EXPECT_TRUE(infos[2].is_group);
  EXPECT_TRUE(infos[2].hidden);
  EXPECT_EQ(infos[2].opacity, 0.0);
  EXPECT_EQ(infos[4].layer_key, "L4");
  EXPECT_EQ(infos[4].name, "Layer 5");
  EXPECT_FALSE(infos[4].is_group);
  EXPECT_EQ(infos[6].name, "last");
  EXPECT_EQ(infos[6].left, 0);
  EXPECT_EQ(infos[6].width, 0u);
}

namespace {

// The cast relies on this reader producing a PsdExportLayers. The tree is moved out of the record,
// and errors are passed on unchanged so that tests can compare the full text.
Expected<PsdExportLayers> read_layers(const std::string& json) {
  auto r = cmd::read_psd_export_layers_record(json);
  if (!r) return fail(r.error());
  return std::move(*static_cast<PsdExportLayers*>(r->get()));
}

}  // namespace

TEST(PsdExportLayersRecord, ReadsTheTreeWithLargePixelArraysAndRefusesBadFields) {
  // `extra` and `more` are fields the reader does not know; they must be skipped without an error,
  // nested values included.
  std::string big = "[{\"name\":\"a\",\"opacity\":0.25,\"blendMode\":\"screen\",\"hidden\":true,\"extra\":{\"x\":[1]},"
                    "\"bounds\":{\"left\":-4,\"top\":2,\"width\":500,\"height\":500,\"more\":1},\"pixels\":";
  std::vector<uint8_t> px(500 * 500 * 4);
  // 31 is odd, so the bytes run through all 256 values before repeating. The million numbers
  // therefore have one, two and three digits, and a lost or shifted byte shows up in the
  // comparison.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31);
  append_byte_array(big, px);
  // A null name reads as no name, but an empty children list stays present and empty, which the
  // last check of the tree depends on.
  big += "},{\"name\":null,\"children\":[{\"children\":[]}]}]";
  auto layers = read_layers(big);
  ASSERT_TRUE(layers) << layers.error();
  ASSERT_EQ(layers->size(), 2u);
  const PsdExportLayer& a = (*layers)[0];
  EXPECT_EQ(*a.name, "a");
  EXPECT_EQ(*a.opacity, 0.25);
  EXPECT_EQ(*a.blend_mode, "screen");
  EXPECT_TRUE(*a.hidden);
  EXPECT_EQ(a.bounds->left, -4);
  EXPECT_EQ(a.bounds->height, 500u);
  EXPECT_EQ(*a.pixels, px);
  EXPECT_FALSE((*layers)[1].name);
  ASSERT_EQ((*layers)[1].children->size(), 1u);
  EXPECT_TRUE((*layers)[1].children->front().children->empty());

  // Errors in `bounds` carry the path of both fields, while an error inside a child layer names
  // the child's own field without a `children` prefix.
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"[{\"bounds\":{\"left\":0,\"top\":0,\"width\":1}}]", "field `bounds`: missing field `height`"},
      {"[{\"bounds\":{\"left\":0,\"left\":1,\"top\":0,\"width\":1,\"height\":1}}]", "field `bounds`: duplicate field `left`"},
      {"[{\"bounds\":{\"left\":0,\"top\":0,\"width\":-1,\"height\":1}}]",
       "field `bounds`: field `width`: invalid value: integer `-1`, expected u32"},
      {"[{\"bounds\":{\"left\":null,\"top\":0,\"width\":1,\"height\":1}}]",
       "field `bounds`: field `left`: invalid type: null, expected i32"},
      {"[{\"name\":\"a\",\"name\":\"b\"}]", "duplicate field `name`"},
      {"[{\"opacity\":\"1\"}]", "field `opacity`: invalid type: string \"1\", expected f64"},
      {"[{\"pixels\":[1,256]}]", "field `pixels`: invalid value: integer `256`, expected u8"},
      {"[{\"children\":[{\"hidden\":1}]}]", "field `hidden`: invalid value: integer `1`, expected a boolean"},
      {"[3]", "invalid value: integer `3`, expected a map"},
      {"[{\"children\":{}}]", "field `children`: invalid type: map, expected a sequence"},
      {"[{\"pixels\":[[1],2]}]", "field `pixels`: invalid type: sequence, expected u8"},
      {"[{\"pixels\":[1,2", "field `pixels`: EOF while parsing a list"},
      {"[{\"name\":\"a\"}] x", "trailing characters"},
  };
  for (const auto& [json, error] : bad) {
    auto r = read_layers(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error) << json;
  }
}

namespace {

// A null name leaves the field unset, whereas "" sets an empty one; the messages tell them apart.
// The byte count is separate from w and h so that a case can make them disagree.
PsdExportLayer pixel_layer(const char* name, uint32_t w, uint32_t h, size_t bytes) {
  PsdExportLayer l;
  if (name) l.name = name;
  l.bounds = PsdExportBounds{0, 0, w, h};
  l.pixels = std::vector<uint8_t>(bytes);
  return l;
}

}  // namespace

TEST(PsdBuild, LayerLimitsAndMessages) {
  struct Case {
    PsdExportLayer layer;
    const char* error;
  };
  // Buffer and size agree here, so the position alone is at fault: INT32_MAX plus a width of 1
  // puts the right edge past int32.
  PsdExportLayer overflow = pixel_layer("far", 1, 1, 4);
  overflow.bounds->left = INT32_MAX;
  // 8192 x 8193 x 4 is 268468224, which is 32768 bytes over 256 MiB. Its buffer is empty, so the
  // size limit has to be reported ahead of the buffer mismatch. The thin layer has its full 160000
  // bytes and fails on its side length alone.
  Case cases[] = {
      {pixel_layer("a", 2, 2, 15), "Layer 'a' pixel buffer mismatch: bounds 2×2 expect 16 bytes, got 15"},
      {pixel_layer(nullptr, 0, 5, 0), "Layer '<unnamed>' has zero dimensions — export it with a non-empty bounds"},
      {pixel_layer("", 8192, 8193, 0), "Layer '' too large: 268468224 bytes exceeds 256 MiB limit"},
      {pixel_layer("thin", 40000, 1, 160000), "Layer 'thin' is 40000×1 pixels; a PSD file allows at most 30000 pixels a side"},
      {std::move(overflow), "Layer 'far' bounds reach beyond the coordinates a PSD file can hold"},
  };
  for (Case& c : cases) {
    auto r = build_psd_layer(c.layer, 0);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }

  // A layer without bounds or pixels still builds. The spelling "Multiply" falls back to Normal
  // instead of failing, and opacity 3 is clamped to 1.
  PsdExportLayer mode;
  mode.blend_mode = "Multiply";
  mode.opacity = 3;
  auto m = build_psd_layer(mode, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->blend, psd::Blend::Normal);
  EXPECT_EQ(m->opacity, 1.0);
  EXPECT_FALSE(m->name);

  // This differs from the layer descriptions above, where a psd::Layer with an empty children list
  // counts as a group.
  PsdExportLayer group;
  group.children.emplace();
  group.pixels = std::vector<uint8_t>(7);  // ignored when children are present
  auto g = build_psd_layer(group, 0);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->is_group);  // an empty list leaves a plain layer
  EXPECT_FALSE(g->image);
}

TEST(PsdBuild, NestingLimitAndDocumentSize) {
  // Makes a chain of `levels` groups with one plain layer at the end, so nest(2) is a group in a
  // group around a layer. Each list has one element and does not grow afterwards, which keeps
  // `cur` valid.
  auto nest = [](size_t levels) {
    PsdExportLayers top(1);
    PsdExportLayer* cur = &top[0];
    for (size_t i = 0; i < levels; ++i) {
      cur->children.emplace(1);
      cur = &cur->children->front();
    }
    return top;
  };
  auto ok = nest(32);
  auto built = build_psd_document(10, 10, ok);
  ASSERT_TRUE(built);
  auto written = psd::write_psd(std::move(*built));  // the composite walks every level
  ASSERT_TRUE(written);
  auto back = psd::read_psd(std::move(*written).joined());
  ASSERT_TRUE(back) << back.error();
  size_t depth = 0;
  // The emptiness test guards front(), and it ends the count whether the innermost layer comes
  // back with no list or an empty one.
  for (const psd::Layer* l = &back->layers->front(); l->children && !l->children->empty(); l = &l->children->front()) ++depth;
  EXPECT_EQ(depth, 32u);  // 32 groups, the innermost layer 32 levels below the top
  auto deep = nest(33);
  auto r = build_psd_document(10, 10, deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Layer tree too deep (>32 levels) — refusing to write a likely-corrupt document");

  // Forty levels would be refused for depth as well, so the message shows which check runs first.
  auto bad = nest(40);
  auto zero = build_psd_document(0, 10, bad);
  EXPECT_EQ(zero.error(), "PSD document must have non-zero dimensions");  // before any layer
  auto huge = build_psd_document(30001, 10, ok);
  EXPECT_EQ(huge.error(), "PSD document 30001×10 is too large: a PSD file allows at most 30000 pixels a side");
}

// 8192 x 8192 x 4 is exactly 256 MiB, the largest size the limit accepts; one more row is refused
// in the limits test above.
TEST(PsdBuild, TheLargestLayerIsWrittenAndReadBack) {
  PsdExportLayers layers;
  layers.push_back(pixel_layer("max", 8192, 8192, size_t(8192) * 8192 * 4));
  auto& px = *layers[0].pixels;
  // Sets the alpha of one pixel in every 4099 and leaves the rest zero. 4099 does not divide the
  // row width of 8192, so the marks move across columns: the third falls in column 6 of the second
  // row.
  for (size_t i = 3; i < px.size(); i += 4 * 4099) px[i] = 255;
  auto doc = build_psd_document(8192, 8192, layers);
  ASSERT_TRUE(doc) << doc.error();
  auto enc = psd::write_psd(std::move(*doc));
  ASSERT_TRUE(enc) << enc.error();
  auto back = psd::read_psd(std::move(*enc).joined());
  ASSERT_TRUE(back) << back.error();
  const auto& img = *back->layers->front().image;
  ASSERT_EQ(img.rgba.size(), size_t(8192) * 8192 * 4);
  // Pixels 0 and 4099 were marked and pixel 1 was not, so these checks catch both lost marks and
  // values spilling into a neighbour.
  EXPECT_EQ(img.rgba[3], 255);
  EXPECT_EQ(img.rgba[7], 0);
  EXPECT_EQ(img.rgba[3 + 4 * 4099], 255);
}
