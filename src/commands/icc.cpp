/*
 * Converts pixels through an ICC profile, describes a profile and pulls the embedded profile out
 * of a JPEG. The commands check sizes before any work starts, then pass the buffers by move into
 * run_blocking, where the engine changes the pixels in place and the same buffer becomes the
 * answer. The JPEG path goes through the read scope first and afterwards uses the opened
 * descriptor, so the size and the profile come from the same file.
 */
#include "commands/lut_icc.h"

#include <new>

#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/json_bytes.h"
#include "orvelo/icc.h"
#include "orvelo/pixels.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

Answer apply_icc_blocking(std::vector<uint8_t> pixels, uint32_t width, uint32_t height, std::vector<uint8_t> icc) {
  engine::apply_icc_transform(pixels, width, height, icc);
  icc = {};
  return Answer::bytes(std::move(pixels));
}

Answer extract_icc_from_jpeg_bytes_blocking(const std::string& given) {
  auto file = open_read_scope(given);
  if (!file) return Answer::error(file.error());
  uint64_t size = 0;
  std::string err;
  if (!regular_file_size(file->fd(), size, err)) return Answer::error("Failed to read JPEG file " + given + ": " + err);
  // The profile's chunks come before the first scan: they are read by offset, never the whole file.
  std::vector<uint8_t> icc = size == 0 ? std::vector<uint8_t>{} : engine::extract_icc_from_jpeg_file(file->fd(), size);
  // The description is read only when a whole header is there. A shorter, non-empty profile is
  // still reported as "embedded", with an empty description.
  const std::string description = icc.size() >= engine::kIccHeaderBytes ? engine::icc_profile_description(icc) : std::string();
  std::string out = "{\"icc_bytes\":";
  append_byte_array(out, icc);
  out += ",\"description\":" + json_quote(description);
  out += icc.empty() ? ",\"source\":\"none\"}" : ",\"source\":\"embedded\"}";
  return Answer::json_text(std::move(out));
}

}  // namespace

void apply_icc_command(Args a, Reply reply) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  std::vector<uint8_t> icc = a.take_bytes("iccProfileData");
  // Four channels per pixel: a 2 x 2 image needs 2 * 2 * 4 = 16 bytes, and any other length is
  // refused before the engine sees the buffer.
  auto expected = checked_pixel_buffer_len(width, height, 4);
  if (!expected) return reply(Answer::error(expected.error()));
  if (pixels.size() != *expected)
    return reply(Answer::error("Pixel buffer size mismatch: expected " + std::to_string(*expected) + " bytes (" + std::to_string(width) +
                               "x" + std::to_string(height) + " RGBA), got " + std::to_string(pixels.size())));
  if (icc.empty()) return reply(Answer::error("ICC profile data is empty"));
  if (icc.size() < 128) return reply(Answer::error("ICC profile too small: " + std::to_string(icc.size()) + " bytes (min 128)"));
  // The lambda is mutable because it moves its captured buffers on, which also means it can run
  // just once.
  run_blocking(reply, "Spawn error: ", [pixels = std::move(pixels), width, height, icc = std::move(icc)]() mutable {
    return apply_icc_blocking(std::move(pixels), width, height, std::move(icc));
  });
}

Answer get_icc_description_command(Args& a) {
  const std::vector<uint8_t> icc = a.take_bytes("iccProfileData");
  if (icc.empty()) return Answer::error("ICC profile data is empty");
  if (icc.size() < engine::kIccHeaderBytes) return Answer::error("ICC profile too small: " + std::to_string(icc.size()) + " bytes");
  return Answer::json_text(json_quote(engine::icc_profile_description(icc)));
}

void extract_icc_from_jpeg_bytes_command(Args a, Reply reply) {
  run_blocking(reply, "Spawn error: ", [path = a.text("path")] {
    // Running out of memory becomes an ordinary error that names the path.
    try {
      return extract_icc_from_jpeg_bytes_blocking(path);
    } catch (const std::bad_alloc&) {
      return Answer::error("Not enough memory to read JPEG file " + path);
    }
  });
}

}  // namespace orvelo::cmd
