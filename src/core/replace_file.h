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
};

// Writes `parts` in order to a new temporary file beside `path`, flushes it to disk, renames it
// over `path` and flushes the folder. The error is the system's text (with the step, see `what`).
Expected<bool> replace_file_contents(const std::filesystem::path& path, std::span<const std::span<const uint8_t>> parts,
                                     const TempFileNames& names);

}  // namespace orvelo
