#pragma once
// The checks of an export job and its items before anything is queued or written.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/request.h"

namespace orvelo {

inline constexpr size_t kMaxExportItems = 500;

// The resolved paths of one item, from the job check.
struct ValidatedItemPaths {
  std::filesystem::path input;                // canonical input
  std::filesystem::path output;               // validated destination
  std::optional<std::filesystem::path> logo;  // canonical watermark logo
};

// Item count, input scopes, then every item: recipe, options, output extension, output not an
// input, no duplicate output in the job, logo scope. The first failure ends the check.
Expected<std::vector<ValidatedItemPaths>> validate_export_job(const ExportJob& job);

// The job with its input, output and logo paths replaced by their resolved forms.
Expected<ExportJob> canonicalize_export_job(ExportJob job);

// Lower-cased extension of a path without the dot; empty when there is none or it is not UTF-8.
std::string lower_extension(std::string_view path);

// The output's extension must be one the format allows.
Expected<bool> check_output_extension(std::string_view output_path, ExportFormat format);

// The canonical logo path when the watermark is enabled and names a logo; none otherwise
// (without touching the file system).
Expected<std::optional<std::filesystem::path>> check_watermark_logo(const ExportOptions& options);

}  // namespace orvelo
