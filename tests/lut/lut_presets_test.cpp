// The built-in presets: embedded texts, the rounding parser, the cached command answer and its log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/lut_icc.h"
#include "commands/lut_presets.h"
#include "core/log.h"
#include "lut/lut_test_util.h"
#include "lut_cube.h"

using namespace orvelo;
using namespace orvelo::cmd;

namespace {

// Eight data lines, 24 floats, and no TITLE line. It lives as long as the program, which lets
// test_texts hand out views of it.
const std::string kIdentity2 = "LUT_3D_SIZE 2\n" + lut_test::cube_data(lut_test::identity_values(2));

std::string read_text(const std::filesystem::path& p) {
  // A missing file reads as an empty string, so a search for a log line in it simply fails.
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count
  // separately.
  for (size_t i = haystack.find(needle); i != std::string::npos; i = haystack.find(needle, i + 1)) ++n;
  return n;
}

// Logging at Info into a temporary file, so the tests can read what was written.
class LoggedTest : public testing::Test {
 protected:
  // Each test logs into its own new folder, so counts and searches start from an empty log and
  // don't see lines from other tests.
  void SetUp() override { log::install(dir.path() / "test.log", log::Level::Info); }
  // The file is read again on each call, so the tests depend on a log line being readable as soon
  // as the logging call has returned.
  std::string logged() const { return read_text(dir.path() / "test.log"); }
  lut_test::TempDir dir;
};

TEST(PresetTexts, AreTheSixTablesWithTheirTitlesAndLengths) {
  // The lengths can be worked out: 729 lines of 27 bytes are 19683, and the header takes 69 bytes
  // plus the title. "Identity" has 8 characters, which gives 19760.
  struct Row {
    const char* id;
    const char* title;
    size_t length;
  } rows[] = {
      {"kodak_portra_400", "Kodak Portra 400", 19768},
      {"fuji_velvia_50", "Fuji Velvia 50", 19766},
      {"ilford_hp5_bw", "Ilford HP5 B&W", 19766},
      {"cinematic_teal_orange", "Cinematic Teal-Orange", 19773},
      {"vintage_70s_fade", "Vintage 70s Fade", 19768},
      {"identity", "Identity", 19760},
  };
  // Fatal, because the loop indexes the preset rows by the length of the expected ones.
  ASSERT_EQ(lut_preset_rows().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_STREQ(lut_preset_rows()[i].id, rows[i].id);
    EXPECT_EQ(lut_preset_rows()[i].filename, std::string(rows[i].id) + ".cube");
    const auto text = lut_preset_text(rows[i].id);
    // Fatal, because the text is dereferenced right below.
    ASSERT_TRUE(text) << rows[i].id;
    EXPECT_EQ(text->size(), rows[i].length) << rows[i].id;
    EXPECT_TRUE(text->starts_with("TITLE \"" + std::string(rows[i].title) +
                                  "\"\nLUT_3D_SIZE 9\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n"))
        << rows[i].id;
    // Four header lines and 9 * 9 * 9 entries, each ending in a newline.
    EXPECT_EQ(count_of(std::string(*text), "\n"), 4u + 729u) << rows[i].id;
  }
  // An unknown id gives an empty optional.
  EXPECT_FALSE(lut_preset_text("sepia"));
}

TEST(PresetTexts, QuotedLinesOfTheFormulas) {
  // The newlines around each quoted line make it match a whole line and not the end of a longer
  // one. The identity case spans two entries, which also fixes the order: the second entry raises
  // red, so red runs fastest.
  struct Case {
    const char* id;
    const char* line;
  } cases[] = {
      {"identity", "\n0.000000 0.000000 0.000000\n0.125000 0.000000 0.000000\n"},
      {"vintage_70s_fade", "\n0.120000 0.100000 0.020000\n"},
      {"vintage_70s_fade", "\n0.970000 0.950000 0.870000\n"},
      {"ilford_hp5_bw", "\n1.000000 0.980000 0.920000\n"},
      {"cinematic_teal_orange", "\n0.425000 0.525000 0.550000\n"},
      {"kodak_portra_400", "\n0.490000 0.510000 0.520000\n"},
      {"kodak_portra_400", "\n0.798500 0.201750 0.000000\n"},
  };
  for (const Case& c : cases) EXPECT_NE(lut_preset_text(c.id)->find(c.line), std::string::npos) << c.id << c.line;
  // The last entry is white input, so the end of the text shows what a preset does to white:
  // Portra lowers red to 0.98.
  EXPECT_TRUE(lut_preset_text("kodak_portra_400")->ends_with("\n0.980000 1.000000 1.000000\n"));
  EXPECT_TRUE(lut_preset_text("identity")->ends_with("\n1.000000 1.000000 1.000000\n"));
}

TEST(PresetParse, RoundsAsTheFileLoaderDoes) {
  const std::string text = std::string(*lut_preset_text("identity"));
  const auto preset = parse_preset_cube(text);
  ASSERT_TRUE(preset);
  // The same text goes through the engine's own parser and byte conversion, so a preset and the
  // same table loaded from a file must agree byte for byte.
  const std::vector<uint8_t> loaded = engine::lut_to_rgba8(engine::parse_cube_lut(text));
  // Entry 1 is 31.875 and entry 364 mid grey, 127.5: both round up, from a preset and from a file.
  EXPECT_EQ(std::vector<uint8_t>(preset->rgba8.begin() + 4, preset->rgba8.begin() + 8), (std::vector<uint8_t>{32, 0, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(loaded.begin() + 4, loaded.begin() + 8), (std::vector<uint8_t>{32, 0, 0, 255}));
  // Entry 364 is (4 * 9 + 4) * 9 + 4, the centre of the grid, and its red byte is at 364 * 4.
  EXPECT_EQ(preset->rgba8[364 * 4], 128);
  EXPECT_EQ(loaded[364 * 4], 128);
  EXPECT_EQ(loaded, preset->rgba8);
  // Every identity entry is the byte nearest to 255 i / 8.
  for (size_t e = 0; e < 729; ++e) {
    // Blue needs no modulo because e / 81 stays below 9 for all 729 entries.
    const size_t idx[3] = {e % 9, e / 9 % 9, e / 81};
    for (int c = 0; c < 3; ++c) ASSERT_EQ(preset->rgba8[e * 4 + c], uint8_t(std::lround(255.0 * idx[c] / 8))) << e;
    ASSERT_EQ(preset->rgba8[e * 4 + 3], 255);
  }
}

TEST(PresetParse, LenientReadingAndWhatItRefuses) {
  const std::string data = lut_test::cube_data(lut_test::identity_values(2));
  // The accepted texts have CRLF endings, doubled title quotes, an unreadable DOMAIN_MIN, spare
  // tokens after three numbers or a signed size. In two refused texts a complete table follows the
  // bad line, so skipping that line would have passed. In the 0.5x case the bad line replaces an
  // entry, so reading just the 0.5 would have passed. The last text has no size line.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"TITLE \"\"Twice\"\"\r\n# note\r\n\r\nDOMAIN_MIN whatever\r\nLUT_3D_SIZE 2\r\n" + data, true},
      {"LUT_3D_SIZE 2\n0 0 0 extra tokens\n" + data.substr(data.find('\n') + 1), true},
      {"LUT_3D_SIZE +2\n" + data, true},
      {"LUT_3D_SIZE 1\n0 0 0\n", false},
      {"LUT_3D_SIZE x\n" + data, false},
      {"LUT_3D_SIZE -2\n" + data, false},
      {"LUT_3D_SIZE 2.5\n" + data, false},
      {"LUT_3D_SIZE 2\n0.1 0.2\n" + data, false},
      {"LUT_3D_SIZE 2\n0.1 abc 0.3\n" + data, false},
      {"LUT_3D_SIZE 2\n0.5x 0 0\n" + data.substr(data.find('\n') + 1), false},
      {data, false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_preset_cube(c.text).has_value(), c.ok) << c.text.substr(0, 50);
  // The doubled quotes are stripped from both ends of the title.
  const auto twice = parse_preset_cube(cases[0].text);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->title, "Twice");
  EXPECT_EQ(twice->size, 2u);
  // A missing TITLE is not an error and leaves the title empty.
  EXPECT_EQ(parse_preset_cube(kIdentity2)->title, "");
}

TEST_F(LoggedTest, SizeAndCountFailuresAreLogged) {
  // This text also has far too few values, but the size is what gets reported.
  EXPECT_FALSE(parse_preset_cube("LUT_3D_SIZE 66\n0 0 0\n"));
  // Size 2 needs 2 * 2 * 2 * 3 = 24 floats and one line supplies 3.
  EXPECT_FALSE(parse_preset_cube("LUT_3D_SIZE 2\n0 0 0\n"));
  const std::string log = logged();
  EXPECT_NE(log.find("[app_lib][WARN] LUT preset size 66 exceeds max 65"), std::string::npos) << log;
  EXPECT_NE(log.find("[app_lib][WARN] LUT preset parse mismatch: expected 24 floats, got 3"), std::string::npos) << log;
}

TEST(PresetList, AnswersTheSixTablesFromTheirFormulas) {
  Args none;
  const Answer a = list_lut_presets(none);
  ASSERT_TRUE(a.ok) << a.text;
  // The ordered type keeps the keys as they were written. The plain json type sorts them by name,
  // so the key order checked below would be lost.
  const auto list = nlohmann::ordered_json::parse(a.text);
  ASSERT_EQ(list.size(), 6u);
  const char* titles[] = {"Kodak Portra 400", "Fuji Velvia 50", "Ilford HP5 B&W", "Cinematic Teal-Orange", "Vintage 70s Fade", "Identity"};
  for (size_t i = 0; i < 6; ++i) {
    std::vector<std::string> keys;
    for (auto it = list[i].begin(); it != list[i].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "title", "size", "rgba8"}));
    EXPECT_EQ(list[i]["id"], lut_preset_rows()[i].id);
    EXPECT_EQ(list[i]["filename"], lut_preset_rows()[i].filename);
    EXPECT_EQ(list[i]["title"], titles[i]);
    EXPECT_EQ(list[i]["size"], 9);
    // 729 entries of four bytes.
    EXPECT_EQ(list[i]["rgba8"].size(), 2916u);
  }
  // Entries worked out by hand from the formulas (grid index i gives i / 8), then rounded to bytes.
  struct Case {
    // An index into the list, in the order of titles above, so 5 is the identity table.
    size_t preset;
    int r, g, b;
    // Rounded from the formula's values: black in the vintage table is 0.12, 0.10, 0.02, which is
    // 30.6, 25.5 and 5.1, so 31, 26 and 5.
    std::array<int, 4> bytes;
  } cases[] = {
      {5, 1, 0, 0, {32, 0, 0, 255}},      {5, 4, 4, 4, {128, 128, 128, 255}},  {5, 8, 8, 8, {255, 255, 255, 255}},
      {4, 0, 0, 0, {31, 26, 5, 255}},     {4, 8, 8, 8, {247, 242, 222, 255}},  {4, 3, 5, 7, {112, 161, 195, 255}},
      {0, 4, 4, 4, {125, 130, 133, 255}}, {0, 8, 8, 8, {250, 255, 255, 255}},  {0, 8, 1, 0, {204, 51, 0, 255}},
      {0, 2, 6, 1, {66, 195, 29, 255}},   {2, 8, 8, 8, {255, 250, 235, 255}},  {2, 4, 4, 4, {130, 125, 117, 255}},
      {2, 0, 0, 0, {0, 0, 0, 255}},       {3, 4, 4, 4, {108, 134, 140, 255}},  {3, 8, 8, 8, {255, 255, 217, 255}},
      {3, 2, 6, 7, {70, 195, 190, 255}},  {1, 4, 4, 4, {130, 134, 138, 255}},  {1, 1, 1, 1, {8, 8, 9, 255}},
      {1, 8, 0, 8, {255, 0, 255, 255}},   {1, 0, 0, 0, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    // The flat index with red fastest: (3, 5, 7) is (7 * 9 + 5) * 9 + 3 = 615.
    const size_t e = (size_t(c.b) * 9 + c.g) * 9 + c.r;
    const auto& t = list[c.preset]["rgba8"];
    const std::array<int, 4> got = {t[e * 4].get<int>(), t[e * 4 + 1].get<int>(), t[e * 4 + 2].get<int>(), t[e * 4 + 3].get<int>()};
    EXPECT_EQ(got, c.bytes) << list[c.preset]["id"] << " (" << c.r << "," << c.g << "," << c.b << ")";
  }
}

TEST_F(LoggedTest, TheListIsBuiltOnceAndThenAnsweredFromTheCache) {
  Args none;
  const Answer first = list_lut_presets(none);
  const Answer second = list_lut_presets(none);
  EXPECT_EQ(first.text, second.text);
  const size_t built = count_of(logged(), "[app_lib::commands::lut_icc][INFO] [list_lut_presets] returned 6 presets");
  EXPECT_LE(built, 1u);  // 0 when an earlier test in this process already built it
  // Once the list is cached, a further call may not log anything under the command's tag, so the
  // total stays at the one build line, or at none.
  list_lut_presets(none);
  EXPECT_EQ(count_of(logged(), "[list_lut_presets]"), built);
}

std::optional<std::string_view> test_texts(std::string_view id) {
  // Static because the function returns a view of it, which would dangle if the string were local.
  // The size 66 is over the limit of 65, so parsing fails.
  static const std::string bad = "LUT_3D_SIZE 66\n" + lut_test::cube_data(lut_test::identity_values(2));
  if (id == "good") return std::string_view(kIdentity2);
  if (id == "bad") return std::string_view(bad);
  return std::nullopt;
}

TEST_F(LoggedTest, UnknownIdsAreSkippedAndABadTextFailsTheList) {
  // The same text is listed under two file names, which shows that ids may repeat and that each
  // row gives its own answer.
  const LutPresetRow skip[] = {{"good", "good.cube"}, {"ghost", "ghost.cube"}, {"good", "again.cube"}};
  const Answer a = build_lut_preset_list(skip, &test_texts);
  ASSERT_TRUE(a.ok) << a.text;
  const auto list = nlohmann::json::parse(a.text);
  ASSERT_EQ(list.size(), 2u);
  // The row after the unknown one moves up, so the skipped id leaves no gap or null in the list.
  EXPECT_EQ(list[1]["filename"], "again.cube");
  EXPECT_EQ(list[0]["rgba8"].size(), 32u);
  EXPECT_NE(logged().find("[app_lib::commands::lut_icc][WARN] [list_lut_presets] unknown preset id `ghost` -- skipping"),
            std::string::npos);
  EXPECT_NE(logged().find("[app_lib::commands::lut_icc][INFO] [list_lut_presets] returned 2 presets"), std::string::npos);

  // The order matters: the bad row stands before the unknown one, so a build that carried on would
  // log ghost a second time.
  const LutPresetRow fail[] = {{"good", "good.cube"}, {"bad", "bad.cube"}, {"ghost", "ghost.cube"}};
  const Answer b = build_lut_preset_list(fail, &test_texts);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.text, "Preset parse failed for bad");
  // The log holds both builds, so the single ghost line counted below comes from the first.
  const std::string log = logged();
  EXPECT_NE(log.find("[app_lib][WARN] LUT preset size 66 exceeds max 65"), std::string::npos) << log;
  EXPECT_NE(log.find("[app_lib::commands::lut_icc][WARN] [list_lut_presets] parse failed for bad"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "unknown preset id `ghost`"), 1u);  // the failed build stopped before ghost
}

}  // namespace
