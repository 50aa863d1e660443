#pragma once
// Camera RAW files through LibRaw, from a caller-owned memory buffer (metadata also from an open file).
#include <cstdint>
#include <span>
#include <vector>

namespace orvelo::engine {

// The largest RAW file the decoders are handed (1 GiB): the largest frame the budget below lets
// through, stored uncompressed as 16-bit RGB (LinearRaw), is 900 MB, and its previews fit beside it.
inline constexpr uint64_t kRawFileMaxBytes = 1'073'741'824;

// Sensor frames (raw width x raw height, before cropping) above this are refused before unpacking.
inline constexpr uint64_t kMaxRawFramePixels = 150'000'000;

// Camera data of a RAW file, read from its header only.
struct RawMetadata {
  enum : uint32_t {
    kWidth = 1u << 0,
    kHeight = 1u << 1,
    kIso = 1u << 2,
    kAperture = 1u << 3,
    kFocalLength = 1u << 4,
    kShutter = 1u << 5,
    kCaptureTime = 1u << 6,
  };
  uint32_t flags = 0;
  uint32_t width = 0;   // raw width, else the visible width
  uint32_t height = 0;  // raw height, else the visible height
  uint32_t iso = 0;
  uint32_t aperture_x100 = 0;
  uint32_t focal_length_x10 = 0;
  // camera, lens, capture time ("%Y-%m-%d %H:%M:%S", local time), shutter; each followed by one 0 byte.
  std::vector<uint8_t> text;
};

// True when both sides are non-zero and the frame holds at most kMaxRawFramePixels.
bool raw_frame_within_budget(uint64_t raw_width, uint64_t raw_height);

// Half-size 8-bit sRGB preview, RGB, in the file's orientation; empty with width = height = 0 on failure.
std::vector<uint8_t> decode_raw_preview(std::span<const uint8_t> raw, uint32_t& width, uint32_t& height);
// Full-size 16-bit sRGB image, RGB samples; empty with width = height = 0 on failure.
std::vector<uint16_t> decode_raw_to_rgb16(std::span<const uint8_t> raw, uint32_t& width, uint32_t& height);
// All zero with an empty text when the buffer is not a RAW file LibRaw can open.
RawMetadata read_raw_metadata(std::span<const uint8_t> raw);
// The same from a file open for reading, read by offset: only the parts LibRaw's identification
// reads (headers, IFDs, maker notes) are read, so memory stays small whatever the file's size.
RawMetadata read_raw_metadata_file(int fd);

}  // namespace orvelo::engine
