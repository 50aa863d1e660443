// Segmentation of one large RGBA image end to end through the engine entry, and the inference
// alone (a warm-up run on zeros), each the median of RUNS alternating runs.
//   bench_ai_segment MODEL WIDTH HEIGHT RUNS  ->  "<total ms> <inference ms>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvelo/ai.h"

namespace {

template <class F>
double time_ms(F&& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_ai_segment MODEL WIDTH HEIGHT RUNS\n");
    return 2;
  }
  const uint32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  const int runs = std::max(1, std::atoi(argv[4]));
  if (!orvelo::engine::init_ai_segmentation(argv[1])) return 1;
  orvelo::engine::ai_warmup();

  // A bright disc on a gradient, so the mask has an edge to follow.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const double dx = x - w / 2.0, dy = y - h / 2.0;
      const bool inside = dx * dx + dy * dy < (h / 3.0) * (h / 3.0);
      p[0] = inside ? 230 : static_cast<uint8_t>(x * 255 / w);
      p[1] = inside ? 200 : static_cast<uint8_t>(y * 255 / h);
      p[2] = inside ? 180 : 40;
      p[3] = 255;
    }

  // Segmentation and inference alone alternate, so both see the same machine load.
  std::vector<double> total, inference;
  for (int i = 0; i < runs; ++i) {
    size_t mask_len = 0;
    total.push_back(time_ms([&] { mask_len = orvelo::engine::segment_subject(px, w, h).size(); }));
    if (mask_len != px.size() / 4) return 1;
    inference.push_back(time_ms([] { orvelo::engine::ai_warmup(); }));
  }
  std::printf("%.1f %.1f\n", median(total), median(inference));
  orvelo::engine::ai_shutdown();
  return 0;
}
