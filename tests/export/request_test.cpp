/*
 * Checks how the JSON text of an export job becomes an ExportJob, and which option and recipe
 * values are then accepted. Reading and validating are separate steps: reading rejects wrong
 * shapes, types, key names and integers that do not fit, while the two validate functions judge
 * the finished structs. A value can therefore read well and still be refused later. Small helpers
 * wrap the reader for the passing and failing cases, and the tables compare error texts word for
 * word, so rewording a message means changing it here too.
 */
#include "export/request.h"

#include <gtest/gtest.h>

#include "orvelo/lut.h"

#include <cmath>
#include <functional>
#include <limits>

namespace orvelo {
namespace {

// Reads JSON that is expected to be good. EXPECT is used because ASSERT cannot stand in a function
// that returns a value; after a failure the caller gets an empty job, which a check on
// items.size() then catches.
ExportJob job_of(const std::string& json) {
  auto j = read_export_job(json);
  EXPECT_TRUE(j.ok()) << json << " -> " << j.error();
  return j.ok() ? *j : ExportJob{};
}

// The fixed text for success matches none of the expected errors, so a case that reads without
// complaint shows up as a plain mismatch.
std::string read_error(const std::string& json) {
  auto j = read_export_job(json);
  return j.ok() ? "(read ok)" : j.error();
}

// The extra text lands inside the item, right after params, so it has to bring its own leading
// comma, as in ,"options":{}. The closing brackets for item, list and job are added here.
std::string item_with(const std::string& extra) {
  return R"({"job_id":"j","items":[{"input":"/a.jpg","output":"/b.jpg","params":{})" + extra + "}]}";
}

TEST(ExportRequest, MinimalItemReadsWithAllDefaults) {
  // Uses the short keys input and output, leaves params empty and gives no options, so the values
  // below are the defaults of an absent field.
  ExportJob job = job_of(R"({"job_id":"j1","items":[{"input":"/in/a.jpg","output":"/out/a.jpg","params":{}}]})");
  ASSERT_EQ(job.items.size(), 1u);
  EXPECT_EQ(job.job_id, "j1");
  const ExportItem& it = job.items[0];
  EXPECT_EQ(it.input_path, "/in/a.jpg");
  EXPECT_EQ(it.output_path, "/out/a.jpg");
  const RenderRecipe& r = it.params;
  EXPECT_EQ(r.exposure_ev, 0.0f);
  EXPECT_EQ(r.levels.in_black, 0.0f);
  EXPECT_EQ(r.levels.in_gamma, 1.0f);
  EXPECT_EQ(r.levels.in_white, 255.0f);
  EXPECT_EQ(r.levels.out_black, 0.0f);
  EXPECT_EQ(r.levels.out_white, 255.0f);
  // Empty tables with lut_size 0 stand for steps that are not wanted, and validation further down
  // accepts them.
  EXPECT_TRUE(r.curves_lut.empty());
  EXPECT_TRUE(r.hsl.empty());
  EXPECT_EQ(r.shadow_highlight.shadow_width, 50.0f);
  EXPECT_EQ(r.shadow_highlight.highlight_width, 50.0f);
  EXPECT_EQ(r.develop.sharpen, 0.0f);
  EXPECT_EQ(r.lut_size, 0u);
  EXPECT_TRUE(r.lut_rgba8.empty());
  EXPECT_EQ(r.lut_strength, 1.0f);
  EXPECT_EQ(r.jpeg_quality, 92);
  const ExportOptions& o = it.options;
  EXPECT_EQ(o.resize.mode, ResizeMode::Original);
  EXPECT_EQ(o.resize.percent, 100.0f);
  EXPECT_TRUE(o.resize.prevent_upscale);
  EXPECT_FALSE(o.watermark.enabled);
  // This is the position when options are absent altogether; a watermark object that is present
  // but names no position gets Center instead.
  EXPECT_EQ(o.watermark.position, WatermarkPosition::BottomRight);
  EXPECT_EQ(o.watermark.opacity, 0.65f);
  EXPECT_EQ(o.watermark.margin, 32u);
  EXPECT_EQ(o.watermark.scale_percent, 15.0f);
  EXPECT_EQ(o.metadata.policy, MetadataPolicy::RemoveAll);
  EXPECT_EQ(o.format, ExportFormat::Jpeg);
  // Defaults have to pass validation, otherwise the smallest possible job would read and then be
  // refused.
  EXPECT_TRUE(validate_render_recipe(r).ok());
  EXPECT_TRUE(validate_export_options(o).ok());
}

TEST(ExportRequest, CanonicalKeysAliasesAndUnknownKeys) {
  // Unknown keys sit at three levels, in the job, in params and in options, and are skipped
  // whatever their value. Here exposure is accepted for exposure_ev.
  ExportJob job = job_of(R"({"job_id":"j","extra":{"deep":[1,2]},"items":[
      {"input_path":"/a.png","output_path":"/b.png","params":{"exposure":1.5,"whatever":true},
       "options":{"format":"png","resize":{"mode":"long_edge","pixels":2048},"comment":"x"}}]})");
  ASSERT_EQ(job.items.size(), 1u);
  EXPECT_EQ(job.items[0].input_path, "/a.png");
  EXPECT_EQ(job.items[0].params.exposure_ev, 1.5f);
  EXPECT_EQ(job.items[0].options.format, ExportFormat::Png);
  EXPECT_EQ(job.items[0].options.resize.mode, ResizeMode::LongEdge);
  EXPECT_EQ(job.items[0].options.resize.pixels, 2048u);
  // A resize object that leaves percent out still gets 100, not 0, which validation would refuse
  // even though this mode works from pixels.
  EXPECT_EQ(job.items[0].options.resize.percent, 100.0f);
}

