/*
 * Checks the JSON record kept beside a photo: its text form, its strict parsing, the clean-up of
 * tags, and the update that reads, changes and rewrites it. The helpers for splitting paths,
 * bounded reads, destination checks and writing through temporary files are tested on their own
 * first; their error texts turn up again in the update tests. SidecarUpdate gives each test one
 * photo and the path of its record. Updates share one process-wide lock with a failure mark, so a
 * test that sets the mark has to clear it. The batch tests expect one result per element, in input
 * order.
 */
#include "commands/dam_sidecar.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <thread>

#include "dam_fixture.h"

namespace orvelo::dam {
namespace {

using testing::LibraryTest;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;

// Built from the source folder given at compile time, so the tests do not depend on the working
// directory.
const fs::path kGolden = fs::path(ORVELO_SOURCE_DIR) / "tests/dam/golden";

TEST(SidecarFileForm, MatchesGoldenFiles) {
  SidecarMeta full;
  full.rating = 3;
  // One tag needs every kind of escape: quotes, a backslash, a tab and a control byte. The escape
  // \x01 ends there because n is not a hex digit. The last tag is beyond ASCII.
  full.tags = {"sky", "Sky", "say \"cheese\" \\ now\tor\x01never", "été 東京"};
  full.color_label = "red";
  full.flag = "pick";
  full.updated_at = 1718000000123;
  // Compared byte for byte, so indentation, key order and escaping are all fixed by the golden
  // file.
  EXPECT_EQ(sidecar_file_text(full), slurp(kGolden / "sidecar_full.qsmeta.json"));
  EXPECT_EQ(sidecar_file_text(SidecarMeta{}), slurp(kGolden / "sidecar_default.qsmeta.json"));
  EXPECT_EQ(sidecar_json(SidecarMeta{}).dump(), R"({"rating":0,"tags":[],"colorLabel":null,"flag":null,"updatedAt":0})");
  // What is written reads back unchanged.
  EXPECT_EQ(parse_sidecar(sidecar_file_text(full)).value(), full);
}

TEST(SidecarReading, StrictFieldRules) {
  struct Case {
    const char* text;
    bool valid;
    // Rows that give no rating expect the default of 0.
    uint8_t rating = 0;
  };
  // Reading takes any rating that fits a byte, 0 to 255, although an update accepts only 0 to 5.
  // Unknown keys are ignored, but a key given twice is refused, and so is a key together with its
  // alias. Null is allowed for the label and the flag, not for the rating or the tags. The largest
  // updatedAt is 2^64 - 1.
  const Case cases[] = {
      {"{}", true},
      {R"({"rating":9,"other":{"x":[1,2]}})", true, 9},
      {R"({"rating":255})", true, 255},
      {R"({"rating":256})", false},
      {R"({"rating":-1})", false},
      {R"({"rating":2.5})", false},
      {R"({"rating":null})", false},
      {R"({"rating":"3"})", false},
      {R"({"rating":1,"rating":2})", false},
      {R"({"tags":"sky"})", false},
      {R"({"tags":["a",1]})", false},
      {R"({"tags":null})", false},
      {R"({"colorLabel":null,"flag":null})", true},
      {R"({"colorLabel":5})", false},
      {R"({"colorLabel":"red","color_label":"blue"})", false},
      {R"({"updatedAt":-5})", false},
      {R"({"updatedAt":18446744073709551615})", true},
      {R"({"updatedAt":1,"updated_at":2})", false},
      {R"({"flag":"pick"} x)", false},
      {R"([3,[],null,null,0])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto m = parse_sidecar(c.text);
    EXPECT_EQ(m.ok(), c.valid) << c.text << (m ? "" : " -> " + m.error());
    if (m && c.valid) EXPECT_EQ(m->rating, c.rating) << c.text;
  }
  // Used alone, the snake_case aliases are accepted in place of the camelCase keys.
  auto aliased = parse_sidecar(R"({"color_label":"blue","updated_at":42,"tags":["x"]})").value();
  EXPECT_EQ(aliased.color_label, "blue");
  EXPECT_EQ(aliased.updated_at, 42u);
  EXPECT_EQ(aliased.tags, std::vector<std::string>{"x"});
}

TEST(SidecarTags, NormalizedAsGiven) {
  // Tags are trimmed before duplicates are removed, so " sky " and "sky" become one, and the first
  // occurrence sets the position. Case is kept and tells tags apart.
  EXPECT_EQ(normalize_tags({" sky ", "sky", "", "Sky"}), (std::vector<std::string>{"sky", "Sky"}));
  // Trimming covers Unicode white space, here the ideographic space and the no-break space.
  EXPECT_EQ(normalize_tags({"\u3000\t wide \u00a0", "   "}), std::vector<std::string>{"wide"});
  const std::string b64(64, 'a'), b65(65, 'b');
  // A tag that is too long is dropped, not cut to fit.
  EXPECT_EQ(normalize_tags({b65, b64}), std::vector<std::string>{b64});
  // 64 bytes of UTF-8 is the limit, not 64 characters.
  std::string e22;
  for (int i = 0; i < 22; ++i) e22 += "é";  // 44 bytes
  std::string e33 = e22;
  // 33 characters would pass a limit counted in characters; their 66 bytes do not.
  for (int i = 0; i < 11; ++i) e33 += "é";  // 66 bytes
  EXPECT_EQ(normalize_tags({e33, e22}), std::vector<std::string>{e22});
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("t" + std::to_string(i));
  auto kept = normalize_tags(forty);
  // The first 32 tags in the given order are kept, t0 to t31, and the rest are dropped without an
  // error.
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "t0");
  EXPECT_EQ(kept.back(), "t31");
  // Duplicates do not count towards the 32.
  std::vector<std::string> dup(10, "same");
  // The ten copies take a single place, index 0, so t0 lands at index 1 and t30 at index 31.
  dup.insert(dup.end(), forty.begin(), forty.end());
  EXPECT_EQ(normalize_tags(dup).size(), 32u);
  EXPECT_EQ(normalize_tags(dup)[31], "t30");
}

TEST(SplitParentName, FollowsPathComponents) {
  struct Case {
    const char* path;
    std::optional<std::string> parent, name;
  };
  // A trailing slash and a "." in the middle are skipped. ".." has a parent but no name, and a
  // bare name has an empty parent, which is not the same as none. The root and the empty path have
  // neither.
  const Case cases[] = {
      {"/", std::nullopt, std::nullopt},
      {"/a", "/", "a"},
      {"/a/b/", "/a", "b"},
      {"/a/./b", "/a", "b"},
      {"report.csv", "", "report.csv"},
      {"/a/..", "/a", std::nullopt},
      {"./x", ".", "x"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = split_parent_name(c.path);
    // Turned into optional text, so that an empty parent and a missing one stay apart in the
    // comparison.
    EXPECT_EQ(r.parent ? std::optional<std::string>(r.parent->string()) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(r.name ? std::optional<std::string>(r.name->string()) : std::nullopt, c.name) << c.path;
  }
}

using ReadFileBounded = LibraryTest;

TEST_F(ReadFileBounded, LimitsTypesAndPrefixes) {
  put(lib / "max", std::string(1000, 'a'));
  put(lib / "over", std::string(1001, 'a'));
  // The limit is inclusive: 1000 bytes pass and 1001 are an error, not a shortened read.
  EXPECT_EQ(read_file_bounded(lib / "max", 1000).value().size(), 1000u);
  EXPECT_EQ(read_file_bounded(lib / "over", 1000).error(), "metadata read exceeds 1000 bytes or is not a file");
  // A folder gets the same message as a file that is too large.
  EXPECT_EQ(read_file_bounded(lib, 1000).error(), "metadata read exceeds 1000 bytes or is not a file");
  EXPECT_EQ(read_file_bounded(lib / "missing", 10).error(),
            "open " + (lib / "missing").string() + ": No such file or directory (os error 2)");
  // A FIFO is refused at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((lib / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(read_file_bounded(lib / "pipe", 10).error(), "metadata read exceeds 10 bytes or is not a file");

  // A rule ends the read at the length it answers; without an answer the file is read whole.
  std::string big(3 << 20, 'z');
  put(lib / "big", big);
  size_t calls = 0;
  // The rule sees the bytes read so far and may name the length at which to stop.
  auto head = read_file_bounded(lib / "big", kImageReadMaxBytes, [&](std::span<const uint8_t> h) -> std::optional<size_t> {
    ++calls;
    return h.size() >= 100 ? std::optional<size_t>(100) : std::nullopt;
  });
  // The read may already have gone further than 100 bytes; the result is cut to the length the
  // rule gave.
  EXPECT_EQ(head.value().size(), 100u);
  // The first piece read already held 100 bytes, so the rule was asked once and reading stopped
  // there, well short of 3 MiB.
  EXPECT_EQ(calls, 1u);
  auto whole = read_file_bounded(lib / "big", kImageReadMaxBytes, [](std::span<const uint8_t>) { return std::optional<size_t>(); });
  EXPECT_EQ(whole.value().size(), big.size());
  // A rule does not lift the limit: a file of 3 MiB is refused at 1 MiB when the rule gives no
  // answer.
  EXPECT_EQ(read_file_bounded(lib / "big", 1 << 20, [](auto) { return std::optional<size_t>(); }).error(),
            "metadata read exceeds 1048576 bytes or is not a file");
}

using MetadataDestination = LibraryTest;

// A destination may be a new name or an existing regular file in an allowed folder. The checks
// return the path to write to, so callers should go on with that one and not with the path they
// passed in.
TEST_F(MetadataDestination, ValidatesParentNameAndKind) {
  put(lib / "file.txt");
  fs::create_directories(lib / "dir.csv");
  fs::create_symlink(lib / "file.txt", lib / "link.csv");
  EXPECT_EQ(validate_metadata_destination(lib / "new.csv").value(), lib / "new.csv");
  EXPECT_EQ(validate_metadata_destination(lib / "file.txt").value(), lib / "file.txt");
  EXPECT_EQ(validate_metadata_destination("/").error(), "metadata destination has no parent");
  // file.txt exists but cannot hold other files.
  EXPECT_EQ(validate_metadata_destination(lib / "file.txt" / "x.csv").error(), "metadata destination parent is not a directory");
  EXPECT_EQ(validate_metadata_destination(lib / "..").error(), "metadata destination has no filename");
  EXPECT_EQ(validate_metadata_destination(lib / "dir.csv").error(),
            "metadata destination must be a regular file, not a link: " + (lib / "dir.csv").string());
  // The link points to a regular file and is refused all the same: the entry itself is examined,
  // not what it leads to.
  EXPECT_EQ(validate_metadata_destination(lib / "link.csv").error(),
            "metadata destination must be a regular file, not a link: " + (lib / "link.csv").string());
  EXPECT_EQ(validate_metadata_destination(outside / "x.csv").error(), "path outside allowed scope: " + outside.string());
  // A missing parent folder is an error and is not created.
  EXPECT_EQ(validate_metadata_destination(lib / "nope" / "x.csv").error().rfind("path canonicalize failed: ", 0), 0u);
  // The parent is canonicalised: a folder reached through a link names its target.
  fs::create_directory_symlink(lib, base / "via");
  EXPECT_EQ(validate_metadata_destination(base / "via" / "r.csv").value(), lib / "r.csv");
}

using AtomicWrite = LibraryTest;

TEST_F(AtomicWrite, ReplacesThroughUniqueTemporaryFiles) {
  const std::string a = "first", b = "second";
  // The span only points into the string, so the string must live until the write returns; a and b
  // do.
  auto bytes = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(write_metadata_atomically(lib / "m.json", bytes(a)));
  ASSERT_TRUE(write_metadata_atomically(lib / "m.json", bytes(b)));
  EXPECT_EQ(slurp(lib / "m.json"), b);

  // Names already taken are skipped; 32 taken names in a row give up and write nothing.
  const std::string pid = std::to_string(::getpid());
  // Rebuilds the name of a temporary file from the process ID and a running number, so the test
  // can occupy names before the writer gets to them.
  auto taken = [&](uint64_t n) { return lib / (".qsmeta-" + pid + "-" + std::to_string(n) + ".tmp"); };
  // Asking for the number does not use it up, as the count of six below shows. No other metadata
  // write may run in this process meanwhile, or the numbers would shift.
  uint64_t next = next_metadata_temp_number();
  for (uint64_t n = next; n < next + 5; ++n) put(taken(n), "occupied");
  ASSERT_TRUE(write_metadata_atomically(lib / "m.json", bytes(a)));
  EXPECT_EQ(slurp(lib / "m.json"), a);
  // Five occupied names skipped and one used.
  EXPECT_EQ(next_metadata_temp_number(), next + 6);
  // Occupied files keep their content, so a name that is taken is passed over and not overwritten.
  for (uint64_t n = next; n < next + 5; ++n) EXPECT_EQ(slurp(taken(n)), "occupied");

  next = next_metadata_temp_number();
  for (uint64_t n = next; n < next + 32; ++n) put(taken(n), "occupied");
  // The old content has to survive this, which the next line checks: the target is replaced only
  // once a complete temporary file exists.
  EXPECT_EQ(write_metadata_atomically(lib / "m.json", bytes(b)).error(), "could not create unique metadata temporary file");
  EXPECT_EQ(slurp(lib / "m.json"), a);

  // Nothing of our own is left behind.
  size_t temps = 0;
  // The occupied files made above are still there and are told apart by their content; anything
  // else with this prefix would be a leftover of the writer.
  for (const auto& e : fs::directory_iterator(lib))
    if (e.path().filename().string().rfind(".qsmeta-", 0) == 0 && slurp(e.path()) != "occupied") ++temps;
  EXPECT_EQ(temps, 0u);
}

// One small photo and the path where its record belongs. The record does not exist at the start,
// so a test that needs one writes it to side.
class SidecarUpdate : public LibraryTest {
 protected:
  void SetUp() override {
    // Runs first because the lines below use lib.
    LibraryTest::SetUp();
    photo = lib / "IMG_0001.JPG";
    put(photo, "\xFF\xD8\xFF\xD9");
    // The suffix is added to the full name, extension included, so a JPEG and a RAW file with the
    // same stem have separate records.
    side = lib / "IMG_0001.JPG.qsmeta.json";
  }
  // The fields of a change are, in order, rating, tags, colour label and flag. std::nullopt leaves
  // a field as it is.
  Expected<SidecarMeta> update(SidecarChange c) { return update_sidecar(photo.native(), c); }
  fs::path photo, side;
};

TEST_F(SidecarUpdate, FirstUpdateCreatesTheFileInItsForm) {
  EXPECT_EQ(sidecar_path(photo), side);
  // A missing record reads as the defaults, and reading does not create the file.
  EXPECT_EQ(read_sidecar(photo).value(), SidecarMeta{});
  EXPECT_FALSE(fs::exists(side));
  // Taken before the update, so the stored time must lie between this value and one minute later.
  const uint64_t before = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count());
  // The label and the flag are trimmed and put in lower case; the tags go through the same
  // clean-up as normalize_tags.
  auto m = update({3, std::vector<std::string>{" sky ", "sky", "", "Sky"}, "  RED ", "Pick"}).value();
  EXPECT_EQ(m.rating, 3);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"sky", "Sky"}));
  EXPECT_EQ(m.color_label, "red");
  EXPECT_EQ(m.flag, "pick");
  EXPECT_GE(m.updated_at, before);
  EXPECT_LE(m.updated_at, before + 60'000);
  // The exact text: two spaces of indentation, own key order and no line break at the end.
  EXPECT_EQ(slurp(side), "{\n  \"rating\": 3,\n  \"tags\": [\n    \"sky\",\n    \"Sky\"\n  ],\n  \"colorLabel\": \"red\",\n"
                         "  \"flag\": \"pick\",\n  \"updatedAt\": " + std::to_string(m.updated_at) + "\n}");
  EXPECT_EQ(read_sidecar(photo).value(), m);
}

TEST_F(SidecarUpdate, EachFieldChangesOnlyWhenGiven) {
  // A record written by hand, with aliases, an unknown key and a rating that an update would
  // refuse.
  put(side, R"({"rating":9,"tags":["keep"],"color_label":"blue","flag":"reject","updated_at":5,"extra":1})");
  // A change without any field still rewrites the file.
  auto m = update({std::nullopt, std::nullopt, std::nullopt, std::nullopt}).value();
  // The range check applies to the rating given in a change, not to the one already stored, so the
  // 9 survives.
  EXPECT_EQ(m.rating, 9);
  EXPECT_EQ(m.tags, std::vector<std::string>{"keep"});
  EXPECT_EQ(m.color_label, "blue");
  EXPECT_EQ(m.flag, "reject");
  // The aliases are read; the file is rewritten with the record's own keys.
  const std::string text = slurp(side);
  EXPECT_NE(text.find("\"colorLabel\": \"blue\""), std::string::npos);
  EXPECT_NE(text.find("\"updatedAt\": "), std::string::npos);
  EXPECT_EQ(text.find("color_label"), std::string::npos);

  // Empty is not the same as absent: 0, an empty list and blank text overwrite the stored values,
  // and a blank label or flag becomes null.
  m = update({0, std::vector<std::string>{}, "", "  "}).value();
  EXPECT_EQ(m.rating, 0);
  EXPECT_TRUE(m.tags.empty());
  EXPECT_EQ(m.color_label, std::nullopt);
  EXPECT_EQ(m.flag, std::nullopt);
  EXPECT_EQ(update({5, std::nullopt, "PURPLE", "REJECT"}).value().color_label, "purple");
}

TEST_F(SidecarUpdate, RefusalsLeaveTheSidecarAsItWas) {
  ASSERT_TRUE(update({2, std::nullopt, "green", std::nullopt}));
  // The text includes updatedAt, so comparing it also catches a rewrite with otherwise equal
  // values at a later time.
  const std::string kept = slurp(side);
  struct Case {
    SidecarChange change;
    std::string error;
  };
  // The third row combines a valid rating and valid tags with a bad colour, and none of it may be
  // stored. The fourth shows that the message quotes the value after trimming and lower-casing,
  // which also turns the full-width R into its small form.
  const Case cases[] = {
      {{6, std::nullopt, std::nullopt, std::nullopt}, "rating must be 0..5"},
      {{255, std::nullopt, std::nullopt, std::nullopt}, "rating must be 0..5"},
      {{1, std::vector<std::string>{"new"}, "orange", std::nullopt}, "invalid color_label: orange"},
      {{1, std::nullopt, " Ｒed ", std::nullopt}, "invalid color_label: ｒed"},
      {{1, std::nullopt, "red", "Maybe"}, "invalid flag: maybe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update(c.change).error(), c.error);
    EXPECT_EQ(slurp(side), kept);
  }
}

TEST_F(SidecarUpdate, DamagedSidecarsAreNeverOverwritten) {
  const std::string big(kSidecarMaxBytes + 1, ' ');
  struct Case {
    std::string content;
    std::string error_start;
  };
  const Case cases[] = {
      {big, "metadata read exceeds 1048576 bytes or is not a file"},
      {"{\"rating\":", "invalid sidecar " + side.string() + ": "},
      {R"({"rating":256})", "invalid sidecar " + side.string() + ": "},
      {R"({"tags":["a"],"tags":["b"]})", "invalid sidecar " + side.string() + ": "},
  };
  for (const auto& c : cases) {
    put(side, c.content);
    auto r = update({1, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(r) << c.content.substr(0, 20);
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // Starting again from defaults would wipe out whatever the damaged file still holds, so the
    // update fails and the bytes stay.
    EXPECT_EQ(slurp(side), c.content);
    // The lenient read hides the same damage and gives the defaults.
    EXPECT_EQ(read_sidecar_or_default(photo), SidecarMeta{});
  }
  // Exactly 1 MiB is still a sidecar.
  std::string max = R"({"rating":4})";
  // Pads with spaces, which JSON allows after the value, so only the size limit is being tested.
  max.resize(kSidecarMaxBytes, ' ');
  put(side, max);
  EXPECT_EQ(update({std::nullopt, std::nullopt, std::nullopt, std::nullopt}).value().rating, 4);
}

TEST_F(SidecarUpdate, LinksAndFoldersInPlaceOfTheSidecarAreRefused) {
  const fs::path target = lib / "target.json";
  put(target, R"({"rating":1})");
  fs::create_symlink(target, side);
  // Writing through the link would change target.json, and renaming over it would replace the
  // link. Both are ruled out by the two checks that follow.
  EXPECT_EQ(update({3, std::nullopt, std::nullopt, std::nullopt}).error(),
            "metadata destination must be a regular file, not a link: " + side.string());
  EXPECT_EQ(slurp(target), R"({"rating":1})");
  EXPECT_TRUE(fs::is_symlink(side));
  // Removes the link itself, not its target, and makes room for the folder.
  fs::remove(side);
  fs::create_directory(side);
  EXPECT_EQ(update({3, std::nullopt, std::nullopt, std::nullopt}).error(),
            "metadata destination must be a regular file, not a link: " + side.string());
}

TEST_F(SidecarUpdate, PathChecks) {
  EXPECT_EQ(update_sidecar(lib.native(), {}).error(), "not a file: " + lib.string());
  EXPECT_EQ(update_sidecar((lib / "missing.jpg").native(), {}).error().rfind("path canonicalize failed: ", 0), 0u);
  put(outside / "o.jpg");
  EXPECT_EQ(update_sidecar((outside / "o.jpg").native(), {}).error(), "path outside allowed scope: " + (outside / "o.jpg").string());
  // The refusal comes before any write, so nothing appears outside the allowed folder.
  EXPECT_FALSE(fs::exists(outside / "o.jpg.qsmeta.json"));
  // A photo reached through a link keeps its sidecar beside the link's target.
  fs::create_directories(lib / "real");
  put(lib / "real" / "p.jpg");
  fs::create_symlink(lib / "real" / "p.jpg", lib / "alias.jpg");
  // The photo's path is resolved first and the record's name is made from the result, so one photo
  // has one record whichever way it is reached.
  ASSERT_TRUE(update_sidecar((lib / "alias.jpg").native(), {1, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(fs::exists(lib / "real" / "p.jpg.qsmeta.json"));
  EXPECT_FALSE(fs::exists(lib / "alias.jpg.qsmeta.json"));
}

TEST_F(SidecarUpdate, AHolderThatThrowsPoisonsTheLock) {
  try {
    // The guard is destroyed while the exception passes through, and that marks the lock as
    // failed. A holder that broke off halfway may have left things in an unknown state.
    SidecarUpdateGuard g(sidecar_update_lock());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // From then on each update is refused before it touches the file, until the mark is cleared.
  EXPECT_EQ(update({1, std::nullopt, std::nullopt, std::nullopt}).error(), "sidecar update lock poisoned");
  EXPECT_FALSE(fs::exists(side));
  // The lock belongs to the whole process. Without this reset, later updates in the same test
  // program would fail as well.
  sidecar_update_lock().failed = false;
  EXPECT_TRUE(update({1, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(SidecarUpdate, ConcurrentUpdatesOfOnePhotoAllLand) {
  // Each thread sets one field; the lock makes every read-change-write one unit.
  std::vector<std::thread> threads;
  // ASSERT_TRUE leaves only its own lambda, so a failure is recorded and the other threads still
  // finish and are joined.
  threads.emplace_back([&] { ASSERT_TRUE(update({4, std::nullopt, std::nullopt, std::nullopt})); });
  threads.emplace_back([&] { ASSERT_TRUE(update({std::nullopt, std::vector<std::string>{"t"}, std::nullopt, std::nullopt})); });
  threads.emplace_back([&] { ASSERT_TRUE(update({std::nullopt, std::nullopt, "yellow", std::nullopt})); });
  threads.emplace_back([&] { ASSERT_TRUE(update({std::nullopt, std::nullopt, std::nullopt, "pick"})); });
  for (auto& t : threads) t.join();
  auto m = read_sidecar(photo).value();
  // If two threads had read the record before either wrote it, the later write would have dropped
  // the other's field, and one of these four would still be at its default.
  EXPECT_EQ(m.rating, 4);
  EXPECT_EQ(m.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(m.color_label, "yellow");
  EXPECT_EQ(m.flag, "pick");
}

TEST(BatchUpdates, RecordReading) {
  // Unlike a sidecar file, a batch element does not take color_label as an alias: it is ignored,
  // even beside colorLabel.
  auto u = parse_batch_sidecar_updates(
               R"([{"path":"/a.jpg","rating":2,"tags":["x"],"colorLabel":"red","flag":null,"color_label":"ignored"},{"path":"/b.jpg"}])")
               .value();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].path, "/a.jpg");
  EXPECT_EQ(u[0].change.rating, 2);
  EXPECT_EQ(u[0].change.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(u[0].change.color_label, "red");
  // Null means the same as leaving the key out: no change. Clearing a flag takes blank text.
  EXPECT_EQ(u[0].change.flag, std::nullopt);
  EXPECT_FALSE(u[1].change.rating || u[1].change.tags || u[1].change.color_label || u[1].change.flag);
  // One bad element fails the whole parse. The cases are a list that is not a list, a missing or
  // non-text path, a rating beyond a byte, a repeated key, wrong types and an element that is not
  // an object.
  for (const char* bad : {R"({"path":"/a"})", R"([{"rating":1}])", R"([{"path":1}])", R"([{"path":"/a","rating":256}])",
                          R"([{"path":"/a","path":"/b"}])", R"([{"path":"/a","tags":"x"}])", R"([{"path":"/a","flag":true}])",
                          R"([5])"})
    EXPECT_FALSE(parse_batch_sidecar_updates(bad)) << bad;
}

using BatchUpdate = LibraryTest;

TEST_F(BatchUpdate, ElementsFailAlone) {
  put(lib / "a.jpg");
  put(lib / "c.jpg");
  // b.jpg is not created, so the middle element fails between two that work.
  std::vector<BatchSidecarUpdate> updates = {
      {(lib / "a.jpg").string(), {1, std::nullopt, std::nullopt, std::nullopt}},
      {(lib / "b.jpg").string(), {2, std::nullopt, std::nullopt, std::nullopt}},
      {(lib / "c.jpg").string(), {3, std::nullopt, std::nullopt, "pick"}},
  };
  // The call as a whole succeeds although one element fails; each result carries its own ok, error
  // and meta.
  auto r = batch_update_sidecar(updates).value();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["ok"], true);
  EXPECT_EQ(r[0]["error"], nullptr);
  EXPECT_EQ(r[0]["meta"]["rating"], 1);
  EXPECT_EQ(r[1]["path"], (lib / "b.jpg").string());
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[1]["meta"], nullptr);
  EXPECT_EQ(r[1]["error"].get<std::string>().rfind("path canonicalize failed: " + (lib / "b.jpg").string(), 0), 0u);
  EXPECT_EQ(r[2]["meta"]["flag"], "pick");
  // The first nine characters show that path is the first key of a result.
  EXPECT_EQ(r[0].dump().substr(0, 9), R"({"path":")");
  // The element after the failed one was really written to disk, not just reported.
  EXPECT_EQ(read_sidecar(lib / "c.jpg").value().rating, 3);

  // One more than the limit. The answer is a single error for the whole batch, with no results per
  // element.
  std::vector<BatchSidecarUpdate> many(5001, updates[0]);
  EXPECT_EQ(batch_update_sidecar(many).error(), "too many updates (max 5000)");
  EXPECT_EQ(read_sidecar(lib / "a.jpg").value().rating, 1);
  many.assign(5000, updates[1]);  // a missing photo fails fast
  // The one update that can succeed is in the last place, so its effect shows that a full batch of
  // 5000 is worked through to the end despite 4999 failures before it.
  many[4999] = updates[0];
  many[4999].change.rating = 5;
  EXPECT_EQ(batch_update_sidecar(many).value().size(), 5000u);
  EXPECT_EQ(read_sidecar(lib / "a.jpg").value().rating, 5);
}

}  // namespace
}  // namespace orvelo::dam
