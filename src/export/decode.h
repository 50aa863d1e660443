#pragma once
// Decoding of standard image files for export: the format is recognised from the content, the
// size limits are checked from the header before any pixel is decoded, and the result is upright
// (a JPEG's EXIF orientation is applied to the pixels).
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo {

inline constexpr uint32_t kDecodeMaxEdge = 32768;
inline constexpr uint64_t kDecodeMaxAllocBytes = 1'200'000'000;
// The largest standard image file an export reads (1 GiB). A compressed file within the limits
// above is far smaller; only an uncompressed one between 1 GiB and the allocation limit is
// refused that the decoder could have taken.
inline constexpr uint64_t kStandardImageFileMaxBytes = 1'073'741'824;

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// 8-bit interleaved pixels, 3 (RGB) or 4 (RGBA) channels.
struct Image8 {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;
};

struct Image16 {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> samples;  // RGB
};

// Reads only the header of the image file at `path` (size as stored, before orientation).
Expected<ImageSize> probe_image_file(const std::filesystem::path& path);

// The frame size stored in a JPEG header in memory.
Expected<ImageSize> probe_jpeg_frame(std::span<const uint8_t> bytes);

// Decodes to 8 bits per channel; inputs with 16 bits per channel are reduced with rounding
// ((v + 128) / 257). `channels` is 3 or 4 (alpha 255 where the file has none).
Expected<Image8> decode_standard_image(std::span<const uint8_t> bytes, uint32_t channels);

// Told as the rows of an upright JPEG land in the 16-bit buffer during the decode.
class DecodedRows {
 public:
  virtual ~DecodedRows() = default;
  // Rows 0..end_row-1 of the width x height buffer `samples` are decoded.
  virtual void rows(std::span<uint16_t> samples, uint32_t width, uint32_t height, uint32_t end_row) = 0;
  // Called once rows were told, before the decode returns (a failed decode then frees the buffer).
  virtual void stop() noexcept = 0;
};

// Decodes to 8 bits per channel and widens R, G, B to 16 bits (x 257); `rows`, when given, hears
// of the rows as they are decoded (upright JPEG files only). A `spare` buffer large enough is
// used for the samples instead of a new one (upright JPEG files only; its contents do not matter).
Expected<Image16> decode_standard_image_rgb16(std::span<const uint8_t> bytes, DecodedRows* rows = nullptr,
                                              std::vector<uint16_t> spare = {});

// EXIF orientation (1..8) of a JPEG file's bytes; 1 when there is none.
uint16_t jpeg_orientation(std::span<const uint8_t> bytes);

// Turns stored pixels into the upright image an EXIF orientation (2..8) describes.
void apply_orientation(Image8& img, uint16_t orientation);

}  // namespace orvelo
