#pragma once
// The capture data of one photo, from JPEG EXIF or from a RAW file's metadata.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "orvelo/expected.h"
#include "orvelo/raw.h"

namespace orvelo {

struct ExifData {
  std::optional<std::string> camera;
  std::optional<std::string> lens;
  std::optional<uint32_t> iso;
  std::optional<float> aperture;
  std::optional<std::string> shutter;
  std::optional<float> focal_length;
  std::optional<std::string> taken_at;  // YYYY-MM-DD HH:MM:SS
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
};

// Reads the EXIF of a JPEG file's bytes (whole file or a leading part); every field null when the
// bytes are not a JPEG; "exif parse: ..." when the EXIF data cannot be read.
Expected<ExifData> parse_jpeg_exif(std::span<const uint8_t> bytes);
// Reads a RAW file's metadata; fields the decoder cannot give are null.
ExifData parse_raw_exif(std::span<const uint8_t> bytes);
// The same from a RAW file open for reading, read by offset (never loaded whole).
ExifData parse_raw_exif_file(int fd);
// The record's fields by its flags, its four texts split at the 0 bytes (all null unless UTF-8).
ExifData exif_from_raw_metadata(const engine::RawMetadata& m);

// The JSON object, fields in order, absent values null.
nlohmann::ordered_json exif_to_json(const ExifData& e);

}  // namespace orvelo
