#pragma once
// The bounded walk over a JPEG file's header segments (up to the first scan).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvelo {

struct JpegSegment {
  uint8_t marker = 0;
  size_t offset = 0;  // of the FF byte
  size_t size = 0;    // marker bytes, length field and payload
};

inline bool is_jpeg(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

// The segments from byte 2 on. Each must start with FF and a marker byte; the walk stops at the
// end of image or the start of scan, at a length below 2, at a segment running past the end, or
// when fewer than 4 bytes remain.
std::vector<JpegSegment> jpeg_header_segments(std::span<const uint8_t> jpeg);

// True for an APP1 segment of at least 8 bytes of length whose payload begins "Exif\0\0".
bool is_exif_segment(std::span<const uint8_t> jpeg, const JpegSegment& s);

// The TIFF-structured block of the first EXIF segment, or empty.
std::span<const uint8_t> jpeg_exif_block(std::span<const uint8_t> jpeg);

}  // namespace orvelo
