#include "core/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvelo/file_read.h"

namespace orvelo {
namespace {

bool read_exact(int fd, uint8_t* p, size_t n, std::string& err) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = os_error_text(errno);
      return false;
    }
    if (r == 0) {
      err = "failed to fill whole buffer";
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

bool read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string& err) {
  return read_regular_file(path.c_str(), out, err);
}

bool read_file_head(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& out, std::string& err) {
  uint64_t size = 0;
  const int fd = open_regular_file(path.c_str(), err, nullptr, &size);
  if (fd < 0) return false;
  const uint64_t n = std::min<uint64_t>(size, limit);
  out.assign(size_t(n), 0);
  bool ok = read_exact(fd, out.data(), out.size(), err);
  ::close(fd);
  return ok;
}

}  // namespace orvelo
