#include "core/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace orvelo {
namespace {

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

Expected<bool> replace_file_contents(const fs::path& path, std::span<const std::span<const uint8_t>> parts,
                                     const TempFileNames& names) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < names.attempts && fd < 0; ++attempt) {
    fs::path candidate =
        dir / (std::string(names.prefix) + std::to_string(::getpid()) + "-" + std::to_string(names.counter->fetch_add(1)) + ".tmp");
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) temp = std::move(candidate);
    else if (errno != EEXIST) return fail(os_text(errno));
  }
  if (fd < 0) return fail("could not create a unique temporary file");
  int err = 0;
  for (const auto& part : parts) {
    size_t off = 0;
    while (off < part.size() && err == 0) {
      ssize_t w = ::write(fd, part.data() + off, part.size() - off);
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) off += size_t(w);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(os_text(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace orvelo
