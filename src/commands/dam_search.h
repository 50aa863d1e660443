#pragma once
// EXIF search: the photos of a folder whose capture data passes every given filter.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/exif.h"
#include "orvelo/expected.h"

namespace orvelo::dam {

inline constexpr size_t kMaxScannedPhotos = 5000;

struct ExifSearch {
  std::string folder;
  std::optional<bool> recursive;  // absent: true
  std::optional<std::string> camera, lens;
  std::optional<uint32_t> iso_min, iso_max;
  std::optional<float> focal_min, focal_max;
  std::optional<std::string> taken_after, taken_before;
};

// The EXIF readers the search calls; tests substitute their own.
struct ExifReaders {
  std::function<Expected<ExifData>(std::span<const uint8_t>)> jpeg = parse_jpeg_exif;
  std::function<ExifData(std::span<const uint8_t>)> raw = parse_raw_exif;
};

// Seconds since 1970 (UTC, no zone shift) of the first and last second a date text covers.
struct CaptureSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const CaptureSpan&) const = default;
};
// "YYYY-MM-DD" (the whole day) or "YYYY-MM-DD HH:MM:SS", white space around allowed.
std::optional<CaptureSpan> parse_exif_datetime(std::string_view text);
// No bound for an absent or blank text; the invalid-date error for a text that does not parse.
Expected<std::optional<CaptureSpan>> parse_filter_date(const std::optional<std::string>& text);

// The list of hits, newest capture first, photos without a capture time last, ties by path.
Expected<nlohmann::ordered_json> search_exif(const ExifSearch& args, const ExifReaders& readers = {});

}  // namespace orvelo::dam
