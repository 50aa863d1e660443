#pragma once
// Whether a path lies on a file system the kernel makes up from its own state (proc, sysfs,
// devtmpfs, devpts and their kin) rather than one that holds files. Declared below the scope
// checks, which keep every such folder out of every root; the platform defines it
// (src/platform/common/pseudo_file_system.cpp).
#include <filesystem>
#include <optional>
#include <string>

namespace orvelo::platform {

// The kernel's name of the pseudo-file system that holds `path` (or, when it does not exist, its
// nearest existing ancestor), or none.
std::optional<std::string> pseudo_file_system(const std::filesystem::path& path);
// The same for an open descriptor.
std::optional<std::string> pseudo_file_system_of(int fd);

}  // namespace orvelo::platform
