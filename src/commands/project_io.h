#pragma once
// Project file saving and canvas image export.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.h"

namespace orvelo {

// Strict standard Base64 (A-Z a-z 0-9 + /, canonical '=' padding, no white space).
Expected<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

// The canonical paths of the open source images that pass the read scope check, in order;
// the others are logged and skipped.
std::vector<std::filesystem::path> resolve_open_source_paths(const std::vector<std::string>& paths, std::string_view label);

Expected<std::string> save_project_file(std::string_view base64_data, std::string_view output_path,
                                        const std::vector<std::string>& open_source_paths);
Expected<std::string> export_image_file(std::string_view data_url, std::string_view output_path,
                                        const std::vector<std::string>& open_source_paths);

}  // namespace orvelo

namespace orvelo::cmd {

void save_project_file_command(Args a, Reply reply);
void export_image_file_command(Args a, Reply reply);

}  // namespace orvelo::cmd
