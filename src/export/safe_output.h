#pragma once
// Destination rules for exported files and publishing without overwrite: a file is written to a
// uniquely named temporary file beside the destination, flushed, and then hard-linked under its
// final name, so an existing file is never replaced and a published file is always complete.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo {

using Done = std::monostate;

// The comparison key of an output path: its text in Unicode upper case (invalid UTF-8 replaced).
std::string path_compare_key(const std::filesystem::path& p);

// Fails when anything (file, folder, link, even a dangling link) exists at `path`.
Expected<Done> ensure_export_output_absent(const std::filesystem::path& path);
// The destination resolved against its nearest existing ancestor, or the refusal sentence.
Expected<std::filesystem::path> validate_export_output(std::string_view destination);
// Validates again; a different result means the folders changed under us.
Expected<Done> recheck_export_output(const std::filesystem::path& validated);
// validate_export_output, then refuses a destination equal to one of `inputs`.
Expected<std::filesystem::path> check_output_not_input(std::string_view destination,
                                                       const std::vector<std::filesystem::path>& inputs);
// Writes `bytes` under `validated` without ever replacing an existing file.
Expected<Done> publish_export_output(const std::filesystem::path& validated, std::span<const uint8_t> bytes);

}  // namespace orvelo
