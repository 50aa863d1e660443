/*
 * Walks the photos of a folder, reads the EXIF data and sidecar of each, and returns as JSON those
 * that pass the given filters. The folder and all filter values are checked before the walk, so a
 * bad request fails before a photo is opened. One callback then reads, filters and records a
 * photo, and the hits are sorted once the walk has ended. A photo whose EXIF data cannot be read
 * goes on as one with no capture data.
 */
#include "commands/dam_search.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "commands/dam_listing.h"
#include "commands/dam_sidecar.h"
#include "commands/dam_text.h"
#include "commands/dam_thumbnail.h"
#include "scope/path_guard.h"
#include "core/answer.h"

namespace fs = std::filesystem;

namespace orvelo::dam {
namespace {

// Years are counted from March, so the leap day falls last. For 1970-01-01: y becomes 1969, era 4,
// yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 gives 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m must be 1 to 12, since it indexes the table; the caller tests the month first in the same
  // condition.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Does no checking: the range must lie inside t and hold digits, which parse_exif_datetime has
// made sure of.
unsigned number(std::string_view t, size_t from, size_t len) {
  unsigned v = 0;
  for (size_t i = from; i < from + len; ++i) v = v * 10 + unsigned(t[i] - '0');
  return v;
}

// Path and capture time are kept beside the JSON as sort keys, so the sort need not look into it.
struct Hit {
  std::string path;
  std::optional<std::string> taken_at;
  nlohmann::ordered_json json;
};

template <class T>
nlohmann::ordered_json or_null(std::optional<T> v) {
  return v ? nlohmann::ordered_json(std::move(*v)) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json f32_or_null(const std::optional<float>& v) {
  return v ? nlohmann::ordered_json(f32_json(*v)) : nlohmann::ordered_json(nullptr);
}

// Reader texts are carried as UTF-8 (invalid bytes replaced), which the filters see too.
void make_texts_utf8(ExifData& e) {
  for (auto* t : {&e.camera, &e.lens, &e.shutter, &e.taken_at})
    if (*t && !is_valid_utf8(**t)) **t = lossy_utf8(**t);
}

// The needle must already be lower-cased. A missing value does not match.
bool contains_folded(const std::optional<std::string>& value, const std::string& needle) {
  return value && lower_unicode(*value).find(needle) != std::string::npos;
}

}  // namespace

std::optional<CaptureSpan> parse_exif_datetime(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  // The length picks the form: 10 bytes for a date, 19 with a time. Fractions or a zone suffix
  // make the text fail here.
  if (t.size() != 10 && t.size() != 19) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (i == 4 || i == 7) {
      // Dates need dashes: 2024:05:01 fails at index 4.
      if (c != '-') return std::nullopt;
    } else if (i == 10 || i == 13 || i == 16) {
      if (c != (i == 10 ? ' ' : ':')) return std::nullopt;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  const unsigned year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  unsigned hour = 0, minute = 0, second = 0;
  if (t.size() == 19) {
    hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
    if (hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;
  }
  CaptureSpan s;
  s.start = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // A bare date covers its whole day, so a taken_before of 2024-05-01 still admits a photo taken
  // that evening.
  s.end = t.size() == 10 ? s.start + 86399 : s.start;
  return s;
}

Expected<std::optional<CaptureSpan>> parse_filter_date(const std::optional<std::string>& text) {
  if (!text || trim_unicode(*text).empty()) return std::optional<CaptureSpan>();
  auto s = parse_exif_datetime(*text);
  if (!s) return fail("invalid date: expected YYYY-MM-DD or YYYY-MM-DD HH:MM:SS with a valid calendar date");
  return std::optional<CaptureSpan>(*s);
}

Expected<nlohmann::ordered_json> search_exif(const ExifSearch& a, const ExifReaders& readers) {
  auto root = checked_folder(a.folder);
  if (!root) return fail(root.error());
  // A blank camera or lens text becomes the empty string, which below means no filter.
  const std::string camera = a.camera ? lower_unicode(trim_unicode(*a.camera)) : std::string();
  const std::string lens = a.lens ? lower_unicode(trim_unicode(*a.lens)) : std::string();
  auto after = parse_filter_date(a.taken_after);
  if (!after) return fail(after.error());
  auto before = parse_filter_date(a.taken_before);
  if (!before) return fail(before.error());
  // Compares the end of one bound with the start of the other, so the same day may be given for
  // both.
  if (*after && *before && (*before)->end < (*after)->start) return fail("taken_after must not exceed taken_before");
  if (a.iso_min && a.iso_max && *a.iso_max < *a.iso_min) return fail("iso_min must not exceed iso_max");
  auto bad_focal = [](const std::optional<float>& f) { return f && (!std::isfinite(*f) || *f < 0); };
  if (bad_focal(a.focal_min) || bad_focal(a.focal_max) || (a.focal_min && a.focal_max && *a.focal_min > *a.focal_max))
    return fail("invalid focal length range");

  const bool iso_filter = a.iso_min || a.iso_max;
  const bool focal_filter = a.focal_min || a.focal_max;
  const bool date_filter = *after || *before;

  std::vector<Hit> hits;
  size_t scanned = 0;
  // A returned text ends the walk; nullopt goes on to the next photo, whether this one was kept or
  // not.
  auto stop = walk_folder_photos(*root, a.recursive.value_or(true), [&](const WalkedPhoto& walked) -> std::optional<std::string> {
    const fs::path& photo = walked.path;
    // Tested before counting: 5000 photos are accepted and the next one ends the search. Photos
    // that the filters reject count too.
    if (scanned >= kMaxScannedPhotos) return "EXIF scan exceeds the 5000 image limit; choose a narrower folder";
    SidecarMeta sidecar = read_sidecar_or_default(walked.folder, walked.name);
    std::optional<ExifData> exif;
    const std::string ext = lower_extension(photo);
    const bool jpeg = ext == "jpg" || ext == "jpeg";
    if (jpeg || is_raw_path(photo)) {
      // Opened inside the walk's checked folder, never through a link.
      const int fd = ::openat(walked.folder.fd(), walked.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
      if (ScopedFile file(fd, photo); fd >= 0) {
        // A JPEG's EXIF data precedes its image data: read only up to the end of it.
        auto bytes = read_file_bounded(file.fd(), kImageReadMaxBytes, jpeg ? PrefixRule(jpeg_exif_prefix) : nullptr);
        try {
          if (bytes && jpeg) {
            if (auto parsed = readers.jpeg(*bytes)) exif = std::move(*parsed);
          } else if (bytes) {
            exif = readers.raw(*bytes);
          }
        } catch (const std::exception&) {
          exif.reset();  // a reader that fails in any way leaves the photo without EXIF data
        }
      }
    }
    ++scanned;
    if (exif) make_texts_utf8(*exif);
    else exif.emplace();
    ExifData& e = *exif;

    if (!camera.empty() && !contains_folded(e.camera, camera)) return std::nullopt;
    if (!lens.empty() && !contains_folded(e.lens, lens)) return std::nullopt;
    // Bounds are inclusive, and a photo without an ISO value fails once either bound is set.
    if (iso_filter && (!e.iso || (a.iso_min && *e.iso < *a.iso_min) || (a.iso_max && *e.iso > *a.iso_max))) return std::nullopt;
    if (focal_filter) {
      if (!e.focal_length) return std::nullopt;
      const float f = *e.focal_length;
      // Written as a negated comparison so that a NaN focal length is rejected.
      if (a.focal_min && !(f >= *a.focal_min)) return std::nullopt;
      if (a.focal_max && !(f <= *a.focal_max)) return std::nullopt;
    }
    if (date_filter) {
      // A capture time that does not parse rejects the photo here, though without a date filter it
      // is kept and sorted by its text.
      auto taken = e.taken_at ? parse_exif_datetime(*e.taken_at) : std::nullopt;
      if (!taken) return std::nullopt;
      if (*after && taken->start < (*after)->start) return std::nullopt;
      if (*before && taken->start > (*before)->end) return std::nullopt;
    }

    Hit h;
    h.path = path_text(photo);
    // Moved out of e first; the JSON below copies it from h, because the sort still needs it.
    h.taken_at = std::move(e.taken_at);
    auto& j = h.json;
    j["path"] = h.path;
    j["fileName"] = path_text(photo.filename());
    j["camera"] = or_null(std::move(e.camera));
    j["lens"] = or_null(std::move(e.lens));
    j["iso"] = or_null(e.iso);
    j["aperture"] = f32_or_null(e.aperture);
    j["shutter"] = or_null(std::move(e.shutter));
    j["focalLength"] = f32_or_null(e.focal_length);
    j["takenAt"] = or_null(h.taken_at);
    j["width"] = or_null(e.width);
    j["height"] = or_null(e.height);
    j["sidecar"] = sidecar_json(sidecar);
    hits.push_back(std::move(h));
    return std::nullopt;
  });
  if (stop) return fail(*stop);

  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    if (x.taken_at.has_value() != y.taken_at.has_value()) return x.taken_at.has_value();
    // Compared as text, which matches time order for the fixed-width forms. A bare date sorts
    // after the timed photos of its day.
    if (x.taken_at && *x.taken_at != *y.taken_at) return *x.taken_at > *y.taken_at;
    return x.path < y.path;
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& h : hits) out.push_back(std::move(h.json));
  return out;
}

}  // namespace orvelo::dam
