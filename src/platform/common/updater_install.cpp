// Installing a verified package: unpack beside the installation with every path confined to the
// staging tree, flush, then swap the new entries in by rename.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "scope/path_guard.h"
#include "platform/updater.h"

namespace orvelo::platform::updater {
namespace {

// Staging folders with this prefix sit inside the installation folder. entry_components refuses it
// as a top-level name in a package, so the swap cannot collide with one.
constexpr const char* kStagingPrefix = ".orvelo-update-";
// Bounds the following of links, so a cycle such as a to b to a ends in a refusal instead of
// endless recursion.
constexpr int kMaxLinkHops = 40;

// Owns one descriptor and closes it at the end of its life. It can be moved but not copied; a
// negative value means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swaps instead of closing: the former descriptor passes to o and is closed when o is destroyed.
  // In open_parent this closes the folder just left at the end of each step.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Empty parts from doubled or trailing slashes vanish: "a//b/" gives a and b.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Joins the first count parts: a, b, c with count 2 gives "a/b". count must not exceed
// parts.size().
std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}
std::string join(const std::vector<std::string>& parts) { return join(parts, parts.size()); }

// An entry's path as components below the tree: relative, without "..", "." dropped.
Expected<std::vector<std::string>> entry_components(std::string_view path) {
  if (path.empty()) return fail("the update package has an entry without a name");
  if (path.front() == '/') return fail("the update package has an absolute path: " + std::string(path));
  std::vector<std::string> parts;
  for (auto& p : split(path)) {
    if (p == ".") continue;
    if (p == "..") return fail("the update package has a path with \"..\": " + std::string(path));
    parts.push_back(std::move(p));
  }
  // Tested once "." is dropped, so a leading "./" does not hide the name. The first component is
  // enough, since the swap moves top-level entries.
  if (!parts.empty() && parts.front().rfind(kStagingPrefix, 0) == 0)
    return fail("the update package has a reserved name: " + std::string(path));
  // An empty result stands for the tree itself, as for "./"; callers must rule it out before using
  // back().
  return parts;
}

// Opens the folder of an entry below `tree_fd`, creating missing folders; a component that is a
// link or a file is refused, so nothing is ever written through a link.
Expected<Fd> open_parent(int tree_fd, const std::vector<std::string>& parts, bool create,
                         std::vector<std::string>* created) {
  // Works on a duplicate, so the loop can close each folder it leaves while tree_fd stays open.
  Fd dir(::fcntl(tree_fd, F_DUPFD_CLOEXEC, 0));
  // Stops before the last component, which names the entry itself: for "a/b/c" the result is the
  // folder "a/b".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A failure is not judged here, since the folder may simply exist; the openat below decides.
    // Folders really made are recorded so that they can be flushed later.
    if (create && ::mkdirat(dir.get(), parts[i].c_str(), 0755) == 0 && created) created->push_back(join(parts, i + 1));
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      // Saved before the strings below are built, which could change errno.
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR)
        return fail("the update package writes through a link or a file: " + join(parts));
      return fail("the update could not be unpacked: " + join(parts, i + 1) + ": " + os_error_text(err));
    }
    dir = std::move(next);
  }
  return dir;
}