TEST(ExportRequest, WatermarkPositionDefaultDependsOnWhatIsAbsent) {
  // The watermark object is there but has no position, so the default of that object applies.
  auto given = job_of(item_with(R"(,"options":{"watermark":{"enabled":true,"text":"hi"}})"));
  EXPECT_EQ(given.items[0].options.watermark.position, WatermarkPosition::Center);
  EXPECT_TRUE(given.items[0].options.watermark.enabled);
  // Here options are present and the watermark is not, so the default of the whole watermark
  // applies. The format also shows jpg read as jpeg.
  auto absent = job_of(item_with(R"(,"options":{"format":"jpg"})"));
  EXPECT_EQ(absent.items[0].options.watermark.position, WatermarkPosition::BottomRight);
  EXPECT_FALSE(absent.items[0].options.watermark.enabled);
  EXPECT_EQ(absent.items[0].options.format, ExportFormat::Jpeg);
}

TEST(ExportRequest, RecordsAsArraysOfFieldsWithTrailingDefaults) {
  // Without keys, a value's place decides its field: [10,1.5] fills in_black and in_gamma, and
  // ["exact",800,600] fills mode, width and height. A list may stop early, and the remaining
  // fields take their defaults, as in_white does with 255.
  ExportJob good = job_of(R"(["j",[["/a.jpg","/b.tif",[2,[10,1.5],[]],[["exact",800,600],[true,"wm"],["remove_gps"],"tiff"]]]])");
  ASSERT_EQ(good.items.size(), 1u);
  const ExportItem& it = good.items[0];
  EXPECT_EQ(it.params.exposure_ev, 2.0f);
  EXPECT_EQ(it.params.levels.in_black, 10.0f);
  EXPECT_EQ(it.params.levels.in_gamma, 1.5f);
  EXPECT_EQ(it.params.levels.in_white, 255.0f);
  EXPECT_EQ(it.options.resize.mode, ResizeMode::Exact);
  EXPECT_EQ(it.options.resize.width, 800u);
  EXPECT_EQ(it.options.resize.height, 600u);
  EXPECT_TRUE(it.options.resize.prevent_upscale);
  EXPECT_TRUE(it.options.watermark.enabled);
  EXPECT_EQ(it.options.watermark.text, "wm");
  // The short watermark list behaves like an object without a position key, so Center is expected
  // and not BottomRight.
  EXPECT_EQ(it.options.watermark.position, WatermarkPosition::Center);
  EXPECT_EQ(it.options.metadata.policy, MetadataPolicy::RemoveGps);
  EXPECT_EQ(it.options.format, ExportFormat::Tiff);
}

