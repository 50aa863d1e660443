#include "commands/raw_exif.h"

#include <memory>

#include "commands/exif.h"
#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/runtime.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

constexpr uint64_t kExifHeadBytes = 1'048'576;

Answer parse_jpeg_exif_answer(const std::vector<uint8_t>& bytes) {
  auto exif = parse_jpeg_exif(bytes);
  if (!exif) return Answer::error(exif.error());
  return json_answer(exif_to_json(*exif));
}

Answer parse_raw_exif_answer(const std::vector<uint8_t>& bytes) { return json_answer(exif_to_json(parse_raw_exif(bytes))); }

}  // namespace

void read_exif_command(Args a, Reply reply) {
  const std::string& given = a.text("path");
  auto file = open_read_scope(given);
  if (!file) return reply(Answer::error(file.error()));
  std::vector<uint8_t> head;
  std::string err;
  if (!read_file_head(file->fd(), kExifHeadBytes, head, err)) return reply(Answer::error("read " + given + ": " + err));
  reply(parse_jpeg_exif_answer(head));
}

void read_raw_exif_command(Args a, Reply reply) {
  const std::string given = a.text("path");
  auto opened = open_read_scope(given);
  if (!opened) return reply(Answer::error(opened.error()));
  // Reading and parsing (LibRaw) both run on the blocking pool: neither ties up a runtime worker.
  runtime::spawn_blocking([reply, given, file = std::make_shared<ScopedFile>(std::move(*opened))] {
    Answer answer;
    try {
      std::vector<uint8_t> bytes;
      std::string err;
      answer = read_whole_file(file->fd(), UINT64_MAX, bytes, err) ? parse_raw_exif_answer(bytes) : Answer::error("read " + given + ": " + err);
    } catch (...) {
      answer = Answer::error("spawn error: " + join_error_text(std::current_exception()));
    }
    reply(std::move(answer));
  });
}

}  // namespace orvelo::cmd
