#pragma once
// The develop settings applied on the CPU to a full-resolution 16-bit RGB image.
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <tbb/task_group.h>

#include "export/request.h"

namespace orvelo {

// Applies `recipe` in place to width x height interleaved RGB16 samples: detail, tone, LUT and
// finishing passes in that order. The row passes run on the data-parallel pool current to the
// caller, isolated so that its threads never pick up unrelated work while they wait.
// The recipe is checked first; its error leaves the pixels untouched.
Expected<bool> apply_render_recipe(std::span<uint16_t> pixels, uint32_t width, uint32_t height,
                                   const RenderRecipe& recipe);

// The same, without the detail pass (a BandedDetailPass has run it).
Expected<bool> apply_render_recipe_after_detail(std::span<uint16_t> pixels, uint32_t width, uint32_t height,
                                                const RenderRecipe& recipe);

struct BandedDetailSettings;

// The detail pass of `recipe` run while the image is still being decoded: bands of rows go to the
// data-parallel pool current to the caller as soon as their rows and the row below have arrived.
// Same samples as the detail pass of apply_render_recipe. Does nothing for a recipe that fails its
// check, has no detail pass, or moves pixels (distortion, chromatic aberration).
class BandedDetailPass {
 public:
  BandedDetailPass(std::span<uint16_t> pixels, uint32_t width, uint32_t height, const RenderRecipe& recipe);
  ~BandedDetailPass();  // waits for the bands that run
  BandedDetailPass(const BandedDetailPass&) = delete;
  BandedDetailPass& operator=(const BandedDetailPass&) = delete;

  // Rows 0..end_row-1 hold their decoded samples (called with growing counts).
  void rows_arrived(uint32_t end_row);
  // Waits for the bands that run (before their buffer may go); keeps a band's exception.
  void stop() noexcept;
  // Waits for the bands and throws what one threw; true when the detail pass has run over the
  // whole image.
  bool finish();

 private:
  std::span<uint16_t> px_;
  uint32_t w_, h_;
  std::unique_ptr<BandedDetailSettings> settings_;
  std::exception_ptr failure_;
  uint32_t bands_ = 0, launched_ = 0, arrived_ = 0;
  std::vector<uint16_t> edges_;
  tbb::task_group tasks_;
};

}  // namespace orvelo
