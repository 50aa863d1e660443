/*
 * Checks the logger through the file it writes and through format_line, which builds one line
 * without a file. install sets the target file and the lowest level kept, in state shared by the
 * process, so each test that reads a log file back installs one of its own in a fresh folder.
 * Between them the tests cover the level filter, the escaping that keeps one message on one line,
 * and the size limit.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "fake_app.h"

namespace orvelo {
namespace {

TEST(Logger, WritesWarnAndErrorWithTargetAndDropsInfo) {
  TempDir dir;
  const auto file = dir.path / "logs" / "Orvelo.log";
  log::warn("app_lib", "before install");  // not installed yet: dropped
  log::install(file, log::Level::Warn, stderr);
  log::info("app_lib", "Loading card schedule kicked off");
  log::debug("app_lib", "noise {}", 1);
  log::warn("app_lib::splash", "u2netp.onnx not found in resources, AI segmentation disabled");
  log::error("app_lib::export::worker", "boom {}", 42);
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("before install"), std::string::npos);
  EXPECT_EQ(text.find("kicked off"), std::string::npos);
  EXPECT_EQ(text.find("noise"), std::string::npos);
  // Captures target, level and message; date and time are matched by shape only, as they change
  // from run to run.
  const std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[([a-z_:]+)\]\[([A-Z]+)\] (.*))");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "app_lib::splash");
  EXPECT_EQ(m[2], "WARN");
  EXPECT_EQ(m[3], "u2netp.onnx not found in resources, AI segmentation disabled");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1], "app_lib::export::worker");
  EXPECT_EQ(m[2], "ERROR");
  EXPECT_EQ(m[3], "boom 42");
}

// A name that carries a line break and a stamp stays inside its own line, escaped.
TEST(Logger, ControlCharactersInLoggedTextAreEscaped) {
  TempDir dir;
  const auto file = dir.path / "Orvelo.log";
  log::install(file, log::Level::Warn, stderr);
  ::testing::internal::CaptureStderr();
  log::warn("app_lib::commands::project_io", "skip unresolvable image source {}",
            "/photos/a\n[2026-12-16][00:00:00][app_lib::shell][ERROR] FORGED LINE.png");
  ::testing::internal::GetCapturedStderr();
  const std::string text = slurp(file);
  // The single newline is the line's own end, so the one in the name was escaped.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("/photos/a\\n[2026-12-16][00:00:00][app_lib::shell][ERROR] FORGED LINE.png"), std::string::npos)
      << text;

  const struct {
    std::string given, written;
  } cases[] = {
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"next line\xc2\x85here", "next line\\u0085here"},
      {"line sep\xe2\x80\xa8para sep\xe2\x80\xa9", "line sep\\u2028para sep\\u2029"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac", "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac"},  // text stays as it is
  };
  for (const auto& c : cases) {
    const std::string line = log::format_line(log::Level::Warn, "app_lib", c.given);
    // The fields are joined by ][ without a space, so the first ] followed by a space ends the
    // level, and the message starts 2 characters on.
    EXPECT_EQ(line.substr(line.find("] ") + 2), c.written) << c.written;
  }
  // The target is escaped as well; its own brackets stay as they are.
  const std::string forged_target = log::format_line(log::Level::Warn, "app_lib\n[x]", "m");
  EXPECT_NE(forged_target.find("[app_lib\\n[x]][WARN] m"), std::string::npos) << forged_target;
}

TEST(Logger, TheFileStaysNearItsCap) {
  TempDir dir;
  const auto file = dir.path / "Orvelo.log";
  log::install(file, log::Level::Warn, stderr);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i) log::warn("app_lib", "line {} {}", i, std::string(60, 'x'));
  ::testing::internal::GetCapturedStderr();
  // The 200 spare bytes let the file end a little above the cap. The newest line must still be
  // there, so the limit may not be kept by refusing new lines.
  EXPECT_LE(std::filesystem::file_size(file), log::kMaxLogFileBytes + 200);
  EXPECT_NE(slurp(file).find("line 1999 "), std::string::npos);
}

}  // namespace
}  // namespace orvelo
