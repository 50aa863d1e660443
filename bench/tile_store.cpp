// The native store's time for a tile alone: one pyramid of FILE at tile size 512, then COUNT
// copies of random full tiles of level 0 (the tiles the page benchmarks ask for, same order).
//   bench_tile_store FILE COUNT  ->  "p50 p95" (ms)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../engine/src/pyramid_internal.h"
#include "orvelo/pyramid.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE COUNT\n", argv[0]);
    return 2;
  }
  namespace engine = orvelo::engine;
  using clock = std::chrono::steady_clock;
  const int count = std::atoi(argv[2]);
  engine::DecodedImage img = engine::quill_image_io(argv[1]);
  if (!img.pixels) return 1;
  const size_t len = size_t(img.width) * img.height * img.channels;
  const uint64_t handle = engine::build_pyramid(engine::LargeBuffer::adopt_decoder_block(img.pixels.release(), len),
                                                img.width, img.height, img.channels, 512);
  if (handle == 0) return 1;
  const auto level = engine::get_level_meta(handle, 0);
  // The page's generator: a 31-bit linear congruence from 12345; five warm-up tiles first.
  uint32_t seed = 12345;
  auto rand = [&](uint32_t n) {
    seed = (seed * 1103515245u + 12345u) & 0x7fffffffu;
    return seed % n;
  };
  std::vector<double> ms;
  for (int i = 0; i < count + 5; ++i) {
    const uint32_t col = rand(level.cols - 1), row = rand(level.rows - 1);
    const auto t0 = clock::now();
    std::vector<uint8_t> tile = engine::get_tile(handle, 0, col, row);
    const double d = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    if (tile.size() != size_t(512) * 512 * 4) return 1;
    if (i >= 5) ms.push_back(d);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
  std::printf("%.3f %.3f\n", pct(0.5), pct(0.95));
  engine::drop_pyramid(handle);
  return 0;
}
