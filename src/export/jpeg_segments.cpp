/*
 * Walks the marker segments ahead of a JPEG's scan data and picks from them the bytes behind the
 * first Exif signature, returned as a view that is valid only as long as the caller's buffer.
 */
#include "export/jpeg_segments.h"

#include <cstring>

namespace orvelo {

std::vector<JpegSegment> jpeg_header_segments(std::span<const uint8_t> b) {
  std::vector<JpegSegment> out;
  size_t i = 2;
  while (b.size() >= i + 4) {
    if (b[i] != 0xFF) break;
    const uint8_t marker = b[i + 1];
    if (marker == 0xD9 || marker == 0xDA) break;
    // Big-endian, and it counts its own two bytes: 00 10 is 16, so the segment takes 18 bytes.
    const size_t len = (size_t(b[i + 2]) << 8) | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) break;
    out.push_back({marker, i, 2 + len});
    i += 2 + len;
  }
  return out;
}

bool is_exif_segment(std::span<const uint8_t> b, const JpegSegment& s) {
  if (s.marker != 0xE1 || s.size < 10) return false;
  return s.size >= 2 + 6 && std::memcmp(b.data() + s.offset + 4, "Exif\0\0", 6) == 0;
}

std::span<const uint8_t> jpeg_exif_block(std::span<const uint8_t> b) {
  if (!is_jpeg(b)) return {};
  for (const JpegSegment& s : jpeg_header_segments(b))
    if (is_exif_segment(b, s)) return b.subspan(s.offset + 10, s.size - 10);
  return {};
}

}  // namespace orvelo
