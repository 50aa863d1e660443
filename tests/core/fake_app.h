#pragma once
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"

namespace orvelo {

// Records what the commands do to the application.
class FakeApp : public App {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), std::move(payload));
  }
  void allow_fs_scope(const std::filesystem::path& dir) override {
    std::lock_guard lock(mu);
    scope.push_back(dir);
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::filesystem::path> scope;
};

// The whole of a file as text (empty when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A fresh folder under the system temp folder, removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/orvelo-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace orvelo
