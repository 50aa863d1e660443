#include "commands/exif.h"

#include "core/answer.h"

namespace orvelo {

// Placeholder readers until the EXIF reader lands: no field is known.
Expected<ExifData> parse_jpeg_exif(std::span<const uint8_t>) { return ExifData{}; }
ExifData parse_raw_exif(std::span<const uint8_t>) { return ExifData{}; }

nlohmann::ordered_json exif_to_json(const ExifData& e) {
  nlohmann::ordered_json j;
  auto put = [&](const char* k, const auto& v) {
    if (v) j[k] = *v;
    else j[k] = nullptr;
  };
  put("camera", e.camera);
  put("lens", e.lens);
  put("iso", e.iso);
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