TEST(ExportRequest, ByteListsAndHslEntries) {
  std::string curves = "[";
  // Builds three falling ramps from 255 to 0. The comma is left out only when c and i are both 0,
  // before the first number.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) curves += (c || i ? "," : "") + std::to_string(255 - i);
  curves += "]";
  auto job = job_of(R"({"job_id":"j","items":[{"input":"/a","output":"/b.jpg","params":{"curves_lut":)" + curves +
                    R"(,"lut_size":2,"lut_rgba8":[1,2,3,255,1,2,3,255,1,2,3,255,1,2,3,255,1,2,3,255,1,2,3,255,1,2,3,255,1,2,3,255],
                    "hsl":[{"h":10},[0,-50,5]],"lut_strength":0.5,"jpeg_quality":-3}}]})");
  ASSERT_EQ(job.items.size(), 1u);
  const RenderRecipe& r = job.items[0].params;
  // With 3 x 256 entries, the last one is 255 - 255 = 0, so the two ends show that order was kept.
  ASSERT_EQ(r.curves_lut.size(), 768u);
  EXPECT_EQ(r.curves_lut[0], 255);
  EXPECT_EQ(r.curves_lut[767], 0);
  EXPECT_EQ(r.lut_rgba8.size(), 32u);
  // One entry is an object with only h and the other a full list, and both forms may be mixed in
  // one array.
  ASSERT_EQ(r.hsl.size(), 2u);
  EXPECT_EQ(r.hsl[0].h, 10.0f);
  EXPECT_EQ(r.hsl[1].s, -50.0f);
  EXPECT_EQ(r.hsl[1].l, 5.0f);
  // A negative quality is neither a reading error nor a validation error, so it reaches the recipe
  // unchanged.
  EXPECT_EQ(r.jpeg_quality, -3);
  EXPECT_TRUE(validate_render_recipe(r).ok());
}

