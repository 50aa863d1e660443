/*
 * Lists photos, subfolders and tags of library folders. Every folder is opened through
 * open_read_scope, and entries are then examined relative to that open descriptor, so renaming a
 * folder midway does not redirect the work. walk_folder_photos is the shared traversal: it hands
 * each candidate to a visitor, and list_folder's visitor builds a FolderEntry with file data and
 * sidecar. list_folder_tags is derived from that list, while list_subdirectories reads a single
 * level by itself. Unreadable folders and entries are skipped during a walk, but a bad starting
 * folder is an error.
 */
#include "commands/dam_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "commands/dam_text.h"
#include "scope/path_guard.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace orvelo::dam {
namespace {

// Entries here and in kPlainExtensions must be lower case and without a dot, because they are
// compared with the result of lower_extension.
constexpr std::array<std::string_view, 22> kRawExtensions = {"raw", "arw", "cr2", "cr3", "nef", "nrw", "orf", "raf",
                                                             "dng", "rw2", "pef", "sr2", "srf", "srw", "x3f", "iiq",
                                                             "erf", "mos", "crw", "kdc", "dcs", "mrw"};
constexpr std::array<std::string_view, 8> kPlainExtensions = {"jpg", "jpeg", "png", "webp", "bmp", "gif", "tif", "tiff"};

// Other covers regular files as well as devices, FIFOs and sockets; build_folder_entry later keeps
// only the regular files.
enum class EntryKind { Folder, Link, Other, Unreadable };

// The entry's kind as the listing gives it; a file system that leaves it open is asked directly.
EntryKind entry_kind(DIR* dir, const dirent* ent) {
  switch (ent->d_type) {
    case DT_DIR: return EntryKind::Folder;
    case DT_LNK: return EntryKind::Link;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat st;
  // AT_SYMLINK_NOFOLLOW describes the link itself, which gives the same verdict as DT_LNK on file
  // systems that do fill in d_type.
  if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Unreadable;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// A name that is not UTF-8 could not be given back to any later call (its text would be another
// name), so such entries are left out, with one line per folder that says how many.
class NameSkips {
 public:
  explicit NameSkips(const fs::path& dir) : dir_(dir) {}
  // Reporting from the destructor gives one line per folder even when a visitor ends the walk
  // early.
  ~NameSkips() {
    if (count_ > 0)
      log::warn(kLogTarget, "[DAM] {}: left out {} entries whose names are not valid UTF-8", path_text(dir_), count_);
  }
  bool not_utf8(const char* name) {
    const bool skip = !is_valid_utf8(name);
    count_ += skip;
    return skip;
  }

 private:
  // A reference, not a copy: the path must outlive this object, so callers declare it first.
  const fs::path& dir_;
  size_t count_ = 0;
};

// A folder opened, then checked where it really lies, and its listing.
struct FolderListing {
  ScopedFile folder;
  DIR* dir = nullptr;
  // After construction either dir is null and the reason has been printed, or both dir and folder
  // are usable.
  explicit FolderListing(const fs::path& path) {
    auto opened = open_read_scope(path.native());
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and folder
    // keeps its own for later fstatat calls.
    const int dup = opened ? ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0) : -1;
    dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!dir) {
      // errno is turned into text before close, which could overwrite it.
      const std::string err = opened ? os_error_text(errno) : opened.error();
      if (dup >= 0) ::close(dup);
      std::fprintf(stderr, "[DAM] read_dir %s: %s\n", path_text(path).c_str(), err.c_str());
      return;
    }
    folder = std::move(*opened);
  }
  ~FolderListing() {
    if (dir) ::closedir(dir);
  }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
};

}  // namespace

// Returns an empty string both for a missing extension and for one that is not UTF-8; callers
// treat either as no match.
std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  auto ext = file_extension(name);
  if (!ext || !is_valid_utf8(*ext)) return {};
  return lower_unicode(*ext);
}

bool is_raw_path(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return !ext.empty() && std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
}

bool is_supported_image_path(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext.empty()) return false;
  return std::find(kPlainExtensions.begin(), kPlainExtensions.end(), ext) != kPlainExtensions.end() ||
         std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
}

// Times before 1970 become 0, which avoids a wrap to a huge unsigned value. Nanoseconds are cut,
// not rounded: 12 s and 345,678,901 ns give 12345.
uint64_t unix_ms(const struct timespec& t) {
  if (t.tv_sec < 0 || (t.tv_sec == 0 && t.tv_nsec == 0)) return 0;
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1'000'000;
}

nlohmann::ordered_json folder_entry_json(const FolderEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = path_text(e.path);
  j["fileName"] = path_text(e.path.filename());
  j["sizeBytes"] = e.size_bytes;
  j["modifiedMs"] = e.modified_ms;
  j["isRaw"] = e.is_raw;
  j["sidecar"] = sidecar_json(e.sidecar);
  // A listing carries no thumbnails; the keys are present as null so the entry keeps its full
  // shape.
  j["thumbBase64"] = nullptr;
  j["thumbMime"] = nullptr;
  return j;
}

Expected<FolderEntry> build_folder_entry(std::string_view path) {
  auto photo = open_read_scope(path);
  if (!photo) return fail(photo.error());
  struct stat st;
  // Asks the open descriptor and not the path, so the size and time belong to the very file that
  // passed the scope check.
  if (::fstat(photo->fd(), &st) != 0) return fail("image metadata: " + os_error_text(errno));
  // A photo is a regular file; folders, devices, FIFOs and sockets are not.
  if (!S_ISREG(st.st_mode) || !is_supported_image_path(photo->path())) return fail("not a supported image file");
  FolderEntry e;
  e.path = photo->path();
  e.size_bytes = uint64_t(st.st_size);
  e.modified_ms = unix_ms(st.st_mtim);
  e.is_raw = is_raw_path(e.path);
  e.sidecar = read_sidecar_or_default(e.path);
  return e;
}

