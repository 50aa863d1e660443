#pragma once
// The full-size RGBA8 image of a stored pyramid: declared below export, which reads it, and the
// pyramid commands, which define it (src/commands/pyramid_source.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo {

struct PyramidImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The pyramid store's reassembly of level 0, or its error.
Expected<PyramidImage> read_pyramid_full_resolution(const std::string& image_id);

}  // namespace orvelo
