#include "commands/ai.h"

#include "orvelo/pixels.h"
#include "shell/handlers.h"

namespace orvelo::cmd {

void init_ai_segmentation_command(Args, Reply reply) { reply(not_implemented("init_ai_segmentation_command")); }
Answer list_ai_models_command(Args&) { return not_implemented("list_ai_models_command"); }
void segment_subject_command(Args a, Reply reply) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  auto expected = checked_pixel_buffer_len(width, height, 4);
  if (!expected) return reply(Answer::error(expected.error()));
  if (pixels.size() != *expected)
    return reply(Answer::error("Pixel buffer size mismatch: expected " + std::to_string(*expected) + " bytes, got " + std::to_string(pixels.size())));
  run_blocking(reply, "Spawn error: ", [pixels = std::move(pixels), width, height]() mutable {
    (void)pixels, (void)width, (void)height;
    return not_implemented("segment_subject_command");
  });
}
Answer apply_alpha_to_pixels_command(Args&) { return not_implemented("apply_alpha_to_pixels_command"); }
void warmup_ai_segmentation_command(Args, Reply reply) { reply(not_implemented("warmup_ai_segmentation_command")); }
Answer get_active_ai_device_command(Args&) { return not_implemented("get_active_ai_device_command"); }
Answer get_active_ai_model_command(Args&) { return not_implemented("get_active_ai_model_command"); }
Answer ai_segmentation_ready_command(Args&) { return not_implemented("ai_segmentation_ready_command"); }

}  // namespace orvelo::cmd

namespace orvelo {
std::optional<std::filesystem::path> find_model_file(App&, std::string_view) { return std::nullopt; }
}  // namespace orvelo
