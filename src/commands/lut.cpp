#include "commands/lut_icc.h"

#include "orvelo/lut.h"
#include "shell/handlers.h"

namespace orvelo::cmd {
namespace {

Answer load_lut_file_blocking(const std::string&) { return not_implemented("load_lut_file"); }

Answer apply_lut_to_pixels_blocking(std::vector<uint8_t>, uint32_t, std::vector<uint8_t>, uint32_t) {
  return not_implemented("apply_lut_to_pixels");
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
  if (size < 2) return reply(Answer::error("lut_size must be at least 2"));
  auto expected = lut_buffer_len(size);
  if (!expected) return reply(Answer::error(expected.error()));
  if (lut.size() != *expected)
    return reply(Answer::error("LUT data size mismatch: expected " + std::to_string(*expected) + " bytes, got " + std::to_string(lut.size())));
  run_blocking(reply, "Spawn error: ", [lut = std::move(lut), size, pixels = std::move(pixels), channels]() mutable {
    return apply_lut_to_pixels_blocking(std::move(lut), size, std::move(pixels), channels);
  });
}

Answer list_lut_presets(Args&) { return not_implemented("list_lut_presets"); }

}  // namespace orvelo::cmd
