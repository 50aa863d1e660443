// The JPEG APP2 chunk scanner on arbitrary bytes, then the description of whatever it assembled;
// the same bytes read from a file by offset must give the same profile.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvelo/icc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> jpeg(data, size);
  const auto profile = orvelo::engine::extract_icc_from_jpeg(jpeg);
  if (profile.size() > size) std::abort();  // pieces are parts of the input
  const int fd = memfd_create("jpeg", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != ssize_t(size)) std::abort();
  if (size > 0 && orvelo::engine::extract_icc_from_jpeg_file(fd, size) != profile) std::abort();
  ::close(fd);
  if (!profile.empty()) {
    const std::string text = orvelo::engine::icc_profile_description(profile);
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 128 || c == 0) std::abort();
  }
  return 0;
}
