/*
 * Builds the ExifData record from a JPEG's Exif segment or from a raw file's metadata, and turns
 * it into JSON. For a JPEG, a bounded marker walk finds the TIFF block, Exiv2 decodes it, one pass
 * picks out the needed datums, and each is rendered as display text, from which the numeric fields
 * are parsed back. For raw files the engine supplies a zero-separated text and numbers marked
 * valid by flags. A value that is missing or doesn't parse leaves its own field empty and the rest
 * of the record intact.
 */
#include "commands/exif.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <unicode/unistr.h>

#include "core/answer.h"
#include "core/exiv2_setup.h"
#include "orvelo/exposure_text.h"
#include "orvelo/raw.h"

namespace orvelo {
namespace {

// ---- the JPEG container: a bounded walk over the marker segments before the image data ----------

constexpr uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

// The TIFF block of the first APP1 "Exif" segment that lies wholly within `d`; empty when none comes
// before the start of scan or the end of the bytes.
std::span<const uint8_t> find_exif_tiff_block(std::span<const uint8_t> d) {
  // The walk starts behind FF D8, which parse_jpeg_exif has checked. scan_jpeg_exif repeats this
  // walk to decide how much of a file to read, so a change to the steps here has to be made there
  // too.
  const size_t len = d.size();
  size_t pos = 2;
  while (pos < len) {
    while (pos < len && d[pos] != 0xFF) ++pos;
    while (pos < len && d[pos] == 0xFF) ++pos;
    if (pos >= len) break;
    const uint8_t m = d[pos];
    const size_t next = pos + 1;
    if (m == 0xD9 || m == 0xDA) break;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos = next;
      continue;
    }
    if (next + 2 > len) break;
    const size_t seg_len = size_t(d[next]) << 8 | d[next + 1];
    // The length includes its own two bytes, so a value below 2 can't be right and would put pos
    // back onto the length itself. A segment that runs past the end is not used in part.
    if (seg_len < 2 || next + seg_len > len) break;
    const size_t end = next + seg_len;
    if (m == 0xE1 && seg_len - 2 >= sizeof kExifHeader && std::memcmp(&d[next + 2], kExifHeader, sizeof kExifHeader) == 0)
      return d.subspan(next + 2 + sizeof kExifHeader, end - (next + 2 + sizeof kExifHeader));
    pos = end;
  }
  return {};
}

// ---- display texts of EXIF values -----------------------------------------------------------------

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // The second byte's range narrows after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates (ED A0 80 would be U+D800) and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Text tags are bytes in no declared encoding: keep well-formed UTF-8, show anything else as U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_len(s, i);
    // Only one byte is passed over, so each bad byte gets its own mark: a text ending in the
    // cut-off sequence E2 82 shows two.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, so
// 28/10 gives "2.8".
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <class Int>
std::string fraction_text(Int num, Int den) {
  // Dividing would give "inf" or "nan", which parse_f32 would accept as numbers. "28/0" is refused
  // there because of the slash.
  if (den == 0) return std::to_string(num) + "/0";
  return shortest(double(num) / double(den));
}

// Rationals of any sign as (numerator, denominator) pairs in 64 bits.
std::vector<std::pair<int64_t, int64_t>> rationals_of(const Exiv2::Value& v) {
  // 64 bits hold both the signed and the unsigned 32-bit kinds, so 4294967295 stays positive. A
  // value that is not rational gives an empty list, which sends display_text on to its other
  // cases.
  std::vector<std::pair<int64_t, int64_t>> out;
  if (auto* u = dynamic_cast<const Exiv2::URationalValue*>(&v)) {
    for (auto& [n, d] : u->value_) out.emplace_back(n, d);
  } else if (auto* s = dynamic_cast<const Exiv2::RationalValue*>(&v)) {
    for (auto& [n, d] : s->value_) out.emplace_back(n, d);
  }
  return out;
}

// Exposure time as seconds, in the shared exposure text; a zero denominator shows as stored.
std::string exposure_text(int64_t num, int64_t den) {
  if (den == 0) return std::to_string(num) + "/0";
  return engine::exposure_text(double(num) / double(den));
}

// "YYYY:MM:DD HH:MM:SS" as stored becomes "YYYY-MM-DD HH:MM:SS"; any other text is shown as is.
std::string date_time_text(std::string_view s) {
  static constexpr std::string_view kShape = "dddd:dd:dd dd:dd:dd";
  if (s.size() != kShape.size()) return std::string(s);
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    // Digits must stand where the shape has 'd' and the exact separator elsewhere. A date left
    // blank, with spaces for digits, fails here and keeps its stored form.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::string(s);
  }
  std::string out(s);
  out[4] = out[7] = '-';
  return out;
}

