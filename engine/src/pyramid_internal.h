#pragma once
// The pyramid engine's own types and operations behind the entries of orvelo/pyramid.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image_decode.h"
#include "orvelo/pyramid.h"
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

// The bytes of every level's tiles, 4 per pixel: what a built pyramid keeps.
uint64_t pyramid_tile_bytes(uint32_t width, uint32_t height, uint32_t tile_size);
// What a build takes besides its tiles: the streamed build's strips, and the in-place build's band
// of rows (its input becomes the tiles of level 0).
uint64_t streamed_build_extra(uint32_t width, uint32_t height, uint32_t channels);
uint64_t in_place_build_extra(uint32_t width, uint32_t height, uint32_t tile_size);

// One level's halving a destination row at a time: row i blends source rows upper(i) and
// lower(i), which are equal or adjacent, and lower(i) never decreases with i.
class RowHalving {
 public:
  struct Tap {
    uint32_t a, b;         // clamped source indices
    float w, one_minus_w;  // weights from the unclamped floor
  };
  RowHalving(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height, uint32_t channels);
  uint32_t upper(uint32_t i) const { return exact_ ? 2 * i : ys_[i].a; }
  uint32_t lower(uint32_t i) const { return exact_ ? 2 * i + 1 : ys_[i].b; }
  void row(const uint8_t* upper_row, const uint8_t* lower_row, uint32_t i, uint8_t* dst) const;

 private:
  uint32_t dw_, ch_;
  bool exact_;
  std::vector<Tap> xs_, ys_;
};

// Float bilinear resampling of interleaved 8-bit samples, truncating the blended value.
void downsample_bilinear(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst, uint32_t dst_width,
                         uint32_t dst_height, uint32_t channels);

// Sets the tile grid, sizes and offsets of a level from its width, height and tile size; answers
// the bytes of all its tiles.
size_t lay_out_tiles(PyramidLevel& level);
// Copies `count` rows of the level (channels >= 3, `stride` bytes apart), the first of them row
// `first`, into the level's tiles as RGBA8; a fourth channel is kept, else alpha is 255.
void copy_rows_to_tiles(PyramidLevel& level, const uint8_t* rows, size_t stride, uint32_t first, uint32_t count,
                        uint32_t channels);

// How a streamed build cuts its work: rows of level 0 per strip (0: about half a MiB of them) and
// how many strips a decoder may fill ahead of the pool (0: a default).
struct StripPlan {
  uint32_t rows = 0;
  uint32_t buffers = 0;
};

// Writes the next `count` rows of level 0, top to bottom, where the pointers say; false stops the build.
using RowFill = std::function<bool(uint8_t* const* rows, uint32_t count)>;

// Builds all levels while level 0 arrives strip by strip: on the pool, each finished strip is cut
// into its tiles and halved into the next level's rows, which go the same way. Only the tiles and
// a few strips exist at once. Null when `fill` stopped the build; the pool's failures are rethrown.
std::shared_ptr<TilePyramid> build_streamed(uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size,
                                            const RowFill& fill, StripPlan plan = {});
// The same from rows in memory (width x height x channels bytes), read in place.
std::shared_ptr<TilePyramid> build_from_rows(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                             uint32_t tile_size, StripPlan plan = {});

// Builds and registers a pyramid on the pool; 0 for bad arguments. `release_input` runs as soon
// as the input is no longer read.
uint64_t build_pyramid(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t channels,
                       uint32_t tile_size, const std::function<void()>& release_input = {});
// The same from a buffer the build may keep, on the calling thread: an RGBA8 input becomes the
// level 0 tiles in place.
uint64_t build_pyramid(LargeBuffer pixels, uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size);

// The registered pyramid, or null. It stays alive while the caller holds it.
std::shared_ptr<const TilePyramid> find_pyramid(uint64_t handle);
uint64_t register_pyramid(std::shared_ptr<const TilePyramid> pyramid);

// Decodes an image file under the budget and builds its pyramid: a JPEG streams its rows into the
// build as they decode; other files are decoded whole and built in place. 0 after the file's
// diagnostic line, with the refusal's reason when `reason` is given.
// A build that would take more than `memory_limit` bytes at its peak is refused before it allocates.
uint64_t build_pyramid_from_file(std::string_view path, uint32_t tile_size, std::string* reason = nullptr,
                                 uint64_t memory_limit = UINT64_MAX);
// What the build of the file would take, read from its header as the build reads it; false after
// the refusal line of a file the build would refuse.
bool pyramid_file_memory(std::string_view path, uint32_t tile_size, PyramidMemory& memory, std::string* reason);

}  // namespace orvelo::engine