// Follows a link's target from the folder `at` (components below the tree), through the links
// already in the tree; false when any step would leave the tree.
bool resolves_inside(int tree_fd, std::vector<std::string>& at, std::string_view target, int& hops) {
  if (!target.empty() && target.front() == '/') return false;
  for (const auto& part : split(target)) {
    if (part == ".") continue;
    if (part == "..") {
      // Going up from the top means leaving the tree. From the folder "lib", the target "../../x"
      // first pops lib, then finds at empty.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    struct stat st{};
    const std::string rel = join(at);
    // A component that cannot be looked up or is no link stays in at as it is, so a link to a
    // missing name passes as long as it stays below the tree.
    if (::fstatat(tree_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
    // hops is shared through the recursion, so the limit holds for the whole chain.
    if (++hops > kMaxLinkHops) return false;
    std::string link(4096, '\0');
    const ssize_t n = ::readlinkat(tree_fd, rel.c_str(), link.data(), link.size());
    // A result that fills the buffer may be cut short, and a shortened target cannot be judged.
    if (n <= 0 || size_t(n) >= link.size()) return false;
    link.resize(size_t(n));
    // A target counts from the folder holding the link, so the link's own name is dropped first.
    // If "lib/cur" points to "v2", at goes from lib/cur to lib to lib/v2, and the remaining parts
    // continue from there.
    at.pop_back();
    if (!resolves_inside(tree_fd, at, link, hops)) return false;
  }
  return true;
}

// Serves folders alone, because of O_DIRECTORY; write_file flushes the files. Flushing a folder
// puts the names in it on disk.
Outcome fsync_path(int at_fd, const std::string& rel) {
  Fd fd(::openat(at_fd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0)
    return fail("the unpacked update could not be flushed: " + rel + ": " + os_error_text(errno));
  return done();
}

Outcome fsync_dir(const std::filesystem::path& dir) { return fsync_path(AT_FDCWD, dir.string()); }

// Copies the current entry's data into a new file. unpacked runs on across the files of the
// package, so the cap holds for their sum. A failure leaves the partial file in the staging tree.
Outcome write_file(archive* a, int parent_fd, const std::string& name, const std::string& path, mode_t mode,
                   uint64_t& unpacked, uint64_t max_unpacked) {
  // Open to the owner alone until the content is complete. O_EXCL makes a second entry of the same
  // name fail instead of overwriting the first.
  Fd out(::openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) {
    if (errno == EEXIST) return fail("the update package lists an entry twice: " + path);
    return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
  }
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written_to = 0;
  while (true) {
    const int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse: a warning still delivers data, anything below it
    // does not.
    if (rc < ARCHIVE_WARN) return fail("the update package is damaged: " + std::string(archive_error_string(a)));
    // Blocks must not go backwards or overlap; this also keeps the subtraction below from turning
    // negative.
    if (offset < written_to) return fail("the update package is damaged: " + path);
    // Sparse holes read back as zeros; they count against the cap like data.
    unpacked += uint64_t(offset - written_to) + size;
    // After 100 bytes, a block of 50 at offset 300 adds (300 - 100) + 50 = 250. The test comes
    // before the write, so a block that breaks the cap is not written.
    if (unpacked > max_unpacked)
      return fail("the update package unpacks to more than " + std::to_string(max_unpacked) + " bytes");
    if (offset > written_to && ::lseek(out.get(), offset, SEEK_SET) < 0)
      return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
    const auto* p = static_cast<const char*>(buf);
    for (size_t off = 0; off < size;) {
      const ssize_t w = ::write(out.get(), p + off, size - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
      }
      off += size_t(w);
    }
    written_to = offset + la_int64_t(size);
  }
  // ftruncate gives the file its full length when it ends in a hole, which lseek alone does not.
  // The mode loses the set-id bits and writing by group and others, while the owner keeps read and
  // write: 04777 becomes 0755 and 0444 becomes 0644.
  if (::ftruncate(out.get(), written_to) != 0 || ::fchmod(out.get(), (mode & 0755) | 0600) != 0 ||
      ::fsync(out.get()) != 0)
    return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
  return done();
}

}  // namespace

// The folder is made inside the installation because the later swap works by rename, which cannot
// cross file systems. mkdtemp fills in the name in place, so tmpl holds the final path afterwards.
Expected<std::filesystem::path> make_staging_dir(const std::filesystem::path& install_dir) {
  std::string tmpl = (install_dir / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return fail("no staging folder could be made in " + install_dir.string() + ": " + os_error_text(errno));
  return std::filesystem::path(tmpl);
}

// Fills "tree" below staging and must succeed before swap_into_installation runs on the same
// folder. The first broken rule ends the work; what was unpacked until then stays in staging.
Outcome unpack_package(const std::filesystem::path& package, const std::filesystem::path& staging,
                       const std::string& program_name, const InstallLimits& limits) {
  const std::filesystem::path tree = staging / "tree";
  // An existing tree is an error, so a staging folder serves for one unpacking.
  if (::mkdir(tree.c_str(), 0700) != 0)
    return fail("the update could not be unpacked: " + tree.string() + ": " + os_error_text(errno));
  Fd tree_fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree_fd.ok()) return fail("the update could not be unpacked: " + os_error_text(errno));

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  // libarchive reads just what is enabled here: tar, plain or compressed with gzip.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("the update package cannot be read: " + std::string(archive_error_string(a.get())));

  struct Link {
    std::vector<std::string> folder;
    std::string target;
    std::string path;
  };
  std::vector<Link> links;
  std::vector<std::string> folders;  // made here, flushed at the end
  uint64_t entries = 0, unpacked = 0;

  while (true) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail("the update package is damaged: " + std::string(archive_error_string(a.get())));
    // Counts entries of every kind, since empty files, folders and links add nothing to the byte
    // cap.
    if (++entries > limits.max_entries)
      return fail("the update package has more than " + std::to_string(limits.max_entries) + " entries");
    const char* raw_path = archive_entry_pathname(e);
    // Copied because the entry's strings belong to libarchive and do not outlast the next header.
    // A null name becomes empty and is refused by entry_components.
    const std::string path = raw_path ? raw_path : "";
    auto parts = entry_components(path);
    if (!parts) return fail(parts.error());
    const mode_t type = archive_entry_filetype(e);
    const mode_t mode = archive_entry_perm(e);
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./"
      return fail("the update package has an entry without a name");
    }
    auto parent = open_parent(tree_fd.get(), *parts, true, &folders);
    if (!parent) return fail(parent.error());
    const std::string& name = parts->back();
    const std::string rel = join(*parts);

    // Tested before the type, because a hard link may be listed with the type of a regular file
    // and would then be written as an empty one.
    if (const char* hard = archive_entry_hardlink(e)) {
      auto src = entry_components(hard);
      if (!src) return fail(src.error());
      if (src->empty()) return fail("the update package has a hard link to nothing: " + path);
      // Creates nothing, so the source must have been unpacked already: a hard link listed ahead
      // of its file is refused.
      auto src_parent = open_parent(tree_fd.get(), *src, false, nullptr);
      if (!src_parent) return fail(src_parent.error());
      struct stat st{};
      // Only files: a second name for a link would resolve from another folder.
      if (::fstatat(src_parent->get(), src->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return fail("the update package has a hard link that is not to a file in it: " + path);
      if (::linkat(src_parent->get(), src->back().c_str(), parent->get(), name.c_str(), 0) != 0) {
        if (errno == EEXIST) return fail("the update package lists an entry twice: " + path);
        return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
      }
      continue;
    }
    switch (type) {
      case AE_IFDIR: {
        if (::mkdirat(parent->get(), name.c_str(), 0755) == 0) {
          folders.push_back(rel);
        } else {
          // The folder may exist because open_parent made it for an earlier entry, or because it
          // is listed again. Both are accepted and the mode below is applied; a file or link of
          // that name is refused.
          struct stat st{};
          if (errno != EEXIST || ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode))
            return fail("the update package lists an entry twice: " + path);
        }
        Fd d(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The mode is set through the open folder, not by name, so no link is followed. The owner
        // keeps full access, which later entries inside need: 0555 becomes 0755.
        if (!d.ok() || ::fchmod(d.get(), (mode & 0755) | 0700) != 0)
          return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
        break;
      }
      case AE_IFREG: {
        if (auto r = write_file(a.get(), parent->get(), name, path, mode, unpacked, limits.max_unpacked_bytes); !r)
          return r;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        if (!target || !*target) return fail("the update package has a link without a target: " + path);
        if (target[0] == '/') return fail("the update package has a link that points outside: " + path);
        // The target may not exist yet, so it is not resolved here. Later entries cannot be
        // written through the link, because open_parent refuses links on the way.
        if (::symlinkat(target, parent->get(), name.c_str()) != 0) {
          if (errno == EEXIST) return fail("the update package lists an entry twice: " + path);
          return fail("the update could not be unpacked: " + path + ": " + os_error_text(errno));
        }
        // The folder without the link's own name is where resolves_inside starts: for "bin/run" it
        // is bin.
        links.push_back({std::vector<std::string>(parts->begin(), parts->end() - 1), target, path});
        break;
      }
      default:
        return fail("the update package has an entry that is not a file, folder or link: " + path);
    }
  }

  // Links are judged on the finished tree: one may point through another.
  for (const auto& l : links) {
    // A copy, since resolves_inside changes it; each link also starts with a fresh hop count.
    std::vector<std::string> at = l.folder;
    int hops = 0;
    if (!resolves_inside(tree_fd.get(), at, l.target, hops))
      return fail("the update package has a link that points outside: " + l.path);
  }

  struct stat st{};
  // The link itself is examined, so a link bearing the program's name does not pass for the
  // program.
  if (::fstatat(tree_fd.get(), program_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return fail("the update package does not contain the program file " + program_name);
  if (!(st.st_mode & S_IXUSR)) return fail("the program file " + program_name + " in the update package is not executable");

  // Deepest first, so each folder's entry is on disk before its parent's.
  std::sort(folders.begin(), folders.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  // A folder's path is longer than that of any folder holding it, so sorting by length is enough:
  // "a/b" with 3 characters comes before "a" with 1.
  for (const auto& f : folders)
    if (auto r = fsync_path(tree_fd.get(), f); !r) return r;
  // The top of the tree comes after its folders, and staging last, as it holds the name "tree".
  if (::fsync(tree_fd.get()) != 0) return fail("the unpacked update could not be flushed: " + os_error_text(errno));
  return fsync_dir(staging);
}

// Moves the top-level entries of the unpacked tree into the installation, or undoes the moves when
// one fails. A folder is swapped whole, so files that only the old one had leave the installation
// with it; top-level names the package lacks stay untouched. Replaced entries end up in "tree"
// after an exchange, otherwise in "old".
Outcome swap_into_installation(const std::filesystem::path& staging, const std::filesystem::path& install_dir,
                               const std::string& program_name) {
  const std::filesystem::path tree = staging / "tree";
  const std::filesystem::path old = staging / "old";
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(tree.c_str());
    if (!d) return fail("the unpacked update cannot be read: " + os_error_text(errno));
    while (dirent* de = ::readdir(d)) {
      const std::string n = de->d_name;
      if (n != "." && n != ".." && n != program_name) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  names.push_back(program_name);  // last: until it moves, the old program is complete
  // The folder is used just where the file system cannot exchange two names. One left by an
  // earlier attempt is accepted.
  if (::mkdir(old.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("the update could not be installed: " + os_error_text(errno));

  // How an entry got in decides how undo takes it out: Exchanged swapped places with the old one,
  // Moved had no old one, and Replaced has its old one in bak.
  enum class How { Exchanged, Moved, Replaced };
  std::vector<std::pair<std::string, How>> moved;
  auto undo = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const auto src = tree / it->first, dst = install_dir / it->first, bak = old / it->first;
      switch (it->second) {
        // A second exchange puts both entries back where they were.
        case How::Exchanged:
          ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE);
          break;
        case How::Moved:
          ::rename(dst.c_str(), src.c_str());
          break;
        // The new entry must leave dst first, so that the old one can return from bak.
        case How::Replaced:
          ::rename(dst.c_str(), src.c_str());
          ::rename(bak.c_str(), dst.c_str());
          break;
      }
    }
  };

  for (const auto& n : names) {
    const auto src = tree / n, dst = install_dir / n, bak = old / n;
    // The exchange is a single step, so the name is not missing from the installation at any
    // moment.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_EXCHANGE) == 0) {
      moved.emplace_back(n, How::Exchanged);
      continue;
    }
    int err = errno;
    // src comes from the listing of the tree, so ENOENT points to a missing dst. RENAME_NOREPLACE
    // then fails instead of overwriting an entry that appeared in between.
    if (err == ENOENT) {
      // Nothing of that name yet.
      if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
        moved.emplace_back(n, How::Moved);
        continue;
      }
      err = errno;
    } else if (err == EINVAL || err == ENOSYS) {
      // No atomic exchange on this file system: the old entry steps aside first.
      if (::rename(dst.c_str(), bak.c_str()) == 0) {
        // Between the two renames the name is absent from the installation. If this one fails, the
        // old entry is put back right here, because n is not yet in moved and undo would pass over
        // it.
        if (::rename(src.c_str(), dst.c_str()) == 0) {
          moved.emplace_back(n, How::Replaced);
          continue;
        }
        // Saved first, since the rename back may change errno.
        err = errno;
        ::rename(bak.c_str(), dst.c_str());
      } else if (errno == ENOENT && ::rename(src.c_str(), dst.c_str()) == 0) {
        // There was no old entry to set aside, so it is recorded as Moved and undo looks for no
        // backup.
        moved.emplace_back(n, How::Moved);
        continue;
      } else {
        err = errno;
      }
    }
    // Reached when n could not be placed; undo then takes back the names before it.
    undo();
    return fail("the update could not be moved into " + install_dir.string() + ": " + n + ": " + os_error_text(err));
  }
  // The renames are changes to this folder, so it is flushed for them to last through a power
  // loss.
  if (auto r = fsync_dir(install_dir); !r) return r;
  return done();
}

}  // namespace orvelo::platform::updater
