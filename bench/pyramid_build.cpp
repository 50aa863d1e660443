// Times pyramid builds of a JPEG file.
//   bench_pyramid_build FILE TILE_SIZE [THREADS] [whole|parts]
//   whole (default): the build as create_pyramid_from_file runs it -> "total_ms N levels N"
//   parts: the decode alone (rows streamed into one strip, as the build reads them), then the levels
//          and tiles alone from the decoded pixels in memory -> "decode_ms N build_ms N"
// THREADS (default 0: all cores) caps the pool.
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engine/src/pyramid_internal.h"
#include "orvelo/codec.h"
#include "orvelo/pyramid.h"
#include "platform/process_memory.h"

namespace {

namespace engine = orvelo::engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double decode_alone(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  std::setvbuf(f, nullptr, _IOFBF, 1 << 18);
  const auto t0 = Clock::now();
  orvelo::codec::JpegRowReader reader;
  std::string error;
  if (!reader.open(f, 4, error)) return -1;
  const uint32_t w = reader.width(), h = reader.height(), strip = 16;
  std::vector<uint8_t> buf(size_t(w) * 4 * strip);
  std::vector<uint8_t*> rows(strip);
  for (uint32_t i = 0; i < strip; ++i) rows[i] = buf.data() + size_t(i) * w * 4;
  for (uint32_t y = 0; y < h; y += strip)
    if (!reader.read_rows(rows.data(), std::min(strip, h - y), error)) return -1;
  if (!reader.finish(error)) return -1;
  const double ms = ms_since(t0);
  std::fclose(f);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  orvelo::platform::tune_process_memory();  // as the program starts
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE TILE_SIZE [THREADS] [whole|parts]\n", argv[0]);
    return 2;
  }
  const uint32_t tile = uint32_t(std::atoi(argv[2]));
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  const bool parts = argc > 4 && std::strcmp(argv[4], "parts") == 0;
  std::unique_ptr<tbb::global_control> cap;
  if (threads > 0) cap = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);

  if (!parts) {
    const auto t0 = Clock::now();
    const uint64_t handle = engine::create_pyramid_from_file(argv[1], tile);
    const double ms = ms_since(t0);
    if (handle == 0) return 1;
    std::printf("total_ms %.1f levels %u\n", ms, engine::get_pyramid_meta(handle).num_levels);
    return 0;
  }
  const double decode_ms = decode_alone(argv[1]);
  if (decode_ms < 0) return 1;
  engine::DecodedImage img = engine::quill_image_io(argv[1]);
  if (!img.pixels) return 1;
  const size_t len = size_t(img.width) * img.height * img.channels;
  const auto t0 = Clock::now();
  const uint64_t handle = engine::create_pyramid({img.pixels.get(), len}, img.width, img.height, img.channels, tile);
  const double build_ms = ms_since(t0);
  if (handle == 0) return 1;
  std::printf("decode_ms %.1f build_ms %.1f\n", decode_ms, build_ms);
  return 0;
}
