#pragma once
// The page's file-system scope: the folders its file commands may touch (everything below each).
#include <filesystem>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvelo/expected.h"

namespace orvelo::platform {

class FsScope {
 public:
  FsScope() = default;
  // Expands the capability's allow patterns ("$HOME/**", "$DESKTOP/**", "$DOWNLOAD/**", "$TEMP/**").
  explicit FsScope(const std::vector<std::string>& allow_patterns);

  // Opens a folder and everything below it.
  void allow(const std::filesystem::path& dir);
  // The canonical path of an existing path inside the scope, or "forbidden path: <path>".
  Expected<std::filesystem::path> check(std::string_view path) const;
  std::vector<std::filesystem::path> roots() const;
  // True when a canonical path lies below one of the roots.
  bool contains(const std::filesystem::path& canonical) const;

 private:
  std::shared_ptr<const std::vector<std::filesystem::path>> resolved(bool fresh) const;

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;  // as given
  mutable std::shared_ptr<const std::vector<std::filesystem::path>> resolved_;  // canonical, built on demand
};

// The framework's file read answers whole files: larger than 1 GiB is refused.
inline constexpr uint64_t kFrameworkReadMaxBytes = 1'073'741'824;

// The framework's file read: the whole file inside the scope, or an error sentence.
Expected<std::vector<uint8_t>> read_file_in_scope(const FsScope& scope, std::string_view path);

}  // namespace orvelo::platform
