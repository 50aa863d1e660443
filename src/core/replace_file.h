#pragma once
// Replacing a file's contents through a temporary file in its folder, so a failed write leaves
// the earlier file intact and a reader never sees half a file.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "orvelo/expected.h"

namespace orvelo {

// How one writer names its temporary files: "<prefix><pid>-<n>.tmp", created exclusively with
// `mode` (less the umask), at most `attempts` names tried, `n` from the writer's own process-wide
// counter.
struct TempFileNames {
  std::string_view prefix;
  int attempts;
  std::atomic<uint64_t>* counter;
  // When set, errors say which step failed: "create <what> temporary file: ...", "could not create
  // a unique <what> temporary file", "write <what> temporary file: ...", "atomic <what> replace
  // <path>: ..."; a temporary file that cannot be removed is logged under `log_target`.
  std::string_view what = {};
  std::string_view log_target = {};
  mode_t mode = 0644;
  // When set, used instead of the sentences above: all attempts met existing names; the rename
  // failed ("<replace_error><path>: <system text>").
  std::string_view unique_error = {};
  std::string_view replace_error = {};
};

// Writes `parts` in order to a new temporary file beside `path`, flushes it to disk, renames it
// over `path` and flushes the folder. The error is the system's text (with the step, see `what`).
Expected<bool> replace_file_contents(const std::filesystem::path& path, std::span<const std::span<const uint8_t>> parts,
                                     const TempFileNames& names);
// The same inside a folder already open: the temporary file and the rename are made relative to
// `folder_fd` (the temporary file never through a link), so a renamed or swapped folder name
// cannot move the write. `path` names the destination in messages; its last name is replaced.
Expected<bool> replace_file_contents(int folder_fd, const std::filesystem::path& path,
                                     std::span<const std::span<const uint8_t>> parts, const TempFileNames& names);

// True for "<prefix><digits>-<digits>.tmp", the names a writer with that prefix makes.
bool is_temp_file_name(std::string_view name, std::string_view prefix);
// Removes the writer's own temporary files (exact name pattern, regular files, last changed
// over an hour ago) that a killed process left in the folder. Each folder is swept once per
// process and prefix; answers how many were removed.
size_t remove_stale_temp_files(int folder_fd, std::string_view prefix);

}  // namespace orvelo
