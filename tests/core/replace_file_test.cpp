/*
 * Runs the file-replacing writer on real temporary folders and checks three outcomes: a failed
 * step leaves the folder as it was, a successful write leaves only the new file, and a later write
 * clears away stale temporary files. Two helpers carry the checks: one lists a folder so that its
 * state can be compared, the other hands a text to the writer as a single part. The last test
 * sends three writers through one table, and sets the temporary-folder root to its own folder
 * before them and back again after.
 */
#include "core/replace_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "commands/dam_sidecar.h"
#include "scope/path_guard.h"
#include "core/known_folders.h"
#include "export/safe_output.h"
#include "fake_app.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

// The names are sorted because a directory iterator gives no fixed order; two listings can then be
// compared with ==. Subfolders count as one name each and are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Nothing is copied here: the part views the bytes of the text, and the outer span views that one
// local part, so both have to live until the call returns.
Expected<bool> write_text(const fs::path& path, std::string_view text, const TempFileNames& names) {
  const std::span<const uint8_t> part(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return replace_file_contents(path, std::span(&part, 1), names);
}

// A writer that names its steps: each failure says which one, and leaves the old file and no
// temporary file behind.
TEST(ReplaceFile, NamedStepsFailWithTheirSentenceAndKeepTheOldFile) {
  struct Case {
    const char* name;
    // Prepares the folder; answers the destination.
    std::function<fs::path(const fs::path& dir, std::atomic<uint64_t>& counter)> prepare;
    // Takes the destination because one of the sentences contains its full path, which differs on
    // each run.
    std::function<std::string(const fs::path& dest)> error;
  };
  // The temporary names contain the process id, so the names to occupy can only be built at run
  // time.
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {"every name taken",
       [&](const fs::path& dir, std::atomic<uint64_t>&) {
         // Occupies .t-<pid>-0.tmp to .t-<pid>-3.tmp. The counter starts at 0 for each case, so
         // these are the names the writer comes to first.
         for (int n = 0; n < 4; ++n) std::ofstream(dir / (".t-" + pid + "-" + std::to_string(n) + ".tmp")) << "taken";
         return dir / "a.qsproj";
       },
       [](const fs::path&) { return std::string("could not create a unique project temporary file"); }},
      {"folder missing",
       [](const fs::path& dir, std::atomic<uint64_t>&) { return dir / "gone" / "a.qsproj"; },
       [](const fs::path&) { return std::string("create project temporary file: No such file or directory (os error 2)"); }},
      {"destination is a folder with contents",
       [](const fs::path& dir, std::atomic<uint64_t>&) {
         // The expected sentence names the replace step, not the create step, so the unchanged
         // listing shows that nothing made on the way there stays behind.
         fs::create_directories(dir / "a.qsproj" / "inside");
         return dir / "a.qsproj";
       },
       [](const fs::path& dest) { return "atomic project replace " + dest.string() + ": Is a directory (os error 21)"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A fresh counter for each case: the occupied names above only fit a count that starts at 0.
    std::atomic<uint64_t> counter{0};
    // No case has this file as its destination; it shows that a failed write leaves its neighbours
    // alone.
    std::ofstream(tmp.path / "old.txt") << "old";
    const fs::path dest = c.prepare(tmp.path, counter);
    // Listed after prepare, so what the case itself set up, such as the four occupied names,
    // belongs to the state that must survive.
    const auto before = names_in(tmp.path);
    auto r = write_text(dest, "new", {".t-", 4, &counter, "project", "test"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error(dest));
    EXPECT_EQ(names_in(tmp.path), before);
    EXPECT_EQ(slurp(tmp.path / "old.txt"), "old");
  }
}

TEST(ReplaceFile, ReplacesTheFileWithTheGivenModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  std::atomic<uint64_t> counter{0};
  const fs::path dest = tmp.path / "a.qsproj";
  std::ofstream(dest) << "old contents";
  // With the mask at zero the requested 0666 reaches the file unchanged; a common mask of 022
  // would turn it into 0644 and fail the check on the mode below.
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(write_text(dest, "new", {".t-", 4, &counter, "project", "test", 0666}));
  ::umask(mask);
  EXPECT_EQ(slurp(dest), "new");
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"a.qsproj"});
  // Masking with perms::all (0777) leaves only the read, write and execute bits, so set-id and
  // sticky bits play no part in the comparison with 0666.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read | fs::perms::others_write);
}

// A killed writer leaves its temporary file behind; the next write into that folder removes those
// of its own kind that are over an hour old, and nothing else.
TEST(StaleTemporaryFiles, EachWriterRemovesOnlyItsOwnOldOnes) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path);
  platform::override_temp_dir(root);
  reset_granted_roots_for_tests();
  std::atomic<uint64_t> counter{0};
  const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
  // The prefix names the test folder, builds the stale file names and selects the expected result
  // name, so it must equal the one the writer really uses.
  struct Writer {
    const char* prefix;
    std::function<bool(const fs::path& folder)> write;
  };
  // The first entry passes its prefix to replace_file_contents itself; the other two go through
  // the export and metadata functions, which use their own prefixes.
  const Writer writers[] = {
      {".qs-look-", [&](const fs::path& f) {
         const std::span<const uint8_t> part(bytes);
         return bool(replace_file_contents(f / "a.look", std::span(&part, 1), {".qs-look-", 4, &counter}));
       }},
      {".qs-export-", [&](const fs::path& f) {
         // A refused destination ends the expression before the publish call and counts as a
         // failed write.
         auto dest = validate_export_output((f / "a.png").string());
         return dest && publish_export_output(*dest, bytes);
       }},
      {".qsmeta-", [&](const fs::path& f) { return bool(dam::write_metadata_atomically(f / "a.jpg.qsmeta.json", bytes)); }},
  };
  // An ASSERT in a lambda returns from the lambda only: if setting the time fails, the failure is
  // recorded but the test goes on.
  const auto age = [](const fs::path& p, int seconds) {
    const time_t t = ::time(nullptr) - seconds;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  for (const auto& w : writers) {
    // One folder for each writer, so a listing shows the work of that writer alone.
    const fs::path folder = root / (std::string("w") + w.prefix);
    fs::create_directories(folder);
    const std::string p = w.prefix;
    // The removable file must stay at index 0, since the expected names below are collected from
    // index 1 on.
    const std::vector<std::pair<std::string, int>> left = {
        {p + "77-1.tmp", 7200},            // removed: the exact pattern, two hours old
        {p + "77-2.tmp", 60},              // kept: a minute old, may still be written
        {p + "x-3.tmp", 7200},             // kept: not the pattern
        {"keep" + p + "77-4.tmp", 7200},   // kept: not the pattern
        {p + "77-5.tmp.bak", 7200},        // kept: not the pattern
        {".qs-other-77-6.tmp", 7200},      // kept: another writer's
    };
    for (const auto& [name, seconds] : left) {
      std::ofstream(folder / name) << "x";
      age(folder / name, seconds);
    }
    ASSERT_TRUE(w.write(folder)) << w.prefix;
    std::vector<std::string> expected = {"a" + std::string(p == ".qs-export-" ? ".png" : p == ".qsmeta-" ? ".jpg.qsmeta.json" : ".look")};
    for (size_t i = 1; i < left.size(); ++i) expected.push_back(left[i].first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected) << w.prefix;
  }
  platform::override_temp_dir(std::nullopt);
  reset_granted_roots_for_tests();
}

}  // namespace
}  // namespace orvelo
