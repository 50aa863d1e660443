#pragma once
// 3D look-up tables: edge N (2..65), N^3 RGBA8 entries, red index fastest, alpha 255.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo {

inline constexpr uint32_t kMaxLutSize = 65;
// The largest .cube file read: a 65-point table is about 10 MB even with long numbers.
inline constexpr uint64_t kMaxCubeFileBytes = 33'554'432;

// Byte length N^3 x 4 of a table of edge N, or the sentence refusing the size.
Expected<uint64_t> lut_buffer_len(uint32_t size);

namespace engine {

// What a loaded .cube file said besides its table.
struct LutFileInfo {
  int32_t size;
  bool has_title;
  char title[128];  // at most the first 127 bytes of the title, NUL-terminated
};

// Reads and parses a .cube file and converts it to table bytes (truncating).
// Failure: empty table, size 0, info all zero, and one "[load_lut_from_path] error: ..." line on stderr;
// the parser's reason also goes to `out_reason` when given.
std::vector<uint8_t> load_lut_from_path(std::string_view path, int32_t& out_size, LutFileInfo& out_info, std::string* out_reason = nullptr);

// Applies a table to 3+ channel 8-bit pixels in place (first three bytes of each pixel; the rest untouched).
// Bad arguments leave the pixels as they are.
void apply_lut_to_pixels_cmd(std::span<const uint8_t> table, uint32_t size, std::span<uint8_t> pixels, uint32_t channels);

// Applies a table to interleaved RGB16 samples in place, mixed with the input by strength (above 1 acts as 1).
// Size below 2, a table of the wrong length, no samples or a strength not above 0 leave the samples as they are.
void apply_lut_rgb16(std::span<uint16_t> samples, std::span<const uint8_t> table, uint32_t size, float strength);

}  // namespace engine
}  // namespace orvelo
