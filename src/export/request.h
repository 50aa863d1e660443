#pragma once
// The records in which the page asks for exports, with their defaults and the two checks every
// consumer runs before acting on them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo {

enum class ResizeMode : uint8_t { Original, LongEdge, ShortEdge, Exact, Percentage };
enum class ExportFormat : uint8_t { Jpeg, Png, Tiff };
enum class MetadataPolicy : uint8_t { PreserveAll, ShootingOnly, RemoveGps, RemoveAll };
enum class WatermarkPosition : uint8_t { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };

struct ResizeOptions {
  ResizeMode mode = ResizeMode::Original;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixels = 0;
  float percent = 100.0f;
  bool prevent_upscale = true;
};

struct WatermarkOptions {
  bool enabled = false;
  std::string text;
  std::string logo_path;
  // A watermark object without a position is centred; ExportOptions without one uses bottom_right.
  WatermarkPosition position = WatermarkPosition::Center;
  float opacity = 0.65f;
  uint32_t margin = 32;
  float scale_percent = 15.0f;
};

struct MetadataOptions {
  MetadataPolicy policy = MetadataPolicy::RemoveAll;
  std::string artist;
  std::string copyright;
};

// The watermark of ExportOptions that has no watermark key: disabled, anchored bottom right.
inline WatermarkOptions absent_watermark_options() {
  WatermarkOptions w;
  w.position = WatermarkPosition::BottomRight;
  return w;
}

struct ExportOptions {
  ResizeOptions resize;
  WatermarkOptions watermark = absent_watermark_options();
  MetadataOptions metadata;
  ExportFormat format = ExportFormat::Jpeg;
};

// Levels on the 0..255 scale.
struct LevelsRecipe {
  float in_black = 0.0f;
  float in_gamma = 1.0f;
  float in_white = 255.0f;
  float out_black = 0.0f;
  float out_white = 255.0f;
};

struct HslChannelRecipe {
  float h = 0.0f;  // hue shift in degrees
  float s = 0.0f;  // saturation shift in percent
  float l = 0.0f;  // value shift in percent
};

struct ShadowHighlightRecipe {
  float shadow_amount = 0.0f;
  float shadow_width = 50.0f;
  float highlight_amount = 0.0f;
  float highlight_width = 50.0f;
};

struct DevelopRecipe {
  float temperature = 0.0f;
  float tint = 0.0f;
  float distortion = 0.0f;
  float chromatic_aberration = 0.0f;
  float sharpen = 0.0f;
  float noise_reduction = 0.0f;
  float vignette = 0.0f;
  float grain = 0.0f;
};

struct RenderRecipe {
  float exposure_ev = 0.0f;
  LevelsRecipe levels;
  std::vector<uint8_t> curves_lut;  // empty, or red, green, blue curves of 256 entries each
  std::vector<HslChannelRecipe> hsl;  // red, orange, yellow, green, aqua, blue, purple, magenta
  ShadowHighlightRecipe shadow_highlight;
  DevelopRecipe develop;
  uint32_t lut_size = 0;
  std::vector<uint8_t> lut_rgba8;
  float lut_strength = 1.0f;
  int32_t jpeg_quality = 92;
};

struct ExportItem {
  std::string input_path;
  std::string output_path;
  RenderRecipe params;
  ExportOptions options;
};

struct ExportJob {
  std::string job_id;
  std::vector<ExportItem> items;
};

inline constexpr size_t kMaxWatermarkTextChars = 256;
inline constexpr size_t kMaxHslChannels = 8;

// Wire names (snake_case) of the enumerations.
std::string_view resize_mode_name(ResizeMode m);
std::string_view format_name(ExportFormat f);
std::string_view metadata_policy_name(MetadataPolicy p);
std::string_view watermark_position_name(WatermarkPosition p);

// "JPEG", "PNG", "TIFF".
std::string_view format_display_name(ExportFormat f);
// Output file extensions a format allows, lower case, in preference order.
std::span<const std::string_view> format_extensions(ExportFormat f);

// Number of Unicode scalar values in UTF-8 text (an invalid byte counts as one).
size_t utf8_char_count(std::string_view text);

// Ok, or the sentence naming the first option out of range.
Expected<bool> validate_export_options(const ExportOptions& options);
// Ok, or the sentence naming the first recipe value that cannot be applied.
Expected<bool> validate_render_recipe(const RenderRecipe& recipe);

// Reading from JSON text: unknown keys skipped, repeated keys refused, records given as objects or
// as arrays of their fields in order. Byte lists are read without a JSON DOM.
Expected<ExportJob> read_export_job(std::string_view json_text);
Expected<RenderRecipe> read_render_recipe(std::string_view json_text);
Expected<ExportOptions> read_export_options(std::string_view json_text);

}  // namespace orvelo
