// The pyramid registry and the pyramid entries of the engine binding.
#include "orvelo/pyramid.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "guard.h"
#include "pyramid_internal.h"

namespace orvelo::engine {
namespace {

// Handles count up from 1 and are never reused; the mutex guards the map and the counter only.
struct PyramidRegistry {
  std::mutex mu;
  // Pointers to const: a pyramid is read without the mutex once it has been looked up, so it must
  // not change after registration.
  std::unordered_map<uint64_t, std::shared_ptr<const TilePyramid>> pyramids;
  // Starting at 1 keeps 0 free as the builders' failure value.
  uint64_t next_handle = 1;
};

// The function-local static is constructed on first use, and the language makes that construction
// thread-safe.
PyramidRegistry& registry() {
  static PyramidRegistry r;
  return r;
}

}  // namespace

uint64_t register_pyramid(std::shared_ptr<const TilePyramid> pyramid) {
  PyramidRegistry& r = registry();
  std::lock_guard lock(r.mu);
  const uint64_t handle = r.next_handle;
  r.pyramids.emplace(handle, std::move(pyramid));
  // Advanced only after the insert, so an emplace that throws leaves the counter where it was.
  ++r.next_handle;
  return handle;
}

// The shared pointer is copied under the lock, so a caller can go on reading tiles while another
// thread drops the same handle.
std::shared_ptr<const TilePyramid> find_pyramid(uint64_t handle) {
  PyramidRegistry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.pyramids.find(handle);
  return it == r.pyramids.end() ? nullptr : it->second;
}

uint64_t create_pyramid(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t channels,
                        uint32_t tile_size) {
  return guarded("create_pyramid", uint64_t(0), [&] { return build_pyramid(pixels, width, height, channels, tile_size); });
}

// Answers the tiles plus the streamed build's strips first, then the tiles alone. For 512 x 512
// with 256-pixel tiles the levels are 512 and 256 square, so the tiles take 1,310,720 bytes.
PyramidMemory pyramid_memory_for_pixels(uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size) {
  if (width == 0 || height == 0 || tile_size == 0) return {};
  const uint64_t held = pyramid_tile_bytes(width, height, tile_size);
  return {held + streamed_build_extra(width, height, channels), held};
}

bool pyramid_memory_for_file(std::string_view path, uint32_t tile_size, PyramidMemory& memory, std::string* reason) {
  return guarded("pyramid_memory_for_file", false, [&] { return pyramid_file_memory(path, tile_size, memory, reason); });
}

uint64_t create_pyramid_from_file(std::string_view path, uint32_t tile_size, std::string* reason, uint64_t memory_limit) {
  return guarded("create_pyramid_from_file", uint64_t(0),
                 [&] { return build_pyramid_from_file(path, tile_size, reason, memory_limit); });
}

// Answers a copy of one tile's RGBA8 bytes, which stays valid after the pyramid is dropped; an
// unknown handle or a position outside the level gives an empty vector.
std::vector<uint8_t> get_tile(uint64_t handle, uint32_t level, uint32_t col, uint32_t row) {
  return guarded("get_tile", std::vector<uint8_t>{}, [&]() -> std::vector<uint8_t> {
    auto p = find_pyramid(handle);
    if (!p || level >= p->num_levels || level >= p->levels.size()) return {};
    const PyramidLevel& lv = p->levels[level];
    // Both coordinates are checked before they are flattened: with 4 columns, column 5 of row 0
    // would otherwise read index 5, the tile at column 1 of row 1.
    if (col >= lv.cols || row >= lv.rows) return {};
    auto bytes = lv.tile(col + size_t(row) * lv.cols);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  });
}

LevelMeta get_level_meta(uint64_t handle, uint32_t level) {
  return guarded(
      "get_level_meta", LevelMeta{},
      [&]() -> LevelMeta {
        auto p = find_pyramid(handle);
        if (!p || level >= p->num_levels || level >= p->levels.size()) return {};
        const PyramidLevel& lv = p->levels[level];
        return {lv.level, lv.width, lv.height, lv.cols, lv.rows};
      },
      CatchLine::Bare);
}

PyramidMeta get_pyramid_meta(uint64_t handle) {
  return guarded(
      "get_pyramid_meta", PyramidMeta{},
      [&]() -> PyramidMeta {
        auto p = find_pyramid(handle);
        if (!p) return {};
        return {p->original_width, p->original_height, p->tile_size, p->num_levels};
      },
      CatchLine::Bare);
}

// Gives up only the registry's reference, so a reader that already holds the pyramid keeps it
// alive. If this was the last reference, the tiles are freed here with the mutex held. An unknown
// handle does nothing.
void drop_pyramid(uint64_t handle) {
  guarded_void(
      "drop_pyramid",
      [&] {
        PyramidRegistry& r = registry();
        std::lock_guard lock(r.mu);
        r.pyramids.erase(handle);
      },
      CatchLine::Bare);
}

// Counts level 0 into 768 bins, 256 each for red, green and blue in that order; alpha is ignored.
std::vector<uint32_t> compute_pyramid_histogram(uint64_t handle, uint32_t step) {
  return guarded("compute_pyramid_histogram", std::vector<uint32_t>{}, [&]() -> std::vector<uint32_t> {
    auto p = find_pyramid(handle);
    if (!p || p->levels.empty()) return {};
    std::vector<uint32_t> counts(768, 0);
    uint32_t* red = counts.data();
    uint32_t* green = red + 256;
    uint32_t* blue = red + 512;
    // A step of 0 would never advance the loops below, so it counts as 1.
    const size_t s = step == 0 ? 1 : step;
    const PyramidLevel& lv = p->levels[0];
    // The grid restarts at every tile's corner.
    for (uint32_t r = 0; r < lv.rows; ++r) {
      for (uint32_t c = 0; c < lv.cols; ++c) {
        const size_t t = c + size_t(r) * lv.cols;
        const size_t tw = size_t(lv.tile_widths[t]), th = size_t(lv.tile_heights[t]);
        const uint8_t* tile = lv.tile(t).data();
        // With 256-pixel tiles and a step of 100, each full tile is sampled at 0, 100 and 200, and
        // the next tile starts again at its own 0.
        for (size_t y = 0; y < th; y += s) {
          // Rows are packed at the tile's own width, so edge tiles have a shorter stride than full
          // ones.
          const uint8_t* px = tile + y * tw * 4;
          for (size_t x = 0; x < tw; x += s) {
            const uint8_t* q = px + x * 4;
            ++red[q[0]];
            ++green[q[1]];
            ++blue[q[2]];
          }
        }
      }
    }
    return counts;
  });
}

// Rebuilds the level 0 image as tightly packed RGBA8 by copying each tile's rows to their place.
std::vector<uint8_t> reassemble_pyramid(uint64_t handle) {
  return guarded("reassemble_pyramid", std::vector<uint8_t>{}, [&]() -> std::vector<uint8_t> {
    auto p = find_pyramid(handle);
    if (!p || p->levels.empty()) return {};
    const PyramidLevel& lv = p->levels[0];
    const size_t w = lv.width, h = lv.height, ts = lv.tile_size;
    std::vector<uint8_t> out(w * h * 4, 255);
    for (uint32_t r = 0; r < lv.rows; ++r) {
      for (uint32_t c = 0; c < lv.cols; ++c) {
        const size_t t = c + size_t(r) * lv.cols;
        const size_t tw = size_t(lv.tile_widths[t]), th = size_t(lv.tile_heights[t]);
        const uint8_t* tile = lv.tile(t).data();
        const size_t x0 = c * ts;
        // Clips the copy to the image's right edge: at width 600 with 256-pixel tiles, column 2
        // starts at 512 and copies 88 pixels, 352 bytes.
        const size_t n = std::min(tw, w - x0) * 4;
        for (size_t y = 0; y < th && r * ts + y < h; ++y)
          std::memcpy(out.data() + ((r * ts + y) * w + x0) * 4, tile + y * tw * 4, n);
      }
    }
    return out;
  });
}

}  // namespace orvelo::engine
