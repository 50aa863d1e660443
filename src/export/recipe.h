#pragma once
// The develop settings applied on the CPU to a full-resolution 16-bit RGB image.
#include <cstdint>
#include <span>

#include "export/request.h"

namespace orvelo {

// Applies `recipe` in place to width x height interleaved RGB16 samples: detail, tone, LUT and
// finishing passes in that order. The row passes run on the data-parallel pool current to the
// caller, isolated so that its threads never pick up unrelated work while they wait.
// The recipe is checked first; its error leaves the pixels untouched.
Expected<bool> apply_render_recipe(std::span<uint16_t> pixels, uint32_t width, uint32_t height,
                                   const RenderRecipe& recipe);

}  // namespace orvelo
