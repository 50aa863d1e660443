/*
 * Turns the built-in .cube texts into 8-bit RGBA tables and writes them as one JSON array.
 * build_lut_preset_list walks the rows, asks the given function for each text, parses it with
 * parse_preset_cube and appends an object. The parser gathers all numbers first and checks them
 * against the declared size at the end, so header lines may stand anywhere. It returns nullopt for
 * bad text and leaves it to the caller to report which preset failed.
 */
#include "commands/lut_presets.h"

#include <charconv>
#include <cmath>

#include "core/json_bytes.h"
#include "core/log.h"
#include "orvelo/lut.h"

namespace orvelo::cmd {
namespace {

constexpr std::string_view kTarget = "app_lib::commands::lut_icc";

// The order here is the order of the answer. The id is the key for finding the text; the file name
// is only copied into the answer.
constexpr LutPresetRow kRows[] = {
    {"kodak_portra_400", "kodak_portra_400.cube"},
    {"fuji_velvia_50", "fuji_velvia_50.cube"},
    {"ilford_hp5_bw", "ilford_hp5_bw.cube"},
    {"cinematic_teal_orange", "cinematic_teal_orange.cube"},
    {"vintage_70s_fade", "vintage_70s_fade.cube"},
    {"identity", "identity.cube"},
};

// A fixed set of characters, so the result does not depend on the locale and no cast is needed for
// bytes above 127.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> read_u32(std::string_view s) {
  // from_chars does not accept a leading '+', so it is removed first. "+33" gives 33, while "",
  // "+", "-1", "33 4" and values above 4294967295 give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole token must be a number (an optional '+' in front is allowed).
std::optional<float> read_f32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars does accept a minus sign, so without this test "+-1" would be read as -1.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

uint8_t round_to_byte(float v) {
  // Written as a negated comparison because each comparison with NaN is false.
  if (!(v > 0.0f)) return 0;  // NaN too
  // The value is limited to 1 before scaling, as converting an out-of-range float to uint8_t is
  // undefined. 0.5 gives 127.5, which rounds to 128, and 1.2 gives 255.
  const float r = std::round((v < 1.0f ? v : 1.0f) * 255.0f);
  return uint8_t(r < 255.0f ? r : 255.0f);
}

void append_preset_json(std::string& out, const LutPresetRow& row, const PresetTable& t) {
  out += "{\"id\":";
  out += json_quote(row.id);
  out += ",\"filename\":";
  out += json_quote(row.filename);
  out += ",\"title\":";
  out += json_quote(t.title);
  out += ",\"size\":";
  out += std::to_string(t.size);
  out += ",\"rgba8\":";
  append_byte_array(out, t.rgba8);
  out += '}';
}

}  // namespace

std::span<const LutPresetRow> lut_preset_rows() { return kRows; }

std::optional<PresetTable> parse_preset_cube(std::string_view text) {
  PresetTable t;
  std::vector<float> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // The last line may lack a newline: nl is then the text's length, pos goes one past it and the
    // loop ends.
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("TITLE")) {
      // Quotes are stripped from both ends, so TITLE "Warm Film" gives Warm Film. Quotes inside
      // the title stay.
      std::string_view title = trim(line.substr(5));
      while (!title.empty() && title.front() == '"') title.remove_prefix(1);
      while (!title.empty() && title.back() == '"') title.remove_suffix(1);
      t.title = std::string(title);
    } else if (line.starts_with("LUT_3D_SIZE")) {
      const auto size = read_u32(trim(line.substr(11)));
      if (!size) return std::nullopt;
      t.size = *size;
    } else if (line.starts_with("DOMAIN_")) {
      // Domain lines are accepted and have no effect on the table; values are always scaled from
      // the range 0 to 1.
      continue;
    } else {
      // Any other line must start with three numbers, and further tokens on it are ignored. An
      // unknown keyword such as LUT_1D_SIZE also lands here and is refused, because its first
      // token is not a number.
      size_t i = 0;
      for (int c = 0; c < 3; ++c) {
        while (i < line.size() && is_space(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i == start) return std::nullopt;
        const auto v = read_f32(line.substr(start, i - start));
        if (!v) return std::nullopt;
        values.push_back(*v);
      }
    }
  }
  // The size is still 0 when no LUT_3D_SIZE line was found, so that case is refused here too.
  if (t.size < 2) return std::nullopt;
  // The limit has to be tested before the product below, which it keeps small enough not to
  // overflow or ask for a huge table.
  if (t.size > kMaxLutSize) {
    log::warn("app_lib", "LUT preset size {} exceeds max {}", t.size, kMaxLutSize);
    return std::nullopt;
  }
  // For size 2 that is 8 entries: 24 floats in, and 24 / 3 * 4 = 32 bytes out, the fourth byte of
  // each entry being alpha.
  const size_t expected = size_t(t.size) * t.size * t.size * 3;
  if (values.size() != expected) {
    log::warn("app_lib", "LUT preset parse mismatch: expected {} floats, got {}", expected, values.size());
    return std::nullopt;
  }
  t.rgba8.resize(expected / 3 * 4);
  for (size_t e = 0; e < expected / 3; ++e) {
    for (int c = 0; c < 3; ++c) t.rgba8[e * 4 + c] = round_to_byte(values[e * 3 + c]);
    t.rgba8[e * 4 + 3] = 255;
  }
  return t;
}

Answer build_lut_preset_list(std::span<const LutPresetRow> rows,
                             std::optional<std::string_view> (*text_of)(std::string_view id)) {
  std::string out = "[";
  size_t count = 0;
  for (const LutPresetRow& row : rows) {
    const auto text = text_of(row.id);
    // An unknown id is merely skipped, whereas a text that fails to parse ends the whole list with
    // an error.
    if (!text) {
      log::warn(kTarget, "[list_lut_presets] unknown preset id `{}` -- skipping", row.id);
      continue;
    }
    const auto table = parse_preset_cube(*text);
    if (!table) {
      log::warn(kTarget, "[list_lut_presets] parse failed for {}", row.id);
      return Answer::error(std::string("Preset parse failed for ") + row.id);
    }
    // The comma depends on the objects written so far, not on the row number, so a skipped first
    // row leaves no stray comma.
    if (count++) out += ',';
    append_preset_json(out, row, *table);
  }
  out += ']';
  log::info(kTarget, "[list_lut_presets] returned {} presets", count);
  return Answer::json_text(std::move(out));
}

}  // namespace orvelo::cmd
