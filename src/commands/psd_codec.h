#pragma once
// Our PSD reader and writer. The reader takes version 1 (PSD) and 2 (PSB) files of 8, 16 or 32
// (float) bits per channel in RGB, grayscale, CMYK or indexed mode, and 1-bit bitmap mode, with
// layer channels stored raw, RLE, ZIP or ZIP with prediction, and answers the layer tree with RGBA
// 8-bit pixels (float samples clamped to 0..1, bitmap pixels black or white). The writer produces
// version 1, 8-bit RGB files with RLE channels, Unicode names, groups and a flattened composite.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_budget.h"
#include "orvelo/expected.h"

namespace orvelo::psd {

// Interleaved RGBA 8-bit pixels, rows top to bottom.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Leaves new elements uninitialised: the decoders write every byte they hand out.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using PixelBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// A layer's decoded pixels: interleaved RGBA 8-bit, rows top to bottom.
struct LayerImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelBytes rgba;
};

// One layer as read: every field optional, as in the file.
struct Layer {
  std::optional<std::string> name;
  std::optional<double> top, left, bottom, right;
  std::optional<double> opacity;  // 0..1
  std::optional<bool> hidden;
  std::optional<std::vector<Layer>> children;  // present for groups
  std::optional<LayerImage> image;             // absent for groups and empty layers
};

struct Document {
  double width = 0;
  double height = 0;
  std::optional<std::vector<Layer>> layers;  // in file order (bottom first)
  MemoryLease memory;                        // the layers' pixels, in the process-wide budget
};

struct ReadLimits {
  // Decoded pixel memory of one document's layers (RGBA plus the channel being decoded); all
  // documents and images together are also held to the process-wide budget.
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
