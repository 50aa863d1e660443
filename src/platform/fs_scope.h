#pragma once
// The page's file-system scope: the folders its file commands may touch (everything below each).
#include <filesystem>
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

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;  // as given; canonicalised at check time
};

// The framework's file read: the whole file inside the scope, or an error sentence.
Expected<std::vector<uint8_t>> read_file_in_scope(const FsScope& scope, std::string_view path);

}  // namespace orvelo::platform