TEST(ExportRequest, ReadingFailuresNameTheKey) {
  // Errors use the canonical key even if the JSON used an alias, so input next to input_path
  // counts as a duplicate of input_path. Repeated keys are refused inside skipped values as well.
  // Integers are tried just past their limits: 4294967296 is one above the largest u32 and
  // 2147483648 one above the largest i32. A number of the wrong kind, such as 1.5 for a width, is
  // an invalid type, while an integer out of range is an invalid value. A list may be too short or
  // too long.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"job_id":"j","items":[{"input":"/a","output":"/b"}]})", "missing field `params`"},
      {R"({"job_id":"j","items":[{"output":"/b","params":{}}]})", "missing field `input_path`"},
      {R"({"items":[]})", "missing field `job_id`"},
      {R"({"job_id":"j","job_id":"k","items":[]})", "duplicate field `job_id`"},
      {R"({"job_id":"j","items":[{"input":"/a","input_path":"/a","output":"/b","params":{}}]})",
       "duplicate field `input_path`"},
      {item_with(R"(,"options":{"resize":{"width":1,"width":2}})"), "duplicate field `width`"},
      {item_with(R"(,"skipped":{"a":1,"a":2})"), "duplicate field `a`"},
      {item_with(R"(,"options":{"format":"tif"})"), "unknown variant `tif`, expected one of `jpeg`, `png`, `tiff`"},
      {item_with(R"(,"options":{"resize":{"mode":"fit"}})"),
       "unknown variant `fit`, expected one of `original`, `long_edge`, `short_edge`, `exact`, `percentage`"},
      {item_with(R"(,"options":{"resize":{"width":-1}})"), "invalid value: integer `-1`, expected u32"},
      {item_with(R"(,"options":{"resize":{"width":1.5}})"), "invalid type: floating point `1.5`, expected u32"},
      {item_with(R"(,"options":{"resize":{"width":4294967296}})"), "invalid value: integer `4294967296`, expected u32"},
      {item_with(R"(,"options":{"watermark":{"margin":"5"}})"), "invalid type: string \"5\", expected u32"},
      {item_with(R"(,"options":{"resize":{"percent":"50"}})"), "invalid type: string \"50\", expected f32"},
      {item_with(R"(,"options":{"watermark":{"enabled":1}})"), "invalid type: integer `1`, expected a boolean"},
      {item_with(R"(,"options":null)"), "invalid type: null, expected struct ExportOptions"},
      {R"(["j",[["/a.jpg","/b.tif",{},[null]]]])", "invalid type: null, expected struct ResizeOptions"},
      {R"({"job_id":"j","items":[{"input":"/a","output":"/b","params":{"lut_rgba8":[256]}}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"job_id":"j","items":[{"input":"/a","output":"/b","params":{"jpeg_quality":2147483648}}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"job_id":"j","items":[{"input":"/a","output":"/b","params":{"exposure_ev":null}}]})",
       "invalid type: null, expected f32"},
      {R"(["j"])", "invalid length 1, expected struct ExportJob with 2 elements"},
      {R"(["j",[],3])", "invalid length 3, expected fewer elements in array"},
      {R"({"job_id":"j","items":{}})", "invalid type: map, expected a sequence"},
  };
  // The JSON is printed with a failure because the cases carry no names.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(ExportRequest, ValidateExportOptions) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as none of these lambdas captures anything.
    void (*change)(ExportOptions&);
    // Ranges include their ends, so opacity 0 and 1 pass. Percent is checked in each mode, even
    // original, which does not scale, and the text length is checked even with the watermark
    // disabled.
    const char* error;  // nullptr = passes
  } cases[] = {
      {"percent 1000", [](ExportOptions& o) { o.resize.percent = 1000; }, nullptr},
      {"percent 0 in mode original", [](ExportOptions& o) { o.resize.percent = 0; }, "resize percent must be within 1..1000"},
      {"percent NaN", [](ExportOptions& o) { o.resize.percent = NAN; }, "resize percent must be within 1..1000"},
      {"opacity 1", [](ExportOptions& o) { o.watermark.opacity = 1.0f; }, nullptr},
      {"opacity 0", [](ExportOptions& o) { o.watermark.opacity = 0.0f; }, nullptr},
      {"opacity 1.01", [](ExportOptions& o) { o.watermark.opacity = 1.01f; }, "watermark opacity must be within 0..1"},
      {"scale 100", [](ExportOptions& o) { o.watermark.scale_percent = 100; }, nullptr},
      {"scale 0.5", [](ExportOptions& o) { o.watermark.scale_percent = 0.5f; }, "watermark scale must be within 1..100"},
      {"percent before opacity",
       [](ExportOptions& o) {
         // Both values are out of range and a single message comes back, which fixes the order of
         // the checks: percent first.
         o.resize.percent = 2000;
         o.watermark.opacity = 5;
       },
       "resize percent must be within 1..1000"},
      {"256 multi-byte chars",
       [](ExportOptions& o) {
         // Each round adds one character of two bytes. The text is 256 characters but 512 bytes
         // long and must pass, so the limit counts characters.
         for (int i = 0; i < 256; ++i) o.watermark.text += "\xc3\xa9";
       },
       nullptr},
      {"257 chars, watermark disabled",
       [](ExportOptions& o) { o.watermark.text = std::string(257, 'a'); },
       "watermark text is too long"},
  };
  for (const Case& c : cases) {
    ExportOptions o;
    // Starts from fresh defaults each time, so a case differs from a valid set only in what its
    // lambda changes.
    c.change(o);
    auto r = validate_export_options(o);
    if (c.error) EXPECT_EQ(r.ok() ? "(ok)" : r.error(), c.error) << c.name;
    else EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
  }
}

