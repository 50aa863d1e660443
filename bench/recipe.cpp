// Render recipe throughput on one core against a plain copy of the same 16-bit buffer.
// usage: bench_recipe (sharpen|tone|full|copy) [megapixels]
// prints: <megapixels per second on one thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "export/recipe.h"

using namespace orvelo;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  const double mp = argc > 2 ? std::atof(argv[2]) : 24.0;
  const uint32_t w = 6000, h = uint32_t(mp * 1e6 / w);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<uint16_t> px(size_t(w) * h * 3), dst(px.size());
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t((i * 2654435761u) >> 16);
  RenderRecipe r;
  if (what == "sharpen" || what == "full") r.develop.sharpen = 30;
  if (what == "tone" || what == "full") {
    r.exposure_ev = 0.4f;
    r.levels.in_gamma = 1.1f;
    r.hsl = {{5, 10, 0}, {}, {0, -10, 5}};
    r.shadow_highlight.shadow_amount = 20;
  }
  if (what == "full") {
    r.develop.vignette = 20;
    r.develop.grain = 5;
  }
  std::memcpy(dst.data(), px.data(), px.size() * 2);  // both buffers touched before timing
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    if (what == "copy") std::memcpy(dst.data(), px.data(), px.size() * 2);
    else apply_render_recipe(px, w, h, r);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%.1f\n", double(w) * h / 1e6 / best);
  return 0;
}
