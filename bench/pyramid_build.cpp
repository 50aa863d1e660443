// Times one pyramid build of an image file: the stb decode and the levels and tiles apart.
//   bench_pyramid_build FILE TILE_SIZE   -> "decode_ms N build_ms N total_ms N levels N"
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../engine/src/pyramid_internal.h"
#include "orvelo/pyramid.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE TILE_SIZE\n", argv[0]);
    return 2;
  }
  namespace engine = orvelo::engine;
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const uint32_t tile = uint32_t(std::atoi(argv[2]));

  const auto t0 = clock::now();
  engine::DecodedImage img = engine::quill_image_io(argv[1]);
  const auto t1 = clock::now();
  if (!img.pixels) return 1;
  // As create_pyramid_from_file does: the decoded buffer becomes the level 0 tiles.
  const size_t len = size_t(img.width) * img.height * img.channels;
  const uint64_t handle = engine::build_pyramid(engine::LargeBuffer::adopt_decoder_block(img.pixels.release(), len),
                                                img.width, img.height, img.channels, tile);
  const auto t2 = clock::now();
  if (handle == 0) return 1;
  std::printf("decode_ms %.1f build_ms %.1f total_ms %.1f levels %u\n", ms(t1 - t0), ms(t2 - t1), ms(t2 - t0),
              engine::get_pyramid_meta(handle).num_levels);
  engine::drop_pyramid(handle);
  return 0;
}