TEST(ExportRequest, ValidateRenderRecipe) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // Some lambdas capture nan by reference, which a function pointer cannot hold. The variable
    // outlives the table, as both belong to this test body.
    std::function<void(RenderRecipe&)> change;
    // Held as a string because the last case takes its text from lut_buffer_len at run time. That
    // ties the validator to the same message for size 66, even with no table given.
    std::string error;  // empty = passes
  } cases[] = {
      {"exposure 20", [](RenderRecipe& r) { r.exposure_ev = 20; }, ""},
      {"exposure 20.5", [](RenderRecipe& r) { r.exposure_ev = 20.5f; }, "exposure_ev must be finite and within -20..20"},
      {"levels NaN", [&](RenderRecipe& r) { r.levels.out_white = nan; }, "levels values must be finite"},
      {"levels unbounded", [](RenderRecipe& r) { r.levels.in_gamma = 50; }, ""},
      {"curves 767", [](RenderRecipe& r) { r.curves_lut.assign(767, 0); }, "curves_lut must contain 768 bytes, got 767"},
      {"curves 768", [](RenderRecipe& r) { r.curves_lut.assign(768, 0); }, ""},
      {"nine hsl before values",
       [&](RenderRecipe& r) { r.hsl.assign(9, HslChannelRecipe{nan, 0, 0}); },
       "hsl must contain at most 8 channels"},
      {"hsl NaN", [&](RenderRecipe& r) { r.hsl.assign(3, HslChannelRecipe{0, 0, nan}); }, "hsl values must be finite"},
      {"shadow/highlight NaN",
       [&](RenderRecipe& r) { r.shadow_highlight.highlight_width = nan; },
       "shadow/highlight values must be finite"},
      {"sharpen 100", [](RenderRecipe& r) { r.develop.sharpen = 100; }, ""},
      {"sharpen -100.5", [](RenderRecipe& r) { r.develop.sharpen = -100.5f; },
       "develop values must be finite and within -100..100"},
      {"grain NaN", [&](RenderRecipe& r) { r.develop.grain = nan; }, "develop values must be finite and within -100..100"},
      {"strength NaN", [&](RenderRecipe& r) { r.lut_strength = nan; }, "lut_strength must be finite"},
      {"strength 5", [](RenderRecipe& r) { r.lut_strength = 5; }, ""},
      {"lut 2 x 32 bytes",
       [](RenderRecipe& r) {
         // A table needs size cubed entries of four bytes: 2 x 2 x 2 x 4 = 32.
         r.lut_size = 2;
         r.lut_rgba8.assign(32, 0);
       },
       ""},
      {"lut 2 x 31 bytes",
       [](RenderRecipe& r) {
         // One byte short of 32, to show that the length must match exactly.
         r.lut_size = 2;
         r.lut_rgba8.assign(31, 0);
       },
       "LUT size mismatch: expected 32 bytes, got 31"},
      {"lut size 1 with table",
       [](RenderRecipe& r) {
         // Four bytes are the right length for size 1, so the refusal comes from the size and not
         // from a length mismatch.
         r.lut_size = 1;
         r.lut_rgba8.assign(4, 0);
       },
       "lut_rgba8 requires lut_size >= 2"},
      {"lut size 66", [](RenderRecipe& r) { r.lut_size = 66; }, lut_buffer_len(66).error()},
  };
  // Nine hsl entries holding NaN must report the count, so that check comes before the look at the
  // values. Gamma 50 and strength 5 pass because only finiteness is asked of them here; rendering
  // limits them later.
  for (const Case& c : cases) {
    RenderRecipe r;
    c.change(r);
    auto v = validate_render_recipe(r);
    // An empty error marks a case that must pass, and then the validator's message is printed if
    // it does not.
    if (!c.error.empty()) EXPECT_EQ(v.ok() ? "(ok)" : v.error(), c.error) << c.name;
    else EXPECT_TRUE(v.ok()) << c.name << ": " << v.error();
  }
}

}  // namespace
}  // namespace orvelo
