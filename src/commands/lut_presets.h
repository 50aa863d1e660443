#pragma once
// The built-in LUT presets: embedded .cube texts and the lenient parser that turns them into tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.h"

namespace orvelo::cmd {

struct LutPresetRow {
  const char* id;
  const char* filename;
};

// The six presets in answer order.
std::span<const LutPresetRow> lut_preset_rows();

// The embedded .cube text of a preset id.
std::optional<std::string_view> lut_preset_text(std::string_view id);

struct PresetTable {
  std::string title;
  uint32_t size = 0;
  std::vector<uint8_t> rgba8;  // values rounded to bytes, alpha 255
};

// Reads a preset text; nullopt when it is refused (a size above 65 or a wrong value count is logged).
std::optional<PresetTable> parse_preset_cube(std::string_view text);

// The answer of list_lut_presets built from `rows`, or "Preset parse failed for <id>" at the first bad text.
Answer build_lut_preset_list(std::span<const LutPresetRow> rows,
                             std::optional<std::string_view> (*text_of)(std::string_view id));

}  // namespace orvelo::cmd
