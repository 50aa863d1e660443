/*
 * Checks how photo folders are listed: which names count as photos, how file times become
 * milliseconds, and what the folder, subfolder and tag listings answer for real trees on disk.
 * Most tests build a small tree under the fixture's lib folder, run a listing on it and compare
 * names, errors or log text. Directory order is up to the file system, so names are sorted before
 * comparison unless the order itself is under test. Error texts are compared in full where the
 * wording is fixed, and by their start where a system message follows.
 */
#include "commands/dam_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "dam_fixture.h"

namespace orvelo::dam {
namespace {

using testing::LibraryTest;
using testing::put;
using testing::set_mtime;
using testing::slurp;
namespace fs = std::filesystem;

// The text after the last dot decides, in either case: a.txt.jpg is a photo and a.jpg.txt is not.
// A dot in a folder name (dir.d/x) does not count, and .jpg alone is a hidden file without an
// extension. Every RAW row is a photo row too.
TEST(PhotoExtensions, PhotosAndRawFiles) {
  struct Case {
    const char* name;
    bool photo, raw;
  };
  // In the last name the hex escape ends at ff because g is not a hex digit, so the name holds one
  // byte that is not valid UTF-8 and must simply fail to match.
  const Case cases[] = {
      {"a.jpg", true, false},  {"A.JPG", true, false},  {"a.jpeg", true, false}, {"a.PNG", true, false},
      {"a.webp", true, false}, {"a.bmp", true, false},  {"a.gif", true, false},  {"a.tif", true, false},
      {"a.TIFF", true, false}, {"b.Cr3", true, true},   {"b.dng", true, true},   {"b.NEF", true, true},
      {"b.mrw", true, true},   {"b.x3f", true, true},   {"b.raw", true, true},   {"a.txt", false, false},
      {"noext", false, false}, {".jpg", false, false},  {"a.", false, false},    {"a.jpg.txt", false, false},
      {"a.txt.jpg", true, false}, {"dir.d/x", false, false}, {"a.j\xffg", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_image_path(c.name), c.photo) << c.name;
    EXPECT_EQ(is_raw_path(c.name), c.raw) << c.name;
  }
}

TEST(FileTimes, UnixMilliseconds) {
  // Nanoseconds are cut, not rounded: 987654321 ns is 987.65 ms and gives 987, added to 1700000000
  // * 1000.
  EXPECT_EQ(unix_ms({1700000000, 987654321}), 1700000000987u);
  EXPECT_EQ(unix_ms({0, 0}), 0u);
  EXPECT_EQ(unix_ms({0, 5'000'000}), 5u);
  // One millisecond before 1970. The result is unsigned, so a negative time is clamped to 0
  // instead of wrapping to a huge number that would sort as the newest.
  EXPECT_EQ(unix_ms({-1, 999'000'000}), 0u);
}

using FolderListing = LibraryTest;

// Keeps the order of the entries, so a test can either check that order or sort the copy first.
std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.filename().string());
  return out;
}

TEST_F(FolderListing, ListsExactlyThePhotosNeverThroughLinks) {
  put(lib / "A.JPG");
  put(lib / "b.Cr3");
  put(lib / "notes.txt");
  put(lib / "README");
  put(lib / ".jpg");
  put(lib / "sub" / "c.png");
  put(base / "elsewhere" / "far.jpg");
  fs::create_symlink(lib / "A.JPG", lib / "linked.jpg");
  fs::create_directory_symlink(base / "elsewhere", lib / "linkdir");
  // Following this link would reach c.png a second time; following linkdir would bring in far.jpg
  // from outside the folder.
  fs::create_directory_symlink(lib / "sub", lib / "again");
  // A FIFO with a photo's extension: the name alone is not enough, the entry must be a regular
  // file.
  ASSERT_EQ(::mkfifo((lib / "pipe.jpg").c_str(), 0644), 0);
  // c.png keeps the time it was written, so it sorts first in the recursive listing and
  // deep.back() below is one of these two.
  for (const char* n : {"A.JPG", "b.Cr3"}) set_mtime(lib / n, 1000);

  auto flat = list_folder(lib.native(), false).value();
  std::vector<std::string> got = names(flat);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A.JPG", "b.Cr3"}));

  auto deep = list_folder(lib.native(), true).value();
  got = names(deep);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A.JPG", "b.Cr3", "c.png"}));
  for (const auto& e : deep) {
    EXPECT_EQ(e.is_raw, e.path.filename() == "b.Cr3");
    EXPECT_EQ(e.sidecar, SidecarMeta{});
    EXPECT_EQ(e.size_bytes, 1u);
  }
  auto j = folder_entry_json(deep.back());
  // One search checks that both thumbnail fields are present, null and next to each other.
  EXPECT_EQ(j.dump().find(R"("thumbBase64":null,"thumbMime":null)") != std::string::npos, true);
  // The keys come out in the order they were inserted, not alphabetically, and that order is part
  // of what is checked.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "fileName", "sizeBytes", "modifiedMs", "isRaw", "sidecar", "thumbBase64",
                                            "thumbMime"}));
}

