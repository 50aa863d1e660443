/*
 * Checks a pixel buffer handed over by the caller and runs the denoise filter on it as a blocking
 * job. Bad input is answered at once, before a job starts; an accepted buffer is moved into the
 * job, which answers the filtered bytes.
 */
#include "commands/denoise.h"

#include "core/json_bytes.h"
#include "orvelo/denoise.h"
#include "orvelo/pixels.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

constexpr uint64_t kMaxDenoisePixels = 16'000'000;

struct DenoiseParams {
  float sigma_spatial;
  float sigma_range;
  uint32_t radius;
};

// A missing strength, and any value other than 1 or 3, gets the middle settings.
DenoiseParams denoise_params(std::optional<uint8_t> strength) {
  if (strength == 1) return {1.5f, 18.0f, 1};
  if (strength == 3) return {5.0f, 35.0f, 3};
  return {3.0f, 25.0f, 2};
}

Answer magic_denoise_blocking(std::vector<uint8_t> pixels, uint32_t width, uint32_t height, float sigma_spatial, float sigma_range,
                              uint32_t radius) {
  std::vector<uint8_t> out = engine::magic_denoise(pixels, width, height, sigma_spatial, sigma_range, radius);
  pixels = {};  // free the input before the answer text is built
  return Answer::bytes(std::move(out));
}

}  // namespace

void magic_denoise_command(Args a, Reply reply) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  auto expected = checked_pixel_buffer_len(width, height, 4);
  if (!expected) return reply(Answer::error(expected.error()));
  if (pixels.size() != *expected)
    return reply(Answer::error("Pixel buffer size mismatch: expected " + std::to_string(*expected) + ", got " + std::to_string(pixels.size())));
  // Widening before the multiplication matters: in 32 bits 65536 x 65536 would wrap to 0 and pass
  // the limit.
  const uint64_t count = uint64_t(width) * height;
  if (count > kMaxDenoisePixels)
    return reply(Answer::error("Image too large for denoise: " + std::to_string(width) + "x" + std::to_string(height) + " = " +
                               std::to_string(count) + " pixels (max " + std::to_string(kMaxDenoisePixels) +
                               "). Frontend should downscale before sending."));
  const DenoiseParams p = denoise_params(a.opt_u8("strength"));
  // The lambda is mutable because it moves its captured buffer on, so it can do its work only
  // once.
  run_blocking(reply, "Spawn error: ", [pixels = std::move(pixels), width, height, p]() mutable {
    return magic_denoise_blocking(std::move(pixels), width, height, p.sigma_spatial, p.sigma_range, p.radius);
  });
}

}  // namespace orvelo::cmd
