#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvelo {
namespace {

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

bool read_exact(int fd, uint8_t* p, size_t n, std::string& err) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = os_text(errno);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = os_text(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = os_text(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = os_text(EISDIR);
    ::close(fd);
    return false;
  }
  out.clear();
  out.resize(size_t(st.st_size));
  size_t got = 0;
  for (;;) {
    // Once the expected size is read, probe with a small buffer so a file of the right size
    // is never reallocated; a file that grew meanwhile is appended.
    uint8_t probe[4096];
    const bool full = got == out.size();
    uint8_t* dst = full ? probe : out.data() + got;
    const size_t room = full ? sizeof probe : out.size() - got;
    ssize_t r = ::read(fd, dst, room);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = os_text(errno);
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    if (full) out.insert(out.end(), probe, probe + r);
    got += size_t(r);
  }
  out.resize(got);
  ::close(fd);
  return true;
}

bool read_file_head(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& out, std::string& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = os_text(errno);
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = os_text(errno);
    return false;
  }
  const uint64_t n = std::min<uint64_t>(uint64_t(st.st_size), limit);
  out.assign(size_t(n), 0);
  bool ok = read_exact(fd, out.data(), out.size(), err);
  ::close(fd);
  return ok;
}

}  // namespace orvelo
