#pragma once
// The bytes of an export's output file: JPEG through the engine's 16-bit encoder with EXIF kept by
// policy and an artist/copyright comment, or PNG and TIFF as 8-bit RGBA without metadata.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "export/request.h"

namespace orvelo {

// `source` is the input file's bytes, the metadata source (absent: no EXIF is written).
Expected<std::vector<uint8_t>> encode_output_image(std::span<const uint16_t> samples, uint32_t width, uint32_t height,
                                                   ExportFormat format, int32_t jpeg_quality,
                                                   std::optional<std::span<const uint8_t>> source,
                                                   const MetadataOptions& metadata);

// PNG or TIFF bytes of 8-bit RGBA pixels.
Expected<std::vector<uint8_t>> encode_png_rgba8(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);
Expected<std::vector<uint8_t>> encode_tiff_rgba8(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

// The comment segment's text: "Artist: a", "Copyright: c", "Artist: a; Copyright: c" or empty.
std::string metadata_comment(const MetadataOptions& metadata);

}  // namespace orvelo
