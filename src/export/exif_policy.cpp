#include "export/exif_policy.h"

#include <string>

#include <exiv2/exiv2.hpp>

#include "core/exiv2_setup.h"
#include "export/jpeg_segments.h"

namespace orvelo {
namespace {

constexpr uint16_t kOrientation = 0x0112;
constexpr size_t kMaxExifBlock = 65528;  // the APP1 length field (block + 8) must stay below 65536

enum class Context { Tiff, Exif, Gps, Interop, Other };

Context context_of(const Exiv2::Exifdatum& d) {
  const std::string g = d.groupName();
  if (g == "Image") return Context::Tiff;
  if (g == "Photo") return Context::Exif;
  if (g == "GPSInfo") return Context::Gps;
  if (g == "Iop") return Context::Interop;
  return Context::Other;
}

struct KeptTag {
  uint16_t tag;
  Context ctx;
};
// Make, Model, LensModel, PhotographicSensitivity, FNumber, ExposureTime, FocalLength,
// DateTimeOriginal, DateTime.
constexpr KeptTag kShootingTags[] = {{0x010F, Context::Tiff}, {0x0110, Context::Tiff}, {0xA434, Context::Exif},
                                     {0x8827, Context::Exif}, {0x829D, Context::Exif}, {0x829A, Context::Exif},
                                     {0x920A, Context::Exif}, {0x9003, Context::Exif}, {0x0132, Context::Tiff}};

// Pointers to sub-directories the writer rebuilds from the fields it is given.
bool is_directory_pointer(const Exiv2::Exifdatum& d) {
  const Context c = context_of(d);
  return (c == Context::Tiff && (d.tag() == 0x8769 || d.tag() == 0x8825)) || (c == Context::Exif && d.tag() == 0xA005);
}

void append_app1(std::vector<uint8_t>& out, const uint8_t* block, size_t n) {
  const size_t len = n + 8;
  out.insert(out.end(), {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len & 0xFF), 'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), block, block + n);
}

// Sets IFD0's Orientation inside a TIFF block to 1 when it says the pixels need turning or flipping.
void upright_orientation_in_place(uint8_t* t, size_t size) {
  if (size < 8) return;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return;
  auto u16 = [&](size_t o) -> uint32_t { return le ? t[o] | (t[o + 1] << 8) : (t[o] << 8) | t[o + 1]; };
  auto u32 = [&](size_t o) -> uint32_t { return le ? u16(o) | (u16(o + 2) << 16) : (u16(o) << 16) | u16(o + 2); };
  const size_t ifd = u32(4);
  if (ifd + 2 > size) return;
  const size_t n = u16(ifd);
  for (size_t e = 0; e < n; ++e) {
    const size_t o = ifd + 2 + e * 12;
    if (o + 12 > size) return;
    if (u16(o) != kOrientation || u16(o + 2) != 3 || u32(o + 4) != 1) continue;
    if (u16(o + 8) != 1) {
      t[o + 8] = le ? 1 : 0;
      t[o + 9] = le ? 0 : 1;
    }
    return;
  }
}

// preserve_all with a JPEG source: every EXIF segment copied whole, the orientation made upright
// (the decoded pixels already are).
std::vector<uint8_t> copy_jpeg_exif_segments(std::span<const uint8_t> src) {
  std::vector<uint8_t> out;
  for (const JpegSegment& s : jpeg_header_segments(src)) {
    if (!is_exif_segment(src, s)) continue;
    const size_t start = out.size();
    out.insert(out.end(), src.begin() + long(s.offset), src.begin() + long(s.offset + s.size));
    upright_orientation_in_place(out.data() + start + 10, s.size - 10);
  }
  return out;
}

std::vector<uint8_t> rewrite_exif(std::span<const uint8_t> src, MetadataPolicy policy) {
  prepare_exiv2();
  try {
    auto image = Exiv2::ImageFactory::open(src.data(), long(src.size()));
    if (!image.get()) return {};
    image->readMetadata();
    Exiv2::ExifData& in = image->exifData();
    if (in.empty()) return {};
    Exiv2::ByteOrder order = image->byteOrder();
    if (order == Exiv2::invalidByteOrder) order = Exiv2::littleEndian;

    Exiv2::ExifData out;
    for (const Exiv2::Exifdatum& d : in) {
      const Context c = context_of(d);
      if (policy != MetadataPolicy::PreserveAll) {
        if (c == Context::Gps || c == Context::Interop) continue;
        if (is_directory_pointer(d) && d.tag() != 0x8769) continue;
        if (c == Context::Exif && d.tag() == 0x927C) continue;
        if (Exiv2::ExifTags::isMakerGroup(d.groupName()) || d.groupName() == "MakerNote") continue;
        if (policy == MetadataPolicy::ShootingOnly) {
          bool kept = false;
          for (const KeptTag& k : kShootingTags) kept |= k.tag == d.tag() && k.ctx == c;
          if (!kept && !is_directory_pointer(d)) continue;
        }
      }
      out.add(d);
    }
    // Output pixels are upright: the decoders (and LibRaw, which mirrors too) applied the
    // orientation, so any other value would turn the picture a second time.
    for (Exiv2::Exifdatum& d : out) {
      if (context_of(d) != Context::Tiff || d.tag() != kOrientation) continue;
      if (d.count() == 0 || d.toLong() != 1) d = uint16_t(1);
    }
    bool has_field = false;
    for (const Exiv2::Exifdatum& d : out) has_field |= !is_directory_pointer(d);
    if (!has_field) return {};
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, nullptr, 0, order, out);
    if (blob.empty() || blob.size() >= kMaxExifBlock) return {};
    std::vector<uint8_t> seg;
    append_app1(seg, blob.data(), blob.size());
    return seg;
  } catch (const std::exception&) {
    return {};  // unreadable or unwritable EXIF data is left out
  }
}

}  // namespace

std::vector<uint8_t> exif_segments_for_policy(std::span<const uint8_t> source, MetadataPolicy policy) {
  if (source.empty() || policy == MetadataPolicy::RemoveAll) return {};
  if (policy == MetadataPolicy::PreserveAll && is_jpeg(source)) return copy_jpeg_exif_segments(source);
  return rewrite_exif(source, policy);
}

}  // namespace orvelo
