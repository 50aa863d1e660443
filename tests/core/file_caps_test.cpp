// Whole-file readers refuse a file above their cap with a sentence naming it, before any buffer
// of the file's size is made (the files here are sparse: large, but they cost no disk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "scope/path_guard.h"
#include "core/known_folders.h"
#include "fake_app.h"
#include "platform/fs_scope.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

Answer call_now(App& app, const std::string& name, const nlohmann::json& args) {
  std::promise<Answer> p;
  auto f = p.get_future();
  Reply reply([&p](Answer a) { p.set_value(std::move(a)); });
  EXPECT_TRUE(dispatch_command(app, Call{name, args.dump(), reply}));
  return f.get();
}

void sparse_file(const fs::path& p, uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const char head[] = "8BPS";
  ASSERT_EQ(::write(fd, head, 4), 4);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  ::close(fd);
}

TEST(FileCaps, EachWholeFileReaderRefusesAFileAboveItsCap) {
  TempDir tmp;
  platform::override_temp_dir(fs::canonical(tmp.path));
  reset_granted_roots_for_tests();
  FakeApp app;
  struct Case {
    const char* command;
    const char* file;
    uint64_t size;
    std::string cap;  // how the answer names the cap
  };
  const Case cases[] = {
      {"read_image_bytes", "huge.jpg", (1ull << 30) + 1, "1 GiB limit (1073741824 bytes)"},
      {"load_lut_file", "huge.cube", (32ull << 20) + 1, "32 MiB limit (33554432 bytes)"},
      {"psd_meta_command", "huge.psd", (2ull << 30) + 1, "2 GiB limit (2147483648 bytes)"},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path / c.file;
    sparse_file(p, c.size);
    const Answer a = call_now(app, c.command, {{"path", p.string()}, {"imageId", "caps"}});
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_NE(a.text.find(c.cap), std::string::npos) << c.command << ": " << a.text;
    EXPECT_EQ(a.text.find("bad_alloc"), std::string::npos) << a.text;
  }

  // The framework's own file read, inside a page scope that holds the folder.
  platform::FsScope scope;
  scope.allow(tmp.path);
  const fs::path big = tmp.path / "huge.qsproj";
  sparse_file(big, (1ull << 30) + 1);
  auto r = platform::read_file_in_scope(scope, big.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("1 GiB limit (1073741824 bytes)"), std::string::npos) << r.error();
  platform::override_temp_dir(std::nullopt);
  reset_granted_roots_for_tests();
}

}  // namespace
}  // namespace orvelo
