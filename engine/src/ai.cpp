#include "orvelo/ai.h"

#include <cstdio>

namespace orvelo::engine {

// Placeholder until the ONNX Runtime session lands: no model can be loaded.
bool init_ai_segmentation(std::string_view) {
  std::fputs("[ai] ONNX Runtime session not available in this build\n", stderr);
  return false;
}
bool ai_warmup() { return false; }
bool ai_segmentation_ready() { return false; }
void ai_shutdown() {}
std::string get_active_ai_device() { return ""; }
std::string get_active_ai_model() { return ""; }
std::vector<uint8_t> segment_subject(std::span<const uint8_t>, uint32_t, uint32_t) { return {}; }
void apply_mask_to_alpha(std::span<uint8_t>, std::span<const uint8_t>, uint32_t, uint32_t) {}

}  // namespace orvelo::engine