enum class Shape { Plain, ExposureTime, DateTime };

// The reader's display text of one value: text up to its first 0 byte, numbers in their shortest
// form, several values joined by ", ".
std::string display_text(const Exiv2::Exifdatum& d, Shape shape) {
  const Exiv2::Value& v = d.value();
  if (auto* ascii = dynamic_cast<const Exiv2::AsciiValue*>(&v)) {
    const std::string& raw = ascii->value_;
    // The cut at the 0 byte comes before the date test: a date stored as 19 characters plus a
    // terminator would otherwise be one too long for the shape.
    std::string text = utf8_lossy(std::string_view(raw.data(), strnlen(raw.data(), raw.size())));
    return shape == Shape::DateTime ? date_time_text(text) : text;
  }
  std::string out;
  const auto sep = [&] {
    if (!out.empty()) out += ", ";
  };
  if (auto rs = rationals_of(v); !rs.empty()) {
    for (auto [n, den] : rs) {
      sep();
      out += shape == Shape::ExposureTime ? exposure_text(n, den) : fraction_text(n, den);
    }
    return out;
  }
  switch (d.typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
      for (long i = 0; i < v.count(); ++i) {
        sep();
        out += std::to_string(v.toLong(i));
      }
      return out;
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
      for (long i = 0; i < v.count(); ++i) {
        sep();
        out += shortest(double(v.toFloat(i)));
      }
      return out;
    default:
      // Exiv2's own text for the remaining types may hold bytes that are not UTF-8, which the JSON
      // library refuses to write out; hence the cleaning.
      return utf8_lossy(v.toString());
  }
}

// The datums the record is built from, by key.
enum Source : size_t {
  kMake,
  kModel,
  kImageWidth,
  kImageLength,
  kLensModel,
  kIsoSpeedRatings,  // PhotographicSensitivity
  kIsoSpeed,
  kFNumber,
  kExposureTime,
  kFocalLength,
  kDateTimeOriginal,
  kPixelX,
  kPixelY,
  kSourceCount
};

// The order must match Source, since source_ids() pairs the two by index. An extra entry fails to
// compile, but a forgotten one would leave a null pointer at the end.
constexpr const char* kSourceKeys[kSourceCount] = {
    "Exif.Image.Make",
    "Exif.Image.Model",
    "Exif.Image.ImageWidth",
    "Exif.Image.ImageLength",
    "Exif.Photo.LensModel",
    "Exif.Photo.ISOSpeedRatings",
    "Exif.Photo.ISOSpeed",
    "Exif.Photo.FNumber",
    "Exif.Photo.ExposureTime",
    "Exif.Photo.FocalLength",
    "Exif.Photo.DateTimeOriginal",
    "Exif.Photo.PixelXDimension",
    "Exif.Photo.PixelYDimension",
};

struct SourceId {
  int ifd;
  uint16_t tag;
};

