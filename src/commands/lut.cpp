/*
 * Loads a .cube file into an RGBA table, applies such a table to pixels and answers the built-in
 * presets. Loading and applying run inside run_blocking, while the preset list is built on first
 * use and kept. A file is opened through the read scope once, and the size check and the engine
 * both work on that open descriptor. Argument sizes for applying a table are checked before the
 * buffers are moved to the worker.
 */
#include <sys/stat.h>

#include <cstring>

#include <unicode/utf8.h>

#include "commands/lut_icc.h"
#include "commands/lut_presets.h"
#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/json_bytes.h"
#include "orvelo/lut.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

// U8_NEXT advances i past one character and sets c negative for an ill-formed sequence. Empty text
// is valid. The length is narrowed to 32 bits, which suits the one caller, whose title is bounded
// by a fixed array.
bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const int32_t n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

Answer load_lut_file_blocking(const std::string& given) {
  auto file = open_read_scope(given);
  if (!file) return Answer::error(file.error());
  // Testing the size first refuses an oversized file before the engine parses any of it.
  struct stat st;
  if (::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxCubeFileBytes)
    return Answer::error("Failed to load LUT: " + given + ": " + file_cap_text(kMaxCubeFileBytes));
  // The engine reads the file that was checked, through its descriptor.
  const std::string path = file->proc_path();

  int32_t size = 0;
  engine::LutFileInfo info{};
  std::string reason;
  // The path leads through the open descriptor, so file must stay in scope until this call
  // returns. An empty table is the sign of failure.
  const std::vector<uint8_t> table = engine::load_lut_from_path(path, size, info, &reason);
  // The parser's reason follows the path, so the panel can say what is wrong with the file.
  if (table.empty()) return Answer::error("Failed to load LUT: " + given + (reason.empty() ? "" : ": " + reason));

  std::string out = "{\"size\":" + std::to_string(uint32_t(size)) + ",\"title\":";
  // strnlen stops at the end of the array, so a title that fills it without a terminating zero is
  // still read within bounds.
  const std::string_view title(info.title, strnlen(info.title, sizeof info.title));
  // A title that is absent or not valid UTF-8 becomes null, since json_quote needs text that can
  // stand in JSON.
  out += info.has_title && is_valid_utf8(title) ? json_quote(title) : "null";
  out += ",\"rgba8\":";
  append_byte_array(out, table);
  out += '}';
  return Answer::json_text(std::move(out));
}

Answer apply_lut_to_pixels_blocking(std::vector<uint8_t> lut, uint32_t size, std::vector<uint8_t> pixels, uint32_t channels) {
  engine::apply_lut_to_pixels_cmd(lut, size, pixels, channels);
  lut = {};
  return Answer::bytes(std::move(pixels));
}

}  // namespace

void load_lut_file(Args a, Reply reply) {
  run_blocking(reply, "Spawn error: ", [path = a.text("path")] { return load_lut_file_blocking(path); });
}

void apply_lut_to_pixels(Args a, Reply reply) {
  std::vector<uint8_t> lut = a.take_bytes("lutRgba8");
  const uint32_t size = a.u32("lutSize");
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t channels = a.u32("channels");
  // One point per axis leaves nothing to interpolate between. For size 2 the table has 2 * 2 * 2 =
  // 8 entries of 4 bytes, 32 bytes in all.
  if (size < 2) return reply(Answer::error("lut_size must be at least 2"));
  auto expected = lut_buffer_len(size);
  if (!expected) return reply(Answer::error(expected.error()));
  if (lut.size() != *expected)
    return reply(Answer::error("LUT data size mismatch: expected " + std::to_string(*expected) + " bytes, got " + std::to_string(lut.size())));
  run_blocking(reply, "Spawn error: ", [lut = std::move(lut), size, pixels = std::move(pixels), channels]() mutable {
    return apply_lut_to_pixels_blocking(std::move(lut), size, std::move(pixels), channels);
  });
}

// Parsed once; every later call answers the same text (or the same error) without logging.
Answer list_lut_presets(Args&) {
  // Initialisation of a local static is thread-safe: calls that arrive during the first one wait
  // for it and then get copies of its result.
  static const Answer cached = build_lut_preset_list(lut_preset_rows(), &lut_preset_text);
  return cached;
}

}  // namespace orvelo::cmd
