#pragma once
// Our PSD reader and writer. The reader takes version 1 (PSD) and 2 (PSB) files of 8 or 16 bits
// per channel in RGB, grayscale, CMYK or indexed mode, with layer channels stored raw, RLE, ZIP or
// ZIP with prediction, and answers the layer tree with RGBA 8-bit pixels. The writer produces
// version 1, 8-bit RGB files with RLE channels, Unicode names, groups and a flattened composite.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo::psd {

// Interleaved RGBA 8-bit pixels, rows top to bottom.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// One layer as read: every field optional, as in the file.
struct Layer {
  std::optional<std::string> name;
  std::optional<double> top, left, bottom, right;
  std::optional<double> opacity;  // 0..1
  std::optional<bool> hidden;
  std::optional<std::vector<Layer>> children;  // present for groups
  std::optional<RgbaImage> image;              // absent for groups and empty layers
};

struct Document {
  double width = 0;
  double height = 0;
  std::optional<std::vector<Layer>> layers;  // in file order (bottom first)
};

struct ReadLimits {
  // Decoded pixel memory of all layers together (RGBA plus the channel being decoded).
  uint64_t max_decoded_bytes = uint64_t(4) << 30;
};

// Parses a whole file; errors are short sentences about what is wrong in the bytes.
Expected<Document> read_psd(std::span<const uint8_t> file, const ReadLimits& limits = {});

enum class Blend { Normal, Multiply, Screen };

// One layer to write. A group has a non-empty `children` list and no pixels.
struct WriteLayer {
  std::optional<std::string> name;
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  double opacity = 1;
  Blend blend = Blend::Normal;
  bool hidden = false;
  std::vector<WriteLayer> children;
  bool is_group = false;
  std::optional<RgbaImage> image;  // bounds-sized when present; absent means transparent
};

struct WriteDocument {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<WriteLayer> layers;  // bottom first
};

// The largest document side and layer side a version 1 file may hold.
inline constexpr uint32_t kMaxPsdSide = 30000;

// The encoded file as consecutive pieces (so large channel data is never copied into one buffer).
struct Encoded {
  std::vector<std::vector<uint8_t>> parts;
  uint64_t size() const;
  std::vector<uint8_t> joined() &&;
};

// Encodes the document; layer pixels are released as they are written. The caller has checked
// sizes against kMaxPsdSide and each image against its bounds.
Expected<Encoded> write_psd(WriteDocument doc);

}  // namespace orvelo::psd
