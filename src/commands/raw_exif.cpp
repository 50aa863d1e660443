#include "commands/raw_exif.h"

#include <memory>
#include <new>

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
  // LibRaw reads the headers and directories it needs by offset, so the file is never loaded
  // whole (a RAW file of any size costs a few pages).
  runtime::spawn_blocking([reply, given, file = std::make_shared<ScopedFile>(std::move(*opened))] {
    Answer answer;
    try {
      uint64_t size = 0;
      std::string err;
      answer = regular_file_size(file->fd(), size, err) ? json_answer(exif_to_json(parse_raw_exif_file(file->fd())))
                                                        : Answer::error("read " + given + ": " + err);
    } catch (const std::bad_alloc&) {
      answer = Answer::error("Not enough memory to read the metadata of " + given);
    } catch (...) {
      answer = Answer::error("spawn error: " + join_error_text(std::current_exception()));
    }
    reply(std::move(answer));
  });
}

}  // namespace orvelo::cmd
