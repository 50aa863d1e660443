// Publishing without overwrite and the destination rules, on real folders under /tmp (an
// allowed root), plus the strict Base64 decoder of the project and canvas exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/project_io.h"
#include "export/safe_output.h"
#include "core/known_folders.h"

namespace fs = std::filesystem;
using namespace orvelo;

namespace {

// Gives a test a fresh folder of its own and deletes it with everything inside at scope end, also
// when an ASSERT returns early, so files of one test cannot cause "already exists" errors in
// another.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the six X characters, so the template has to be a mutable
    // string.
    std::string t = (fs::temp_directory_path() / "orvelo-safe-XXXXXX").string();
    // The canonical form matters because tests compare validated paths with ones built from
    // `path`; a symlink in the temporary root would make equal places look different.
    path = fs::canonical(::mkdtemp(t.data()));
  }
  ~TempDir() { fs::remove_all(path); }
};

// A missing file reads as an empty string, so callers compare with non-empty content.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Searches the subfolders too, because a destination may lie in folders that publishing has just
// made.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".qs-export-")) out.push_back(e.path().string());
  return out;
}

// A view, not a copy: the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

TEST(ValidateExportOutput, RefusesWhatCouldOverwriteOrMislead) {
  TempDir d;
  std::ofstream(d.path / "taken.png") << "x";
  // The link target does not exist, so a check that follows links would call this name free. The
  // case below expects it to count as taken.
  fs::create_symlink(d.path / "nowhere", d.path / "dangling.png");
  const std::string dir = d.path.string();
  // Windows drops trailing dots and spaces and reads a colon as a stream name, so such a name
  // could land on another file. "folder " shows that the rule covers parent components as well as
  // the last one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "export output path is empty"},
      {dir + "/taken.png", "export output already exists (no overwrite): " + dir + "/taken.png"},
      {dir + "/dangling.png", "export output already exists (no overwrite): " + dir + "/dangling.png"},
      {dir + "/name.", "ambiguous Windows export path component"},
      {dir + "/folder /x.png", "ambiguous Windows export path component"},
      {dir + "/x.png:stream", "ambiguous Windows export path component"},
      {dir + "/taken.png/x.png", "export output parent is not a directory"},
      {dir + "/new/../x.png", "export parent has unresolved dot components"},
      {"/", "export output already exists (no overwrite): /"},
  };
  for (const auto& [dest, error] : cases) {
    auto r = validate_export_output(dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error(), error) << dest;
  }
  // With the temporary-folder root pointed at `d`, a sibling of it lies outside every root.
  TempDir elsewhere;
  platform::override_temp_dir(d.path);
  auto outside = validate_export_output((elsewhere.path / "missing-folder" / "x.png").string());
  // The override outlives the call, so it is lifted before the assertions: a failing ASSERT leaves
  // the test at once and would pass the changed root on to later tests.
  platform::override_temp_dir(std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("path outside allowed scope: ")) << outside.error();
}

TEST(ValidateExportOutput, ResolvesMissingFoldersAndComparesInUpperCase) {
  TempDir d;
  fs::create_directory(d.path / "real");
  fs::create_directory_symlink(d.path / "real", d.path / "link");
  auto r = validate_export_output((d.path / "link" / "a" / "b" / "out.png").string());
  ASSERT_TRUE(r) << r.error();
  // The existing part of the path is resolved through the link, then the missing "a/b" is appended
  // as given.
  EXPECT_EQ(*r, d.path / "real" / "a" / "b" / "out.png");
  EXPECT_FALSE(fs::exists(d.path / "real" / "a"));  // folders are made by publishing only

  // Neither file exists, so the match rests on the path text: ß becomes SS in upper case and both
  // names end in STRASSE.PNG. The error quotes the path as passed, not the key.
  auto same = check_output_not_input((d.path / "real" / "Straße.png").string(), {d.path / "real" / "STRASSE.PNG"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "export output matches a job input: " + (d.path / "real" / "Straße.png").string());
  EXPECT_TRUE(check_output_not_input((d.path / "real" / "a.png").string(), {d.path / "real" / "b.png"}));
  EXPECT_EQ(path_compare_key("/x/ü-ß.jpg"), "/X/Ü-SS.JPG");
}

TEST(PublishExportOutput, WritesCompleteFilesAndNeverReplaces) {
  TempDir d;
  // Neither "sub" nor "deeper" exists yet, so the publish below has to create both.
  auto dest = validate_export_output((d.path / "sub" / "deeper" / "out.bin").string());
  ASSERT_TRUE(dest) << dest.error();
  const std::string payload(100000, 'z');
  ASSERT_TRUE(publish_export_output(*dest, bytes_of(payload)));
  EXPECT_EQ(read_text(*dest), payload);
  EXPECT_TRUE(leftovers(d.path).empty());

  // The destination appears after validation: the re-check refuses and the file stays.
  auto late = validate_export_output((d.path / "late.bin").string());
  ASSERT_TRUE(late);
  std::ofstream(d.path / "late.bin") << "theirs";
  auto r = publish_export_output(*late, bytes_of(payload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "export output already exists (no overwrite): " + late->string());
  EXPECT_EQ(read_text(d.path / "late.bin"), "theirs");
  EXPECT_TRUE(leftovers(d.path).empty());
}

TEST(PublishExportOutput, ConcurrentPublishersToOneNameHaveOneWinner) {
  TempDir d;
  const fs::path target = d.path / "race.bin";
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes its own slot and needs no lock, while the
  // shared win count is atomic.
  std::vector<std::string> errors(20);
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Thread 0 writes only 'a', thread 1 only 'b' and so on, so a file mixed from two writers
      // would show a second letter.
      const std::string payload(50000, char('a' + i));
      auto dest = validate_export_output(target.string());
      // A thread that gets here after the winner has published is already refused by validation.
      if (!dest) {
        errors[i] = dest.error();
        return;
      }
      auto r = publish_export_output(*dest, bytes_of(payload));
      if (r) ++wins;
      else errors[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  const std::string content = read_text(target);
  ASSERT_EQ(content.size(), 50000u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);  // one writer's bytes, whole
  // Losers may fail at an existence check or in the final publishing step, depending on timing, so
  // both messages are accepted. The winner's slot stays empty.
  for (const auto& e : errors)
    if (!e.empty())
      EXPECT_TRUE(e.starts_with("export output already exists (no overwrite): ") ||
                  e.starts_with("publish export without overwrite "))
          << e;
  EXPECT_TRUE(leftovers(d.path).empty());
}

TEST(StrictBase64, DecodesCanonicalTextOnly) {
  auto ok = decode_base64_strict("aGVsbG8gd29ybGQ=");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hello world");
  EXPECT_TRUE(decode_base64_strict("")->empty());
  EXPECT_EQ(decode_base64_strict("+/+/")->size(), 3u);
  // The "last symbol" cases have spare bits that are not zero. In "aGVsbG9=" the 9 is 61, binary
  // 111101, and its low two bits belong to no byte; 8 (111100) would pass. In "QR==" the R is 17,
  // binary 010001, with four spare bits.
  const std::pair<const char*, const char*> bad[] = {
      {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
      {"aGVsbG8", "Invalid input length."},
      {"aGVsbG8 ", "Invalid symbol 32, offset 7."},
      {"aG=sbG8=", "Invalid symbol 61, offset 2."},
      {"aGVsb===", "Invalid padding"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"aGVs-G8=", "Invalid symbol 45, offset 4."},
  };
  for (const auto& [text, error] : bad) {
    auto r = decode_base64_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}
