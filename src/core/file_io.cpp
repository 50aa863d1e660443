/*
 * Reads regular files, whole or just their head, from a path or from an open descriptor. The
 * descriptor versions first check the file type and take the size from `fstat`, then read from the
 * descriptor's current offset, since nothing here rewinds it. Failures return false with a
 * sentence in `err`.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // End of file with bytes still owed: the file is shorter than the size taken earlier, for
    // example because it was truncated in between.
    if (r == 0) {
      err = "failed to fill whole buffer";
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The regular file's size, with the descriptor made blocking again; false with `err` otherwise.
bool regular_size(int fd, uint64_t& size, std::string& err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = os_error_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file";
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size = uint64_t(st.st_size);
  return true;
}

}  // namespace

bool regular_file_size(int fd, uint64_t& size, std::string& err) { return regular_size(fd, size, err); }

std::string file_cap_text(uint64_t cap) {
  // GiB is tested first because its multiples are also whole MiB: 2^30 gives "1 GiB", 1536 * 2^20
  // gives "1536 MiB" and 1000 gives "1000-byte".
  std::string amount = cap % (1ull << 30) == 0   ? std::to_string(cap >> 30) + " GiB"
                       : cap % (1ull << 20) == 0 ? std::to_string(cap >> 20) + " MiB"
                                                 : std::to_string(cap) + "-byte";
  return "file exceeds the " + amount + " limit (" + std::to_string(cap) + " bytes)";
}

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

bool read_whole_file(int fd, uint64_t cap, std::vector<uint8_t>& out, std::string& err) {
  uint64_t size = 0;
  if (!regular_size(fd, size, err)) return false;
  // A file of exactly `cap` bytes is accepted.
  if (size > cap) {
    err = file_cap_text(cap);
    return false;
  }
  bool over_cap = false;
  if (read_to_end(fd, size, cap, out, err, &over_cap)) return true;
  // The size check above cannot see later growth, so `over_cap` separates that case from other
  // read failures, whose own `err` text is kept.
  if (over_cap) err = file_cap_text(cap);
  return false;
}

bool read_file_head(int fd, uint64_t limit, std::vector<uint8_t>& out, std::string& err) {
  uint64_t size = 0;
  if (!regular_size(fd, size, err)) return false;
  // With a 1 MiB limit, a 3 MiB file gives 1 MiB and a 10-byte file gives 10 bytes.
  out.assign(size_t(std::min<uint64_t>(size, limit)), 0);
  return read_exact(fd, out.data(), out.size(), err);
}

}  // namespace orvelo
