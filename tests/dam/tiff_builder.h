#pragma once
// Small JPEG segments and TIFF-structured EXIF blocks for the thumbnail and search tests.
#include <cstdint>
#include <optional>
#include <vector>

namespace orvelo::dam::testing {

using Bytes = std::vector<uint8_t>;

// FF <marker> <length> <payload>.
inline Bytes segment(uint8_t marker, const Bytes& payload) {
  const size_t len = payload.size() + 2;
  Bytes out = {0xFF, marker, uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An APP1 segment: "Exif\0\0" and the TIFF data.
inline Bytes exif_segment(const Bytes& tiff) {
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  return segment(0xE1, payload);
}

struct ThumbnailSpec {
  bool with_ifd1 = true, with_offset = true, with_length = true;
  uint16_t offset_type = 4, length_type = 4;  // LONG
  std::optional<uint32_t> length;             // default: the thumbnail's size
  uint32_t offset_shift = 0;                  // added to the true offset
};

// IFD0 with a Make entry, IFD1 with Compression and the thumbnail's offset and length entries,
// then the thumbnail bytes.
inline Bytes tiff_with_thumbnail(const Bytes& jpeg, bool big_endian, const ThumbnailSpec& spec = {}) {
  Bytes b;
  auto u16 = [&](uint16_t v) {
    if (big_endian) b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto u32 = [&](uint32_t v) {
    if (big_endian) b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  auto value = [&](uint16_t type, uint32_t v) {  // one value in the 4-byte field, left-justified
    if (type == 3) {
      u16(uint16_t(v));
      u16(0);
    } else if (type == 2) {
      b.insert(b.end(), {'1', '2', '3', 0});
    } else {
      u32(v);
    }
  };
  const Bytes order = big_endian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  b.insert(b.end(), order.begin(), order.end());
  u32(8);
  u16(1);
  u16(0x010F);
  u16(2);
  u32(4);
  b.insert(b.end(), {'C', 'a', 'm', 0});
  const uint32_t ifd1 = 8 + 2 + 12 + 4;
  u32(spec.with_ifd1 ? ifd1 : 0);
  const uint16_t entries = uint16_t(1 + spec.with_offset + spec.with_length);
  const uint32_t data = ifd1 + 2 + 12u * entries + 4;
  u16(entries);
  u16(0x0103);
  u16(3);
  u32(1);
  value(3, 6);
  if (spec.with_offset) {
    u16(0x0201);
    u16(spec.offset_type);
    u32(spec.offset_type == 2 ? 4 : 1);
    value(spec.offset_type, data + spec.offset_shift);
  }
  if (spec.with_length) {
    u16(0x0202);
    u16(spec.length_type);
    u32(spec.length_type == 2 ? 4 : 1);
    value(spec.length_type, spec.length.value_or(uint32_t(jpeg.size())));
  }
  u32(0);
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

}  // namespace orvelo::dam::testing
