/*
 * Gives the export enumerations their texts and checks option and recipe values for range. The
 * name functions are switches or table look-ups over constant strings, so the views they return
 * stay valid for the whole run. The two validate functions go through their record field by field,
 * change nothing and return at the first value that does not fit.
 */
#include "export/request.h"

#include <cmath>

#include "orvelo/lut.h"

namespace orvelo {
namespace {

constexpr std::string_view kJpegExt[] = {"jpg", "jpeg"};
constexpr std::string_view kPngExt[] = {"png"};
constexpr std::string_view kTiffExt[] = {"tif", "tiff"};

// isfinite turns away NaN and the infinities. Both ends belong to the range, so within(100, -100,
// 100) is true.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

std::string_view resize_mode_name(ResizeMode m) {
  switch (m) {
    case ResizeMode::Original: return "original";
    case ResizeMode::LongEdge: return "long_edge";
    case ResizeMode::ShortEdge: return "short_edge";
    case ResizeMode::Exact: return "exact";
    case ResizeMode::Percentage: return "percentage";
  }
  // Reached only by a value outside the enumerators; the caller then gets an empty view.
  return "";
}

std::string_view format_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Jpeg: return "jpeg";
    case ExportFormat::Png: return "png";
    case ExportFormat::Tiff: return "tiff";
  }
  return "";
}

std::string_view metadata_policy_name(MetadataPolicy p) {
  switch (p) {
    case MetadataPolicy::PreserveAll: return "preserve_all";
    case MetadataPolicy::ShootingOnly: return "shooting_only";
    case MetadataPolicy::RemoveGps: return "remove_gps";
    case MetadataPolicy::RemoveAll: return "remove_all";
  }
  return "";
}

std::string_view watermark_position_name(WatermarkPosition p) {
  // Indexed by the enumerator's number, so the order must follow WatermarkPosition: BottomRight is
  // 8 and picks the ninth name. The value must be one of the enumerators, as the index is not
  // checked.
  static constexpr std::string_view names[] = {"top_left", "top",         "top_right", "left",        "center",
                                               "right",    "bottom_left", "bottom",    "bottom_right"};
  return names[size_t(p)];
}

std::string_view format_display_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Jpeg: return "JPEG";
    case ExportFormat::Png: return "PNG";
    case ExportFormat::Tiff: return "TIFF";
  }
  return "";
}

std::span<const std::string_view> format_extensions(ExportFormat f) {
  switch (f) {
    case ExportFormat::Jpeg: return kJpegExt;
    case ExportFormat::Png: return kPngExt;
    case ExportFormat::Tiff: return kTiffExt;
  }
  return {};
}

size_t utf8_char_count(std::string_view text) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9
  // add one.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Expected<bool> validate_export_options(const ExportOptions& o) {
  // Checked whatever the mode, so a bad percent is refused even where the resize does not use it;
  // the same goes for the values of a disabled watermark.
  if (!within(o.resize.percent, 1.0f, 1000.0f)) return fail("resize percent must be within 1..1000");
  if (!within(o.watermark.opacity, 0.0f, 1.0f)) return fail("watermark opacity must be within 0..1");
  if (!within(o.watermark.scale_percent, 1.0f, 100.0f)) return fail("watermark scale must be within 1..100");
  // The limit is in characters, not bytes: 256 characters of three bytes each, 768 bytes, still
  // pass.
  if (utf8_char_count(o.watermark.text) > kMaxWatermarkTextChars) return fail("watermark text is too long");
  return true;
}

Expected<bool> validate_render_recipe(const RenderRecipe& r) {
  if (!within(r.exposure_ev, -20.0f, 20.0f)) return fail("exposure_ev must be finite and within -20..20");
  const LevelsRecipe& lv = r.levels;
  // Levels need only be finite here; their range and order are not checked.
  for (float v : {lv.in_black, lv.in_gamma, lv.in_white, lv.out_black, lv.out_white})
    if (!std::isfinite(v)) return fail("levels values must be finite");
  // 768 is three curves of 256 entries; an empty list means that no curves are given.
  if (!r.curves_lut.empty() && r.curves_lut.size() != 768)
    return fail("curves_lut must contain 768 bytes, got " + std::to_string(r.curves_lut.size()));
  if (r.hsl.size() > kMaxHslChannels) return fail("hsl must contain at most 8 channels");
  for (const HslChannelRecipe& c : r.hsl)
    if (!std::isfinite(c.h) || !std::isfinite(c.s) || !std::isfinite(c.l)) return fail("hsl values must be finite");
  const ShadowHighlightRecipe& sh = r.shadow_highlight;
  for (float v : {sh.shadow_amount, sh.shadow_width, sh.highlight_amount, sh.highlight_width})
    if (!std::isfinite(v)) return fail("shadow/highlight values must be finite");
  const DevelopRecipe& d = r.develop;
  for (float v : {d.temperature, d.tint, d.distortion, d.chromatic_aberration, d.sharpen, d.noise_reduction, d.vignette,
                  d.grain})
    if (!within(v, -100.0f, 100.0f)) return fail("develop values must be finite and within -100..100");
  if (!std::isfinite(r.lut_strength)) return fail("lut_strength must be finite");
  // Sizes 0 and 1 mean no LUT, and then no bytes may be given either. From 2 on the byte count
  // must match exactly, and an error of lut_buffer_len is passed on.
  if (r.lut_size >= 2) {
    auto expected = lut_buffer_len(r.lut_size);
    if (!expected) return fail(expected.error());
    if (r.lut_rgba8.size() != *expected)
      return fail("LUT size mismatch: expected " + std::to_string(*expected) + " bytes, got " +
                  std::to_string(r.lut_rgba8.size()));
  } else if (!r.lut_rgba8.empty()) {
    return fail("lut_rgba8 requires lut_size >= 2");
  }
  return true;
}

}  // namespace orvelo
