/*
 * Answers the preview JPEG embedded in a photo as Base64, without decoding the photo itself.
 * read_thumbnail opens the path through the scope check, reads with jpeg_exif_prefix as the stop
 * rule, scans the bytes again to place the TIFF block, has embedded_thumbnail cut out the preview
 * and encodes it. Other file types and JPEGs without a usable preview give a pair of nulls; only a
 * failed open, file check or read is an error.
 */
#include "commands/dam_thumbnail.h"

#include <sys/stat.h>

#include <cstring>

#include <exiv2/exiv2.hpp>

#include "commands/dam_listing.h"
#include "commands/dam_sidecar.h"
#include "scope/path_guard.h"
#include "core/exiv2_setup.h"

namespace orvelo::dam {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Takes the first component of a datum, but only from the unsigned integer types, so that signed
// or rational data can't pass as an offset or length.
std::optional<uint64_t> first_unsigned(const Exiv2::Exifdatum& d) {
  switch (d.typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::tiffIfd: break;
    default: return std::nullopt;
  }
  if (d.count() < 1) return std::nullopt;
  const long v = d.toLong(0);
  // toLong answers a signed number; a negative one must go before the cast would turn it into a
  // huge offset.
  if (v < 0) return std::nullopt;
  return uint64_t(v);
}

}  // namespace

// The walk of the EXIF reader (parse_jpeg_exif), step for step: stray bytes up to the next FF
// are passed over, markers without a length are skipped, and the walk ends at the image data, at
// a length below 2, or where the bytes run out. Following it exactly is what lets a leading part
// of a file answer as the whole file does.
JpegExifScan scan_jpeg_exif(std::span<const uint8_t> b) {
  using R = JpegExifScan::Result;
  JpegExifScan s;
  const size_t n = b.size();
  if (n < 2) return s;
  if (b[0] != 0xFF || b[1] != 0xD8) {
    s.result = R::Absent;
    s.end = 2;
    return s;
  }
  static constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
  size_t pos = 2;
  for (;;) {
    while (pos < n && b[pos] != 0xFF) ++pos;
    while (pos < n && b[pos] == 0xFF) ++pos;
    // Running out of bytes leaves NeedMore. No position is kept between calls, so the next call
    // with more bytes walks from the start again.
    if (pos >= n) return s;
    const uint8_t marker = b[pos];
    const size_t next = pos + 1;
    if (marker == 0xD9 || marker == 0xDA) {  // end of image, start of scan
      s.result = R::Absent;
      s.end = next;
      return s;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos = next;
      continue;
    }
    if (next + 2 > n) return s;
    const size_t len = be16(&b[next]);
    if (len < 2) {
      s.result = R::Absent;
      s.end = next + 2;
      return s;
    }
    // The length counts its own two bytes but not the marker. With next = 4 and len = 16 the
    // segment ends at 20, the TIFF block starts at 4 + 2 + 6 = 12 and holds 8 bytes.
    const size_t seg_end = next + len;
    if (seg_end > n) return s;
    if (marker == 0xE1 && len - 2 >= sizeof kExifId && std::memcmp(&b[next + 2], kExifId, sizeof kExifId) == 0) {
      s.result = R::Found;
      s.tiff_offset = next + 2 + sizeof kExifId;
      s.tiff_size = seg_end - s.tiff_offset;
      s.end = seg_end;
      return s;
    }
    pos = seg_end;
  }
}

std::optional<size_t> jpeg_exif_prefix(std::span<const uint8_t> head) {
  const JpegExifScan s = scan_jpeg_exif(head);
  if (s.result == JpegExifScan::Result::Found || s.result == JpegExifScan::Result::Absent) return s.end;
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> embedded_thumbnail(std::span<const uint8_t> tiff) {
  prepare_exiv2();
  Exiv2::ExifData exif;
  try {
    Exiv2::ExifParser::decode(exif, tiff.data(), uint32_t(tiff.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto off_it = exif.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormat"));
  auto len_it = exif.findKey(Exiv2::ExifKey("Exif.Thumbnail.JPEGInterchangeFormatLength"));
  if (off_it == exif.end() || len_it == exif.end()) return std::nullopt;
  const auto offset = first_unsigned(*off_it), length = first_unsigned(*len_it);
  // A length of at least 2 is what lets the start bytes be tested below without passing the end of
  // the data.
  if (!offset || !length || *length <= 1) return std::nullopt;
  // The offset is tested first so that the subtraction can't wrap. With 100 bytes and offset 90, a
  // length of 20 is refused because only 10 remain.
  if (*offset > tiff.size() || *length > tiff.size() - *offset) return std::nullopt;
  if (tiff[*offset] != 0xFF || tiff[*offset + 1] != 0xD8) return std::nullopt;
  // The answer is a view into `tiff`, so the caller's buffer must outlive it.
  return tiff.subspan(size_t(*offset), size_t(*length));
}

std::string base64_encode(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i) {
    // One or two bytes are left over; the missing ones count as zero and '=' fills the group to
    // four characters. The single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
    const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Expected<ThumbnailAnswer> read_thumbnail(std::string_view path) {
  auto file = open_read_scope(path);
  if (!file) return fail(file.error());
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that is read below.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file: " + std::string(path));
  const std::string ext = lower_extension(file->path());
  if (ext != "jpg" && ext != "jpeg") return ThumbnailAnswer{};
  // The thumbnail lies inside the EXIF segment, so the file is read only up to its end.
  auto bytes = read_file_bounded(file->fd(), kImageReadMaxBytes, jpeg_exif_prefix);
  if (!bytes) return fail(bytes.error());
  const JpegExifScan scan = scan_jpeg_exif(*bytes);
  if (scan.result != JpegExifScan::Result::Found) return ThumbnailAnswer{};
  auto thumb = embedded_thumbnail(std::span<const uint8_t>(*bytes).subspan(scan.tiff_offset, scan.tiff_size));
  if (!thumb) return ThumbnailAnswer{};
  return ThumbnailAnswer{base64_encode(*thumb), std::string("image/jpeg")};
}

}  // namespace orvelo::dam
