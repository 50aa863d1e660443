/*
 * Inverts a pixel buffer sent with the request, or answers the raw bytes of an image file that
 * passes the read scope check.
 */
#include "commands/pixels.h"

#include <cerrno>
#include <cstdio>

#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/json_bytes.h"
#include "orvelo/pixels.h"

namespace orvelo::cmd {

Answer invert_pixels(Args& a) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t width = a.u32("width"), height = a.u32("height"), channels = a.u32("channels");
  auto expected = checked_pixel_buffer_len(width, height, channels);
  if (!expected) return Answer::error(expected.error());
  // A shorter or longer buffer is refused before the inversion, which then works in place on the
  // request's own bytes.
  if (pixels.size() != *expected)
    return Answer::error("Buffer size mismatch: expected " + std::to_string(*expected) + " bytes, got " + std::to_string(pixels.size()));
  engine::invert_pixels_inplace(pixels, width, height, channels);
  return Answer::bytes(std::move(pixels));
}

Answer read_image_bytes(Args& a) {
  const std::string& given = a.text("path");
  auto file = open_read_scope(given);
  if (!file) return Answer::error(file.error());
  std::vector<uint8_t> bytes;
  std::string err;
  // The read uses the descriptor opened by the scope check, so the path is not looked up again in
  // between.
  if (!read_whole_file(file->fd(), kImageFileMaxBytes, bytes, err)) return Answer::error("Failed to read " + given + ": " + err);
  return Answer::bytes(std::move(bytes));
}

}  // namespace orvelo::cmd