// The keys resolved once to the directory and tag that identify a datum.
const std::array<SourceId, kSourceCount>& source_ids() {
  // Built on the first call and shared by all threads afterwards. That call comes from within
  // parse_jpeg_exif's try block, after prepare_exiv2(); if a key throws, the static stays unset
  // and the next call tries again.
  static const std::array<SourceId, kSourceCount> ids = [] {
    std::array<SourceId, kSourceCount> out{};
    for (size_t i = 0; i < kSourceCount; ++i) {
      const Exiv2::ExifKey key(kSourceKeys[i]);
      out[i] = {key.ifdId(), key.tag()};
    }
    return out;
  }();
  return ids;
}

using Sources = std::array<const Exiv2::Exifdatum*, kSourceCount>;

// One pass over the decoded data; the first datum of a key wins, as in a key lookup.
Sources sources_of(const Exiv2::ExifData& exif) {
  const auto& ids = source_ids();
  // Absent keys stay null. The other entries point into `exif`, which must outlive the result and
  // not be changed meanwhile.
  Sources found{};
  size_t missing = kSourceCount;
  for (const Exiv2::Exifdatum& d : exif) {
    const uint16_t tag = d.tag();
    // The tag number alone doesn't identify a datum, because the main and the thumbnail directory
    // can both hold ImageWidth. The directory is asked for only once a tag matches, and at most
    // once per datum; -1 means not asked yet.
    int ifd = -1;
    for (size_t i = 0; i < kSourceCount; ++i) {
      if (found[i] || ids[i].tag != tag) continue;
      if (ifd < 0) ifd = d.ifdId();
      if (ids[i].ifd != ifd) continue;
      found[i] = &d;
      if (--missing == 0) return found;
    }
  }
  return found;
}

std::optional<std::string> field(const Exiv2::Exifdatum* d, Shape shape = Shape::Plain) {
  if (!d) return std::nullopt;
  return display_text(*d, shape);
}

// A text of blanks counts as missing, so camera_name doesn't join an empty make or model.
std::optional<std::string> trimmed_nonempty(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  std::string t(trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// The whole text must be digits: "400" is read, while "-1", "400, 800" and numbers above
// 4294967295 give nothing.
std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<float> parse_f32(std::string_view s) {
  float v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> u32_field(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return parse_u32(trim(*s));
}

std::string unicode_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

// The make is left out when the model already begins with it, in whatever case: "ACME" and "Acme
// X1" give "Acme X1", while "Acme" and "X1" give "Acme X1" by joining.
std::optional<std::string> camera_name(std::optional<std::string> make, std::optional<std::string> model) {
  if (make && model) {
    if (unicode_lower(*model).starts_with(unicode_lower(*make))) return model;
    return *make + " " + *model;
  }
  return make ? make : model;
}

ExifData fields_of(const Exiv2::ExifData& exif) {
  const Sources src = sources_of(exif);
  // The choice goes by presence alone: the second datum is used only if the first is absent, not
  // if the first fails to parse.
  const auto either = [&](Source first, Source second) { return src[first] ? src[first] : src[second]; };
  ExifData e;
  e.camera = camera_name(trimmed_nonempty(field(src[kMake])), trimmed_nonempty(field(src[kModel])));
  e.lens = trimmed_nonempty(field(src[kLensModel]));
  e.iso = u32_field(field(either(kIsoSpeedRatings, kIsoSpeed)));

  if (auto f = field(src[kFNumber])) {
    std::string_view t = trim(*f);
    while (t.starts_with("f/")) t.remove_prefix(2);
    e.aperture = parse_f32(trim(t));
  }
  e.shutter = field(src[kExposureTime], Shape::ExposureTime);
  if (auto f = field(src[kFocalLength])) {
    std::string_view t = trim(*f);
    // Only the part before the first space is parsed, so "50 mm" gives 50. A list such as "24, 70"
    // leaves "24," and gives nothing, since parse_f32 wants the whole text used.
    const size_t end = std::find_if(t.begin(), t.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); }) - t.begin();
    e.focal_length = parse_f32(t.substr(0, end));
  }
  e.taken_at = field(src[kDateTimeOriginal], Shape::DateTime);
  e.width = u32_field(field(either(kPixelX, kImageWidth)));
  e.height = u32_field(field(either(kPixelY, kImageLength)));
  return e;
}

std::optional<std::string> raw_text_part(const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size() || parts[i].empty()) return std::nullopt;
  return std::string(parts[i]);
}

}  // namespace

