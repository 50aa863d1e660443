/*
 * Puts new contents in place by writing a temporary file, syncing it and renaming it over the
 * destination. The overload that takes only a path opens the parent folder and hands its
 * descriptor to the other, which does the work relative to it. Each successful replacement ends
 * with a call to remove_stale_temp_files, where g_swept, guarded by its mutex, limits the sweeps.
 */
#include "core/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <tuple>

#include "core/log.h"
#include "orvelo/file_read.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

constexpr time_t kStaleTempSeconds = 3600;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Folders already swept in this process, per temporary-file prefix.
std::mutex g_swept_mu;
// Device and inode identify the folder, so two paths to the same one count once.
std::set<std::tuple<std::string, dev_t, ino_t>> g_swept;

}  // namespace

bool is_temp_file_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
  // The 4 is the length of ".tmp". With prefix "x-", the name "x-120-7.tmp" leaves "120-7"; a
  // second dash would fail the digit test.
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const size_t dash = rest.find('-');
  return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

size_t remove_stale_temp_files(int folder_fd, std::string_view prefix) {
  struct stat fst;
  if (::fstat(folder_fd, &fst) != 0) return 0;
  {
    std::lock_guard lock(g_swept_mu);
    // The insert both asks and marks, so a second thread returns at once instead of sweeping the
    // same folder alongside the first.
    if (!g_swept.emplace(std::string(prefix), fst.st_dev, fst.st_ino).second) return 0;
  }
  // closedir closes the descriptor it was given, so the caller's cannot be used. Opening "." also
  // gives this listing its own read position.
  const int dup = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return 0;
  }
  const time_t cutoff = ::time(nullptr) - kStaleTempSeconds;
  size_t removed = 0;
  while (const dirent* ent = ::readdir(d)) {
    if (!is_temp_file_name(ent->d_name, prefix)) continue;
    struct stat st;
    // Does not follow links, so a link with a matching name is seen as a link and skipped.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A recent file may belong to a write still under way in another process.
    if (st.st_mtime >= cutoff) continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Expected<bool> replace_file_contents(int folder_fd, const fs::path& path, std::span<const std::span<const uint8_t>> parts,
                                     const TempFileNames& names) {
  // Carries its own trailing space, so messages have no double blank when `what` is empty.
  const std::string what = names.what.empty() ? std::string() : std::string(names.what) + " ";
  // Takes the error number as an argument, fixed before any text is built that could change errno.
  const auto step = [&](std::string_view label, int e) {
    return names.what.empty() ? os_error_text(e) : std::string(label) + what + "temporary file: " + os_error_text(e);
  };
  const fs::path name = path.filename();
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < names.attempts && fd < 0; ++attempt) {
    std::string candidate =
        std::string(names.prefix) + std::to_string(::getpid()) + "-" + std::to_string(names.counter->fetch_add(1)) + ".tmp";
    // O_EXCL refuses an existing name, and only that failure leads to another attempt with the
    // next counter value.
    fd = ::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, names.mode);
    if (fd >= 0) temp = std::move(candidate);
    else if (errno != EEXIST) return fail(step("create ", errno));
  }
  if (fd < 0)
    return fail(names.unique_error.empty() ? "could not create a unique " + what + "temporary file" : std::string(names.unique_error));
  int err = 0;
  for (const auto& part : parts) {
    size_t off = 0;
    // write may take only part of the data. An interrupted call changes neither `off` nor `err`,
    // so it is simply repeated.
    while (off < part.size() && err == 0) {
      ssize_t w = ::write(fd, part.data() + off, part.size() - off);
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) off += size_t(w);
    }
  }
  // Must come before the rename, or a crash could leave the destination name on a file whose data
  // never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close can report a late write error; an earlier error is kept in preference.
  if (::close(fd) != 0 && err == 0) err = errno;
  std::string error;
  if (err != 0) error = step("write ", err);
  else if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0)
    error = !names.replace_error.empty() ? std::string(names.replace_error) + path.string() + ": " + os_error_text(errno)
            : names.what.empty()         ? os_error_text(errno)
                                         : "atomic " + what + "replace " + path.string() + ": " + os_error_text(errno);
  if (!error.empty()) {
    // The destination still has its old contents here, so only the temporary file needs clearing
    // up. ENOENT means it is already gone.
    if (::unlinkat(folder_fd, temp.c_str(), 0) != 0 && errno != ENOENT && !names.log_target.empty())
      log::warn(names.log_target, "remove {}temporary file {}: {}", what, (path.parent_path() / temp).string(), os_error_text(errno));
    return fail(error);
  }
  ::fsync(folder_fd);
  remove_stale_temp_files(folder_fd, names.prefix);
  return true;
}

Expected<bool> replace_file_contents(const fs::path& path, std::span<const std::span<const uint8_t>> parts,
                                     const TempFileNames& names) {
  // A bare file name has no parent part and means the current folder.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int e = errno;
    return fail(names.what.empty() ? os_error_text(e) : "create " + std::string(names.what) + " temporary file: " + os_error_text(e));
  }
  auto r = replace_file_contents(dfd, path, parts, names);
  ::close(dfd);
  return r;
}

}  // namespace orvelo