Expected<FolderEntry> build_folder_entry(const WalkedPhoto& photo) {
  struct stat st;
  // Inside a checked folder and not followed if it became a link: nothing outside is reached.
  if (::fstatat(photo.folder.fd(), photo.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("image metadata: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode) || !is_supported_image_path(photo.name)) return fail("not a supported image file");
  FolderEntry e;
  e.path = photo.path;
  e.size_bytes = uint64_t(st.st_size);
  e.modified_ms = unix_ms(st.st_mtim);
  e.is_raw = is_raw_path(e.path);
  e.sidecar = read_sidecar_or_default(photo.folder, photo.name);
  return e;
}

// Depth first with an explicit stack, so deep trees do not use up the call stack. The folder
// pushed last is read next. Text returned by the visitor stops the walk and is passed to the
// caller; nullopt means the walk ran to its end.
std::optional<std::string> walk_folder_photos(const fs::path& root, bool recursive, const WalkedPhotoVisitor& visit) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    FolderListing listing(dir);
    // A folder that cannot be opened is skipped, so one without permission does not spoil the rest
    // of the listing.
    if (!listing.dir) continue;
    DIR* d = listing.dir;
    NameSkips skips(dir);
    while (const dirent* ent = ::readdir(d)) {
      if (is_dot_or_dotdot(ent->d_name)) continue;
      if (skips.not_utf8(ent->d_name)) continue;
      const EntryKind kind = entry_kind(d, ent);
      // Skipping links keeps the walk inside the tree and free of cycles.
      if (kind == EntryKind::Unreadable || kind == EntryKind::Link) continue;
      if (kind == EntryKind::Folder) {
        if (recursive) stack.push_back(listing.folder.path() / ent->d_name);
        // Also reached when not recursive, so a folder named "x.jpg" is never offered as a photo.
        continue;
      }
      const fs::path name(ent->d_name);
      if (!is_supported_image_path(name)) continue;
      const fs::path photo = listing.folder.path() / name;
      if (auto stop = visit(WalkedPhoto{listing.folder, name, photo})) return stop;
    }
  }
  return std::nullopt;
}

std::optional<std::string> walk_photos(const fs::path& root, bool recursive, const PhotoVisitor& visit) {
  return walk_folder_photos(root, recursive, [&](const WalkedPhoto& p) { return visit(p.path); });
}

namespace {

Expected<ScopedFile> open_checked_folder(std::string_view folder) {
  auto root = open_read_scope(folder);
  if (!root) return fail(root.error());
  struct stat st;
  if (::fstat(root->fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("not a directory: " + std::string(folder));
  return root;
}

}  // namespace

Expected<fs::path> checked_folder(std::string_view folder) {
  auto root = open_checked_folder(folder);
  if (!root) return fail(root.error());
  return root->path();
}

Expected<std::vector<FolderEntry>> list_folder(std::string_view folder, bool recursive) {
  auto root = checked_folder(folder);
  if (!root) return fail(root.error());
  std::vector<FolderEntry> entries;
  auto stop = walk_folder_photos(*root, recursive, [&](const WalkedPhoto& photo) -> std::optional<std::string> {
    auto entry = build_folder_entry(photo);
    // A file that vanished or is not a regular one is left out and does not count towards the
    // limit.
    if (!entry) return std::nullopt;
    // Exactly kMaxListedPhotos entries are accepted; the next one fails the whole listing, and no
    // partial list is returned.
    if (entries.size() >= kMaxListedPhotos) return "folder exceeds the 5000 image limit; choose a narrower folder";
    entries.push_back(std::move(*entry));
    return std::nullopt;
  });
  if (stop) return fail(*stop);
  // Newest first; photos with equal times keep the order of the walk.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.modified_ms > b.modified_ms; });
  return entries;
}

Expected<std::vector<SubdirEntry>> list_subdirectories(std::string_view folder) {
  auto opened = open_checked_folder(folder);
  if (!opened) return fail(opened.error());
  // Listed through the checked descriptor, so a swapped name cannot list another folder.
  const fs::path& root = opened->path();
  DIR* d = ::fdopendir(opened->fd());
  if (!d) return fail("read_dir " + std::string(folder) + ": " + os_error_text(errno));
  // The stream now owns the descriptor, so opened gives it up to prevent a second close. This must
  // follow the null check, since a failed fdopendir leaves ownership with opened.
  opened->release();
  std::vector<SubdirEntry> out;
  NameSkips skips(root);
  while (const dirent* ent = ::readdir(d)) {
    if (is_dot_or_dotdot(ent->d_name) || skips.not_utf8(ent->d_name) || entry_kind(d, ent) != EntryKind::Folder) continue;
    // Hidden folders are left out here, although a recursive walk does enter them.
    if (ent->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, 0) != 0) continue;
    const fs::path sub = root / ent->d_name;
    out.push_back({lossy_utf8(ent->d_name), path_text(sub)});
  }
  ::closedir(d);
  // Byte order, so "Zoo" sorts before "art".
  std::stable_sort(out.begin(), out.end(), [](const SubdirEntry& a, const SubdirEntry& b) { return a.name < b.name; });
  return out;
}

Expected<std::vector<std::string>> list_folder_tags(std::string_view folder, bool recursive) {
  auto entries = list_folder(folder, recursive);
  if (!entries) return fail(entries.error());
  // The set removes repeats and sorts by bytes; "Sky" and "sky" remain two tags.
  std::set<std::string> tags;
  for (const auto& e : *entries)
    for (const auto& t : e.sidecar.tags) tags.insert(t);
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace orvelo::dam
