#include "commands/lut_icc.h"

#include "orvelo/pixels.h"
#include "shell/handlers.h"

namespace orvelo::cmd {
namespace {

Answer apply_icc_blocking(std::vector<uint8_t>, uint32_t, uint32_t, std::vector<uint8_t>) { return not_implemented("apply_icc_command"); }

Answer extract_icc_from_jpeg_bytes_blocking(const std::string&) { return not_implemented("extract_icc_from_jpeg_bytes_command"); }

}  // namespace

void apply_icc_command(Args a, Reply reply) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  std::vector<uint8_t> icc = a.take_bytes("iccProfileData");
  auto expected = checked_pixel_buffer_len(width, height, 4);
  if (!expected) return reply(Answer::error(expected.error()));
  if (pixels.size() != *expected)
    return reply(Answer::error("Pixel buffer size mismatch: expected " + std::to_string(*expected) + " bytes (" + std::to_string(width) +
                               "x" + std::to_string(height) + " RGBA), got " + std::to_string(pixels.size())));
  if (icc.empty()) return reply(Answer::error("ICC profile data is empty"));
  if (icc.size() < 128) return reply(Answer::error("ICC profile too small: " + std::to_string(icc.size()) + " bytes (min 128)"));
  run_blocking(reply, "Spawn error: ", [pixels = std::move(pixels), width, height, icc = std::move(icc)]() mutable {
    return apply_icc_blocking(std::move(pixels), width, height, std::move(icc));
  });
}

Answer get_icc_description_command(Args&) { return not_implemented("get_icc_description_command"); }

void extract_icc_from_jpeg_bytes_command(Args a, Reply reply) {
  run_blocking(reply, "Spawn error: ", [path = a.text("path")] { return extract_icc_from_jpeg_bytes_blocking(path); });
}


}  // namespace orvelo::cmd
