// The JPEG APP2 chunk scanner on arbitrary bytes, then the description of whatever it assembled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvelo/icc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> jpeg(data, size);
  const auto profile = orvelo::engine::extract_icc_from_jpeg(jpeg);
  if (profile.size() > size) std::abort();  // pieces are parts of the input
  if (!profile.empty()) {
    const std::string text = orvelo::engine::icc_profile_description(profile);
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 128 || c == 0) std::abort();
  }
  return 0;
}
