#pragma once
// The EXIF segment of a JPEG and the preview JPEG stored in its thumbnail directory (IFD1).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo::dam {

// Where the first APP1 "Exif" segment of a JPEG lies, found by walking its markers the way the
// EXIF reader does.
struct JpegExifScan {
  enum class Result {
    NeedMore,  // the bytes end before the walk could decide
    Found,     // the segment is complete within the bytes
    Absent,    // not a JPEG, or the walk ended (image data, end of image, bad length) without one
  };
  Result result = Result::NeedMore;
  size_t tiff_offset = 0;  // Found: the TIFF header inside the segment
  size_t tiff_size = 0;
  size_t end = 0;  // Found: end of the segment; Absent: where the walk stopped
};
JpegExifScan scan_jpeg_exif(std::span<const uint8_t> bytes);

// The leading part of a JPEG file that an EXIF reader needs (a rule for read_file_bounded):
// up to the end of the EXIF segment, or up to where the walk ends without one. Nothing while
// undecided, so a file whose walk runs to its end is read whole.
std::optional<size_t> jpeg_exif_prefix(std::span<const uint8_t> head);

// The JPEG at IFD1's JPEGInterchangeFormat / JPEGInterchangeFormatLength in TIFF-structured
// EXIF data, when both are unsigned, fit in the data and start with FF D8.
std::optional<std::span<const uint8_t>> embedded_thumbnail(std::span<const uint8_t> tiff);

std::string base64_encode(std::span<const uint8_t> bytes);

// [Base64 text, "image/jpeg"] or [null, null].
using ThumbnailAnswer = std::pair<std::optional<std::string>, std::optional<std::string>>;
Expected<ThumbnailAnswer> read_thumbnail(std::string_view path);

}  // namespace orvelo::dam
