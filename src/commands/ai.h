#pragma once
// AI subject segmentation commands and model management.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelo/expected.h"
#include "framework/command.h"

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

namespace orvelo {
class App;

inline constexpr std::string_view kDefaultModelId = "u2netp";

// The folders that may hold packaged models: the resource folder's "models", when known.
std::vector<std::filesystem::path> model_dir_candidates(App& app);
// The first candidate that is an existing folder.
std::optional<std::filesystem::path> resolve_models_dir(App& app);
// The model file `name` in the packaged models folders, if present.
std::optional<std::filesystem::path> find_model_file(App& app, std::string_view name);
// Empty when `id` is non-empty ASCII letters, digits, space, '-' and '_'; else the refusal sentence.
std::optional<std::string> validate_model_id(std::string_view id);
// The canonical path of an .onnx file inside a packaged models folder, or the refusal sentence.
Expected<std::filesystem::path> validate_model_path(App& app, std::string_view path);
}  // namespace orvelo