TEST_F(FolderListing, NewestFirstAndWalkOrderForEqualTimes) {
  // Equal times everywhere: the answer is the walk order, folders depth first, the subfolder
  // listed last visited first.
  for (const char* p : {"r1.jpg", "r2.jpg", "d1/x.jpg", "d1/d1a/y.jpg", "d2/z.jpg"}) put(lib / p);
  // All five files get the same time, so sorting by time cannot tell them apart and the order of
  // the walk shows through.
  for (const char* p : {"r1.jpg", "r2.jpg", "d1/x.jpg", "d1/d1a/y.jpg", "d2/z.jpg"}) set_mtime(lib / p, 5000);
  std::vector<std::string> root_files, root_dirs;
  // The order of a raw directory read differs between file systems, so the expected answer is
  // built from the same kind of read. The folder must not change between this read and the
  // listing.
  DIR* d = ::opendir(lib.c_str());
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "r1.jpg" || n == "r2.jpg") root_files.push_back(n);
    if (n == "d1" || n == "d2") root_dirs.push_back(n);
  }
  ::closedir(d);
  // Files of a folder come before those of its subfolders, in the order the directory gave them.
  std::vector<std::string> want = root_files;
  // If the directory lists d1 and then d2, d2 is visited first: z, then d1's x, then y from
  // d1/d1a. The other way round d1 is finished first, d1a included, before d2 is entered.
  if (root_dirs.back() == "d2") want.insert(want.end(), {"z.jpg", "x.jpg", "y.jpg"});
  else want.insert(want.end(), {"x.jpg", "y.jpg", "z.jpg"});
  // This holds only if sorting by time keeps the order of entries with equal times.
  EXPECT_EQ(names(list_folder(lib.native(), true).value()), want);

  // Different times sort newest first; before 1970 counts as 0 and sorts last.
  set_mtime(lib / "d2/z.jpg", 9000, 123456789);
  // One day before 1970, which is clamped to 0 and so falls behind the files left at 5000 s.
  set_mtime(lib / "r2.jpg", -86400);
  auto entries = list_folder(lib.native(), true).value();
  EXPECT_EQ(entries.front().path.filename(), "z.jpg");
  // 9000 s and 123456789 ns give 9000 * 1000 + 123 ms.
  EXPECT_EQ(entries.front().modified_ms, 9000123u);
  EXPECT_EQ(entries.back().path.filename(), "r2.jpg");
  EXPECT_EQ(entries.back().modified_ms, 0u);
  // One of the three files still at 5000 s; which one depends on the walk, so only the time is
  // checked.
  EXPECT_EQ(entries[1].modified_ms, 5000000u);
}

TEST_F(FolderListing, FiveThousandPhotosAtMost) {
  // Exactly the limit. The files are empty, as the limit counts photos and not bytes.
  for (int i = 0; i < 5000; ++i) put(lib / ("p" + std::to_string(i) + ".jpg"), "");
  put(lib / "sub" / "deep.jpg", "");
  EXPECT_EQ(list_folder(lib.native(), false).value().size(), 5000u);
  // The 5001st photo, found only by the recursive walk, makes the whole call fail; the list is not
  // cut to 5000. The tag listing keeps the same limit and text.
  EXPECT_EQ(list_folder(lib.native(), true).error(), "folder exceeds the 5000 image limit; choose a narrower folder");
  EXPECT_EQ(list_folder_tags(lib.native(), true).error(), "folder exceeds the 5000 image limit; choose a narrower folder");
}

