// The JPEG EXIF path on arbitrary bytes: segment scan, the EXIF reader, the field rules, and the
// answer's JSON, which must always be writable (valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <span>

#include "commands/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto exif = orvelo::parse_jpeg_exif(std::span<const uint8_t>(data, size));
  if (exif) (void)orvelo::exif_to_json(*exif).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  return 0;
}
