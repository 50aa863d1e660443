#pragma once
// The pyramid engine's own types and operations behind the entries of orvelo/pyramid.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "image_decode.h"
#include "pyramid_memory.h"

namespace orvelo::engine {

struct PyramidLevel {
  uint32_t level = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t tile_size = 0;
  uint32_t cols = 0;
  uint32_t rows = 0;
  // Per tile, index = column + row x cols.
  std::vector<int32_t> tile_widths;
  std::vector<int32_t> tile_heights;
  std::vector<size_t> tile_offsets;
  // Every tile's RGBA8 bytes back to back in index order (tile width x height x 4 each).
  LargeBuffer tiles;

  std::span<const uint8_t> tile(size_t index) const {
    return {tiles.data() + tile_offsets[index], size_t(tile_widths[index]) * size_t(tile_heights[index]) * 4};
  }
};

struct TilePyramid {
  uint32_t original_width = 0;
  uint32_t original_height = 0;
  uint32_t tile_size = 0;
  uint32_t num_levels = 0;
  std::vector<PyramidLevel> levels;
};

// Level sizes: level 0 is width x height, each further level the ceiling half of the one before
// on both sides, until both fit the tile size.
std::vector<std::pair<uint32_t, uint32_t>> pyramid_level_sizes(uint32_t width, uint32_t height, uint32_t tile_size);

// Float bilinear resampling of interleaved 8-bit samples, truncating the blended value.
void downsample_bilinear(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst, uint32_t dst_width,
                         uint32_t dst_height, uint32_t channels);

// Builds and registers a pyramid; 0 for bad arguments. `release_input` runs as soon as the input
// is no longer read (after level 1 and the level 0 tiles exist).
uint64_t build_pyramid(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t channels,
                       uint32_t tile_size, const std::function<void()>& release_input = {});
// The same from a buffer the build may keep: an RGBA8 input becomes the level 0 tiles in place.
uint64_t build_pyramid(LargeBuffer pixels, uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size);

// The registered pyramid, or null. It stays alive while the caller holds it.
std::shared_ptr<const TilePyramid> find_pyramid(uint64_t handle);
uint64_t register_pyramid(std::shared_ptr<const TilePyramid> pyramid);

}  // namespace orvelo::engine
