#pragma once
// Tile pyramids of large images: half-size levels cut into RGBA8 tiles, kept in a process-wide
// registry under handles that count up from 1 and are never reused (0 = no pyramid).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelo {

struct PyramidMeta {
  uint32_t original_width = 0;
  uint32_t original_height = 0;
  uint32_t tile_size = 0;
  uint32_t num_levels = 0;
};

struct LevelMeta {
  uint32_t level = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t cols = 0;
  uint32_t rows = 0;
};

// Memory of a build: the most it holds at once, and what its tiles keep once it is done.
struct PyramidMemory {
  uint64_t peak_bytes = 0;
  uint64_t held_bytes = 0;
};

namespace engine {

// Builds a pyramid from interleaved pixels (3 or 4 channels, width x height x channels bytes).
// Answers its handle, or 0 for bad arguments or a failure.
uint64_t create_pyramid(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t channels,
                        uint32_t tile_size);
// What create_pyramid takes besides its input.
PyramidMemory pyramid_memory_for_pixels(uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size);
// What create_pyramid_from_file takes for this file, from its header; false (after the file's
// diagnostic line, with `reason`) for a file it would refuse.
bool pyramid_memory_for_file(std::string_view path, uint32_t tile_size, PyramidMemory& memory,
                             std::string* reason = nullptr);
// Decodes an image file (the formats stb_image reads) under the decode budget and builds its pyramid;
// a build that would take more than `memory_limit` bytes at its peak is refused before it allocates.
// On 0, `reason` (when given) says why the file was refused.
uint64_t create_pyramid_from_file(std::string_view path, uint32_t tile_size, std::string* reason = nullptr,
                                  uint64_t memory_limit = UINT64_MAX);

// RGBA8 bytes of one tile; empty for an unknown handle or an index out of range.
std::vector<uint8_t> get_tile(uint64_t handle, uint32_t level, uint32_t col, uint32_t row);
// All zero for an unknown handle or a level past the last.
LevelMeta get_level_meta(uint64_t handle, uint32_t level);
PyramidMeta get_pyramid_meta(uint64_t handle);
// Forgets the handle and frees its tiles; an unknown handle changes nothing.
void drop_pyramid(uint64_t handle);
// 768 counts of level 0 (red 0..255, green, blue), sampling every `step`-th pixel of every tile
// from the tile's own corner (step 0 counts like 1); empty for an unknown handle.
std::vector<uint32_t> compute_pyramid_histogram(uint64_t handle, uint32_t step);
// Level 0 copied back together as one RGBA8 image; empty for an unknown handle or a failure.
std::vector<uint8_t> reassemble_pyramid(uint64_t handle);

}  // namespace engine
}  // namespace orvelo
