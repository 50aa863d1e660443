#pragma once
// Real folders for the library tests: a temporary library under a temporary-folder root of the
// test's own, a home folder of its own, and a folder outside every allowed root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scope/path_guard.h"
#include "core/known_folders.h"

namespace orvelo::dam::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void put(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the last-write time to `seconds` since 1970 (negative: before it).
inline void set_mtime(const fs::path& p, int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{time_t(seconds), nanos}, {time_t(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvelo-dam-XXXXXX";
    base = canonicalize(::mkdtemp(tmpl)).value();
    lib = base / "lib";
    fs::create_directories(lib);
    fs::create_directories(base / "home");
    fs::create_directories(base / "data");
    platform::override_profile_dir(base / "home");
    platform::override_app_dirs(base / "data");
    // The temporary-folder root is this test's own folder, so a sibling of it lies outside every
    // root wherever the checkout is.
    platform::override_temp_dir(base);
    reset_granted_roots_for_tests();
    std::string t = (base.parent_path() / "orvelo-dam-outside-XXXXXX").string();
    outside = canonicalize(::mkdtemp(t.data())).value();
  }
  void TearDown() override {
    platform::override_temp_dir(std::nullopt);
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::remove_all(outside, ec);
  }

  fs::path base, lib, outside;
};

}  // namespace orvelo::dam::testing