Expected<ExifData> parse_jpeg_exif(std::span<const uint8_t> bytes) {
  // Bytes that are not a JPEG give an empty record, whereas a JPEG without an Exif segment is an
  // error below.
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return ExifData{};
  const std::span<const uint8_t> tiff = find_exif_tiff_block(bytes);
  if (tiff.empty()) return fail("exif parse: no Exif segment before the image data");
  prepare_exiv2();
  try {
    Exiv2::ExifData exif;
    // Exiv2 reports a bad TIFF header by its return value and other failures by exceptions, so
    // both have to be handled.
    if (Exiv2::ExifParser::decode(exif, tiff.data(), uint32_t(tiff.size())) == Exiv2::invalidByteOrder)
      return fail("exif parse: the Exif segment has no valid TIFF header");
    return fields_of(exif);
  } catch (const std::exception& e) {
    return fail(std::string("exif parse: ") + e.what());
  }
}

ExifData parse_raw_exif(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return ExifData{};
  return exif_from_raw_metadata(engine::read_raw_metadata(bytes));
}

ExifData parse_raw_exif_file(int fd) { return exif_from_raw_metadata(engine::read_raw_metadata_file(fd)); }

ExifData exif_from_raw_metadata(const engine::RawMetadata& m) {
  ExifData e;
  const std::string_view text(reinterpret_cast<const char*>(m.text.data()), m.text.size());
  // One bad byte drops all four texts, while the flagged numbers below are still taken.
  if (is_valid_utf8(text)) {
    std::vector<std::string_view> parts;
    // Fields go by position, so empty parts must be kept: "A\0\0C" splits into "A", "" and "C",
    // which sets the camera and the date but no lens or shutter.
    for (size_t start = 0;;) {
      const size_t zero = text.find('\0', start);
      parts.push_back(text.substr(start, zero == std::string_view::npos ? std::string_view::npos : zero - start));
      if (zero == std::string_view::npos) break;
      start = zero + 1;
    }
    e.camera = raw_text_part(parts, 0);
    e.lens = raw_text_part(parts, 1);
    e.taken_at = raw_text_part(parts, 2);
    e.shutter = raw_text_part(parts, 3);
  }
  using F = engine::RawMetadata;
  // The flags tell a stored 0 from a value that was not there. Aperture and focal length come as
  // scaled integers: 280 means 2.8 and 505 means 50.5.
  if (m.flags & F::kWidth) e.width = m.width;
  if (m.flags & F::kHeight) e.height = m.height;
  if (m.flags & F::kIso) e.iso = m.iso;
  if (m.flags & F::kAperture) e.aperture = float(m.aperture_x100) / 100.0f;
  if (m.flags & F::kFocalLength) e.focal_length = float(m.focal_length_x10) / 10.0f;
  return e;
}

// Every key is written, with null for a missing value, and ordered_json keeps them in this order.
nlohmann::ordered_json exif_to_json(const ExifData& e) {
  nlohmann::ordered_json j;
  auto put = [&](const char* k, const auto& v) {
    if (v) j[k] = *v;
    else j[k] = nullptr;
  };
  put("camera", e.camera);
  put("lens", e.lens);
  put("iso", e.iso);
  // Floats bypass put because a direct assignment would widen them to double, and 2.8f would print
  // as 2.799999952316284.
  if (e.aperture) j["aperture"] = f32_json(*e.aperture);
  else j["aperture"] = nullptr;
  put("shutter", e.shutter);
  if (e.focal_length) j["focal_length"] = f32_json(*e.focal_length);
  else j["focal_length"] = nullptr;
  put("taken_at", e.taken_at);
  put("width", e.width);
  put("height", e.height);
  return j;
}

}  // namespace orvelo
