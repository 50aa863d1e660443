// Fuzz target for the pyramid image path: header probe, decode budget, stb decoding, and for small
// images the build with every reader. The input is written to a file because the decoder opens
// files by path, as the command does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image_decode.h"
#include "orvelo/pyramid.h"

namespace {

namespace engine = orvelo::engine;

// Images within the budget but larger than this are only probed: decoding them takes seconds.
constexpr uint64_t kDecodePixels = uint64_t(1) << 20;

const std::string& input_path() {
  static const std::string p = [] {
    // The suite names a folder it clears afterwards (a crashed run leaves its input file behind).
    const char* chosen = std::getenv("ORVELO_FUZZ_TMP");
    std::filesystem::path dir = chosen                               ? std::filesystem::path(chosen)
                                : std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                                      : std::filesystem::temp_directory_path();
    return (dir / ("orvelo-fuzz-" + std::to_string(::getpid()) + ".img")).string();
  }();
  static const bool cleanup = std::atexit([] { ::unlink(input_path().c_str()); }) == 0;
  (void)cleanup;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = input_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  int w = 0, h = 0;
  if (engine::probe_image_file(path, w, h)) {
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    const bool in_budget = w <= int(engine::kDecodeMaxEdge) && h <= int(engine::kDecodeMaxEdge) &&
                           pixels <= engine::kDecodeBudgetPixels;
    if (in_budget && pixels > kDecodePixels) return 0;
  }
  const uint64_t handle = engine::create_pyramid_from_file(path, 128);
  if (handle == 0) return 0;
  const orvelo::PyramidMeta meta = engine::get_pyramid_meta(handle);
  for (uint32_t level = 0; level <= meta.num_levels; ++level) {
    const orvelo::LevelMeta lm = engine::get_level_meta(handle, level);
    (void)engine::get_tile(handle, level, lm.cols ? lm.cols - 1 : 0, lm.rows ? lm.rows - 1 : 0);
  }
  (void)engine::compute_pyramid_histogram(handle, 3);
  (void)engine::reassemble_pyramid(handle);
  engine::drop_pyramid(handle);
  return 0;
}
