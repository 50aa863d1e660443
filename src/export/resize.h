#pragma once
// Bringing a developed image to its output size and stamping the watermark.
#include <cstdint>
#include <vector>

#include "export/request.h"

namespace orvelo {

struct Rgb16Image {
  std::vector<uint16_t> samples;  // interleaved RGB
  uint32_t width = 0;
  uint32_t height = 0;
};

// Works on an 8-bit copy (each sample / 257): resamples with Lanczos3 when the target size differs,
// draws the watermark, and widens back (x 257), so the result always has 8-bit precision.
// When resampled, the input buffer goes to `spent` if one is given (for reuse), else it is freed.
Expected<Rgb16Image> resize_and_watermark(std::vector<uint16_t> samples, uint32_t width, uint32_t height,
                                          const ExportOptions& options, std::vector<uint16_t>* spent = nullptr);

// The output size the options ask for, checked like any pixel buffer.
Expected<std::pair<uint32_t, uint32_t>> resize_target(uint32_t width, uint32_t height, const ResizeOptions& resize);

// Resamples interleaved 8-bit pixels of `channels` channels with a three-lobe Lanczos filter.
std::vector<uint8_t> lanczos3_resize(const uint8_t* src, uint32_t width, uint32_t height, uint32_t channels,
                                     uint32_t out_width, uint32_t out_height);

}  // namespace orvelo
