#pragma once
// AI subject segmentation on ONNX Runtime: one session behind a mutex.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelo::engine {

bool init_ai_segmentation(std::string_view model_path);
bool ai_warmup();
bool ai_segmentation_ready();
void ai_shutdown();
std::string get_active_ai_device();
std::string get_active_ai_model();
std::vector<uint8_t> segment_subject(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);
void apply_mask_to_alpha(std::span<uint8_t> rgba, std::span<const uint8_t> mask, uint32_t width, uint32_t height);

}  // namespace orvelo::engine
