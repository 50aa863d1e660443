#pragma once
// AI subject segmentation commands and model management.
#include "shell/command.h"

namespace orvelo::cmd {

void init_ai_segmentation_command(Args a, Reply reply);
Answer list_ai_models_command(Args& a);
void segment_subject_command(Args a, Reply reply);
Answer apply_alpha_to_pixels_command(Args& a);
void warmup_ai_segmentation_command(Args a, Reply reply);
Answer get_active_ai_device_command(Args& a);
Answer get_active_ai_model_command(Args& a);
Answer ai_segmentation_ready_command(Args& a);

}  // namespace orvelo::cmd

#include <filesystem>
#include <optional>

namespace orvelo {
class App;
// The model file `name` in the packaged models folders, if present.
std::optional<std::filesystem::path> find_model_file(App& app, std::string_view name);
}  // namespace orvelo
