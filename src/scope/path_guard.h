#pragma once
// Folder grants and the read and write scope checks every file-touching command and export make.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelo/expected.h"
#include "orvelo/file_read.h"

namespace orvelo {

// The operating system's final absolute form of an existing path (realpath).
Expected<std::filesystem::path> canonicalize(const std::filesystem::path& p);

// The built-in roots that exist now: profile, Desktop, Downloads, temporary folder.
std::vector<std::filesystem::path> builtin_roots();
// True when a root is the path or one of its ancestors, component by component.
bool is_under(const std::filesystem::path& root, const std::filesystem::path& path);
// False inside the program's own configuration, data and log folders, whatever root holds them.
bool is_path_allowed(const std::filesystem::path& canonical);
// True inside the program's own configuration, data and log folders.
bool is_program_path(const std::filesystem::path& canonical);
// True where no root reaches: the program's own folders and the pseudo-file systems (proc, sysfs,
// devtmpfs...). The page's file reads refuse these as the scope checks do.
bool is_kept_out(const std::filesystem::path& canonical);

// Canonical path of an allowed existing path, or the refusal sentence.
Expected<std::filesystem::path> check_read_scope(std::string_view path);

// An open file or folder whose real location was checked against the allowed roots after it was
// opened, so no later change of a name along its path can move what is read. Owns the descriptor.
class ScopedFile {
 public:
  ScopedFile() = default;
  ScopedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ScopedFile(ScopedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  ScopedFile& operator=(ScopedFile&& o) noexcept;
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile();

  int fd() const { return fd_; }
  // The canonical path the descriptor had when it was checked.
  const std::filesystem::path& path() const { return path_; }
  // A name that opens this same file again, for libraries that only take a name.
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens a path for reading (links followed, never blocking: devices and FIFOs are not opened
// before the check), then checks where the open file really lies. Errors are check_read_scope's.
Expected<ScopedFile> open_read_scope(std::string_view path);
// The two steps of open_read_scope, for a scope of another kind: `locate` opens a name without
// opening what it names (O_PATH) and answers where it really lies (error: the system's text);
// `reopen_for_reading` turns that into a readable, non-blocking descriptor of the same file.
Expected<ScopedFile> locate(std::string_view path);
Expected<ScopedFile> reopen_for_reading(ScopedFile located);
// open_read_scope, then the whole regular file (at most `cap` bytes); `err` gets either's sentence.
bool read_file_in_read_scope(std::string_view path, uint64_t cap, std::vector<uint8_t>& out, std::string& err);

// Where a write goes: its folder opened and checked, the missing folders created below the
// checked ancestor (each opened without following links) when `create_folders` is set.
struct WriteTarget {
  std::filesystem::path path;  // as check_write_scope answers it
  std::filesystem::path name;  // its last name, the entry to create inside `folder`
  ScopedFile folder;           // fd -1 when a folder is missing and was not to be created
  std::string folder_error;    // why `folder` is not open
};
Expected<WriteTarget> open_write_scope(std::string_view path, bool create_folders);
// Canonical existing ancestor plus the missing names, or the refusal sentence.
Expected<std::filesystem::path> check_write_scope(std::string_view path);

std::optional<std::filesystem::path> granted_roots_path();
std::vector<std::filesystem::path> load_granted_roots();
// Forgets the cached grants and proposals (tests start each case clean).
void reset_granted_roots_for_tests();

// The root a grant would open for a refused path (remembered as proposed), or the refusal sentence.
Expected<std::filesystem::path> propose_grant_root(std::string_view rejected_path);
// Records a proposed root in the grants file and the cache; answers its canonical path.
Expected<std::filesystem::path> grant_root(std::string_view root);

}  // namespace orvelo
