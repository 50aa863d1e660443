#include "core/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "orvelo/file_read.h"

namespace fs = std::filesystem;

namespace orvelo {
Expected<bool> replace_file_contents(const fs::path& path, std::span<const std::span<const uint8_t>> parts,
                                     const TempFileNames& names) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string what = names.what.empty() ? std::string() : std::string(names.what) + " ";
  const auto step = [&](std::string_view label, int e) {
    return names.what.empty() ? os_error_text(e) : std::string(label) + what + "temporary file: " + os_error_text(e);
  };
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < names.attempts && fd < 0; ++attempt) {
    fs::path candidate =
        dir / (std::string(names.prefix) + std::to_string(::getpid()) + "-" + std::to_string(names.counter->fetch_add(1)) + ".tmp");
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, names.mode);
    if (fd >= 0) temp = std::move(candidate);
    else if (errno != EEXIST) return fail(step("create ", errno));
  }
  if (fd < 0) return fail("could not create a unique " + what + "temporary file");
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
  std::string error;
  if (err != 0) error = step("write ", err);
  else if (::rename(temp.c_str(), path.c_str()) != 0)
    error = names.what.empty() ? os_error_text(errno) : "atomic " + what + "replace " + path.string() + ": " + os_error_text(errno);
  if (!error.empty()) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT && !names.log_target.empty())
      log::warn(names.log_target, "remove {}temporary file {}: {}", what, temp.string(), os_error_text(errno));
    return fail(error);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace orvelo
