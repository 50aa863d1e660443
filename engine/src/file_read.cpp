/*
 * Opens regular files only and reads them whole, with system errors described in err. Both the
 * stream and the read-all entry go through open_regular_file, which checks the type on the open
 * descriptor, so the file checked is the file read. The size from that fstat is read_to_end's
 * starting buffer size, which the file may outgrow or undershoot.
 */
#include "orvelo/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvelo {
std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

std::string shown_path(const std::string& path) {
  if (path.rfind("/proc/self/fd/", 0) != 0) return path;
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts long targets silently, so a result that fills the buffer is dropped for the
  // original path.
  return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : path;
}

int open_regular_file(const char* path, std::string& err, bool* not_regular, uint64_t* size) {
  if (not_regular) *not_regular = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer before the type check can
  // reject it.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    err = os_error_text(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = os_error_text(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    if (not_regular) *not_regular = true;
    err = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file";
    ::close(fd);
    return -1;
  }
  if (size) *size = uint64_t(st.st_size);
  // Regular files never block; clear the flag so later reads behave as ordinary reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::FILE* open_regular_stream(const char* path, std::string& err) {
  const int fd = open_regular_file(path, err);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    err = os_error_text(errno);
    ::close(fd);
  }
  return f;
}

bool read_to_end(int fd, uint64_t expected, uint64_t cap, std::vector<uint8_t>& out, std::string& err,
                 bool* over_cap) {
  if (over_cap) *over_cap = false;
  out.clear();
  out.resize(size_t(expected));
  size_t got = 0;
  for (;;) {
    // Once the expected size is read, probe with a small buffer so a file of the right size
    // is never reallocated; a file that grew meanwhile is appended.
    uint8_t probe[4096];
    // With 10 bytes expected and 12 present, 10 land in out directly and the last 2 arrive through
    // the probe.
    const bool full = got == out.size();
    uint8_t* dst = full ? probe : out.data() + got;
    const size_t room = full ? sizeof probe : out.size() - got;
    ssize_t r = ::read(fd, dst, room);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = os_error_text(errno);
      return false;
    }
    if (r == 0) break;
    if (full) {
      // Only bytes past the expected size meet the cap; this failure leaves err untouched and is
      // told apart by over_cap.
      if (got + size_t(r) > cap) {
        out = {};
        if (over_cap) *over_cap = true;
        return false;
      }
      out.insert(out.end(), probe, probe + r);
    }
    got += size_t(r);
  }
  // Cuts the zero-filled tail left when the file ended early.
  out.resize(got);
  return true;
}

bool read_regular_file(const char* path, std::vector<uint8_t>& out, std::string& err) {
  uint64_t size = 0;
  const int fd = open_regular_file(path, err, nullptr, &size);
  if (fd < 0) return false;
  const bool ok = read_to_end(fd, size, UINT64_MAX, out, err);
  ::close(fd);
  return ok;
}

}  // namespace orvelo