// A bad sidecar must not cost the photo its entry: one photo has a good record, one a record a
// byte too large, and one a folder where the record should be. The last two are listed with
// default metadata.
TEST_F(FolderListing, SidecarsAreRead) {
  put(lib / "a.jpg");
  put(lib / "a.jpg.qsmeta.json", R"({"rating":4,"tags":["sky"],"colorLabel":"red","flag":null,"updatedAt":7})");
  put(lib / "b.jpg");
  put(lib / "b.jpg.qsmeta.json", std::string(kSidecarMaxBytes + 1, ' '));
  fs::create_directories(lib / "c.jpg.qsmeta.json");
  put(lib / "c.jpg");
  auto entries = list_folder(lib.native(), false);
  for (const auto& e : entries.value()) {
    if (e.path.filename() == "a.jpg") {
      EXPECT_EQ(e.sidecar.rating, 4);
      EXPECT_EQ(e.sidecar.tags, std::vector<std::string>{"sky"});
      EXPECT_EQ(e.sidecar.updated_at, 7u);
    } else {
      EXPECT_EQ(e.sidecar, SidecarMeta{}) << e.path;
    }
  }
}

TEST_F(FolderListing, FolderErrorsAndUnreadableFolders) {
  put(lib / "file.jpg");
  EXPECT_EQ(list_folder((lib / "file.jpg").native(), false).error(), "not a directory: " + (lib / "file.jpg").string());
  EXPECT_EQ(list_folder(outside.native(), false).error(), "path outside allowed scope: " + outside.string());
  // rfind with position 0 tests for a prefix; the system's own message follows and is not
  // compared.
  EXPECT_EQ(list_folder("relative/none", false).error().rfind("path canonicalize failed: relative/none: ", 0), 0u);
  // The file does not exist yet, so resolving the path fails before its extension is looked at.
  // Once it has been created, the same call gets as far as the extension.
  EXPECT_EQ(build_folder_entry((lib / "notes.txt").native()).error().rfind("path canonicalize failed: ", 0), 0u);
  put(lib / "notes.txt");
  EXPECT_EQ(build_folder_entry((lib / "notes.txt").native()).error(), "not a supported image file");
  // The extension fits, but a folder is not a file. It stays empty, so it adds nothing to the
  // recursive listing below.
  fs::create_directories(lib / "dir.jpg");
  EXPECT_EQ(build_folder_entry((lib / "dir.jpg").native()).error(), "not a supported image file");


  // A folder whose path exceeds PATH_MAX cannot be opened: it is reported and skipped.
  fs::path deep = lib;
  // The deep tree is made through folder descriptors, because a call given the full path would
  // itself fail beyond PATH_MAX (4096 on Linux). Each step passes one name of 200 bytes.
  int fd = ::open(lib.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string name(200, 'd');
  // Each level adds 201 bytes, the name and its slash, so the loop ends with a path of at least
  // 4200 bytes.
  while (deep.native().size() < 4200) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // The descriptor of the parent is closed before this one takes its place, so one folder is
    // open at a time however deep the tree gets.
    fd = next;
    deep /= name;
  }
  ::close(fd);
  ::testing::internal::CaptureStderr();
  auto entries = list_folder(lib.native(), true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The folder that cannot be opened does not fail the listing; photos found elsewhere are still
  // returned.
  EXPECT_EQ(names(entries.value()), std::vector<std::string>{"file.jpg"});
  EXPECT_EQ(err.rfind("[DAM] read_dir " + lib.string() + "/ddd", 0), 0u) << err;
  // The searched text is 35 characters long, so a distance of 35 from the end means that the
  // message ends with it. 36 is Linux's ENAMETOOLONG.
  EXPECT_EQ(err.size() - err.rfind(": File name too long (os error 36)\n"), 35u) << err;
  // Nothing below the first folder that fails to open is visited, so one line is logged even if
  // deeper paths are too long as well.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(std::system(("rm -rf " + (lib / name).string()).c_str()), 0);
}

// A name that is not UTF-8 would come back from the page as another name (its lossy text), so it
// is left out, even beside a file that really has that other name; each folder logs one count.
TEST_F(FolderListing, NamesThatAreNotUtf8AreLeftOutWithOneLinePerFolder) {
  const std::string latin1 = "caf\xE9";                   // "café" in Latin-1
  // The three bytes are U+FFFD, the character that stands in for undecodable input.
  const std::string namesake = "caf\xEF\xBF\xBD";         // its lossy text, a real UTF-8 name
  put(lib / (latin1 + ".jpg"));
  put(lib / (latin1 + "2.jpg"));
  put(lib / (namesake + ".jpg"));
  put(lib / "sub" / (latin1 + ".jpg"));
  fs::create_directories(lib / (latin1 + "-dir"));
  fs::create_directories(lib / (namesake + "-dir"));
  const fs::path log_file = base / "logs" / "Orvelo.log";
  // Sends warnings to a file that the test can read back.
  log::install(log_file, log::Level::Warn, stderr);

  auto entries = list_folder(lib.native(), true);
  EXPECT_EQ(names(entries.value()), std::vector<std::string>{namesake + ".jpg"});
  auto dirs = list_subdirectories(lib.native()).value();
  std::vector<std::string> dir_names;
  for (const auto& d : dirs) dir_names.push_back(d.name);
  std::sort(dir_names.begin(), dir_names.end());
  EXPECT_EQ(dir_names, (std::vector<std::string>{namesake + "-dir", "sub"}));

  const std::string text = slurp(log_file);
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // 3 names in the library (two files, one folder), once for each of the two calls; 1 in sub.
  EXPECT_EQ(count(lib.string() + ": left out 3 entries whose names are not valid UTF-8"), 2u) << text;
  EXPECT_EQ(count((lib / "sub").string() + ": left out 1 entries whose names are not valid UTF-8"), 1u) << text;
  // Two from lib and one from sub make three, so no other folder logged such a line.
  EXPECT_EQ(count("not valid UTF-8"), 3u) << text;
  // Points logging at another file and level, so the setup above does not outlast this test.
  log::install(base / "logs" / "after.log", log::Level::Error, stderr);
}

TEST_F(FolderListing, Subdirectories) {
  for (const char* d : {"b", "a", "B", ".git", "a/nested"}) fs::create_directories(lib / d);
  put(lib / "c");
  fs::create_directory_symlink(lib / "a", lib / "alink");
  auto dirs = list_subdirectories(lib.native()).value();
  // Left out are the file c, the link alink, the hidden .git and a/nested, which is not a direct
  // child. The check stops the test here if the count is off, since the lines below index into the
  // list.
  ASSERT_EQ(dirs.size(), 3u);
  // Names sort by byte value, so upper-case B (0x42) comes before a (0x61).
  EXPECT_EQ(dirs[0].name, "B");
  EXPECT_EQ(dirs[1].name, "a");
  EXPECT_EQ(dirs[2].name, "b");
  EXPECT_EQ(dirs[1].path, (lib / "a").string());
  EXPECT_EQ(list_subdirectories((lib / "c").native()).error(), "not a directory: " + (lib / "c").string());
  EXPECT_TRUE(list_subdirectories((lib / "a" / "nested").native()).value().empty());
}

TEST_F(FolderListing, TagsOfAFolder) {
  put(lib / "a.jpg");
  put(lib / "a.jpg.qsmeta.json", R"({"tags":["sky","tree"]})");
  put(lib / "b.jpg");
  put(lib / "b.jpg.qsmeta.json", R"({"tags":["Sky","sky"]})");
  put(lib / "sub" / "c.jpg");
  put(lib / "sub" / "c.jpg.qsmeta.json", R"({"tags":["deep"]})");
  // Tags of all photos are merged, sorted by byte and freed of exact duplicates: sky is in both
  // records and appears once, while Sky stays a tag of its own.
  EXPECT_EQ(list_folder_tags(lib.native(), false).value(), (std::vector<std::string>{"Sky", "sky", "tree"}));
  EXPECT_EQ(list_folder_tags(lib.native(), true).value(), (std::vector<std::string>{"Sky", "deep", "sky", "tree"}));
}

}  // namespace
}  // namespace orvelo::dam
