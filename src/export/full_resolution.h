#pragma once
// Exporting the image behind a tile pyramid at full resolution, outside the queue.
#include <cstdint>
#include <optional>
#include <string>

#include "export/request.h"

namespace orvelo {

struct ExportPyramidResult {
  std::string output_path;  // as received
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t encoded_bytes = 0;
  uint64_t elapsed_ms = 0;
  std::string to_json() const;
};

// Pixels from a fresh 16-bit decode of a RAW `source_path`, else from the pyramid's full-size level.
Expected<ExportPyramidResult> export_pyramid_full_resolution(const std::string& image_id, const std::string& output_path,
                                                             const RenderRecipe& recipe, const ExportOptions& options,
                                                             const std::optional<std::string>& source_path);

}  // namespace orvelo
