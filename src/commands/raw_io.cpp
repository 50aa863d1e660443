/*
 * Decodes the preview of a RAW file inside a `run_blocking` task and answers
 * `[pixels,width,height]`. The scope check opens the file, and the capped read uses that same
 * descriptor, so the path is not looked up a second time.
 */
#include "commands/raw_io.h"

#include <new>

#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/json_bytes.h"
#include "orvelo/raw.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

Answer decode_raw_preview_blocking(const std::string& given) {
  auto file = open_read_scope(given);
  if (!file) return Answer::error(file.error());
  try {
    // A file above the RAW cap is refused from its size, before any buffer is made.
    std::vector<uint8_t> raw;
    std::string err;
    if (!read_whole_file(file->fd(), engine::kRawFileMaxBytes, raw, err)) return Answer::error("Failed to read RAW file " + given + ": " + err);
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb = engine::decode_raw_preview(raw, width, height);
    raw = {};
    if (width == 0 || height == 0) return Answer::error("RAW decode failed: zero dimensions");
    // For a 4x2 preview the text is `[,4,2]` and the pixels are a part at offset 1.
    return AnswerBuilder().text("[").bytes(std::move(rgb)).text("," + std::to_string(width) + "," + std::to_string(height) + "]").done();
  } catch (const std::bad_alloc&) {
    return Answer::error("Not enough memory to decode RAW file " + given);
  }
}

}  // namespace

void decode_raw_preview(Args a, Reply reply) {
  // The path is captured by value because the task can outlive `a`.
  run_blocking(reply, "Spawn error: ", [path = a.text("path")] { return decode_raw_preview_blocking(path); });
}

}  // namespace orvelo::cmd
