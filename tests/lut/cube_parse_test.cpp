// .cube parsing, conversion to table bytes and the load entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "lut_cube.h"
#include "lut/lut_test_util.h"
#include "orvelo/lut.h"

using namespace orvelo::engine;
using lut_test::cube_data;
using lut_test::identity_values;

namespace {

// A complete file whose table maps each colour to itself. Tests put extra lines in front of it, so
// those are read before its size line.
const std::string kIdentity2 = "LUT_3D_SIZE 2\n" + cube_data(identity_values(2));

// Returns the whole message, or "(parsed)" when nothing was thrown. Just runtime_error is caught:
// the standard stoi and stof exceptions derive from logic_error, so the parser has to hand on
// their failures as runtime_error.
std::string parse_error(const std::string& text) {
  try {
    parse_cube_lut(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(CubeParse, RefusesWithTheReasonOfTheFirstBadLine) {
  // Eight data lines without a size line, for cases that bring their own or leave it out.
  const std::string eight = cube_data(identity_values(2));
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "Empty LUT text"},
      {"LUT_3D_SIZE\n" + eight, "LUT_3D_SIZE missing value"},
      {"LUT_3D_SIZE abc\n" + eight, "invalid stoi argument"},
      {"LUT_3D_SIZE -\n" + eight, "invalid stoi argument"},
      {"LUT_3D_SIZE 99999999999\n" + eight, "stoi argument out of range"},
      {"LUT_3D_SIZE 3000000000\n" + eight, "stoi argument out of range"},
      {"DOMAIN_MIN 0 0\n" + kIdentity2, "DOMAIN_MIN needs 3 values"},
      {"DOMAIN_MAX 1 1\n" + kIdentity2, "DOMAIN_MAX needs 3 values"},
      {"DOMAIN_MIN 0 x 0\n" + kIdentity2, "invalid stof argument"},
      {"DOMAIN_MAX 1 1 1e99\n" + kIdentity2, "stof argument out of range"},
      {"DOMAIN_MAX 1 1 1e39\n" + kIdentity2, "stof argument out of range"},
      {"DOMAIN_MIN 0 1e-40 0\n" + kIdentity2, "stof argument out of range"},  // a subnormal result underflows
      {"DOMAIN_MIN 0 1e-50 0\n" + kIdentity2, "stof argument out of range"},
      {"LUT_3D_SIZE 2\n0.1 0.2\n", "LUT data line must have exactly 3 floats: 0.1 0.2"},
      {"LUT_3D_SIZE 2\n0.1  0.2 0.3\t0.4   # note\n", "LUT data line must have exactly 3 floats: 0.1  0.2 0.3\t0.4"},
      {"LUT_3D_SIZE 2\n0.1 red 0.3\n", "Invalid float in LUT data: 0.1 red 0.3"},
      {"LUT_3D_SIZE 2\n0.1 0.2 .\n", "Invalid float in LUT data: 0.1 0.2 ."},
      // Keywords this reader does not know are data lines.
      {"LUT_3D_INPUT_RANGE 0 1\n" + kIdentity2, "Invalid float in LUT data: LUT_3D_INPUT_RANGE 0 1"},
      {"LUT_3D_INPUT_RANGE 1\n" + kIdentity2, "LUT data line must have exactly 3 floats: LUT_3D_INPUT_RANGE 1"},
      {"title \"x\"\n" + kIdentity2, "LUT data line must have exactly 3 floats: title \"x\""},
      // A byte order mark is not white space: the first line becomes a malformed data line.
      {"\xEF\xBB\xBFTITLE \"x\"\n" + kIdentity2, "LUT data line must have exactly 3 floats: \xEF\xBB\xBFTITLE \"x\""},
      {"\xEF\xBB\xBF# comment\n" + kIdentity2, "LUT data line must have exactly 3 floats: \xEF\xBB\xBF"},
      {"\xEF\xBB\xBFLUT_3D_SIZE 2\n" + eight, "LUT data line must have exactly 3 floats: \xEF\xBB\xBFLUT_3D_SIZE 2"},
      // Form feed and vertical tab separate tokens but are not trimmed: a line of them is a data line without values.
      {"LUT_3D_SIZE 2\n\f\v\n" + eight, "LUT data line must have exactly 3 floats: \f\v"},
      {"TITLE \"x\"\n" + eight, "LUT_3D_SIZE not declared"},
      {"LUT_3D_SIZE 0\n" + eight, "LUT_3D_SIZE not declared"},
      {"LUT_3D_SIZE 1\n0 0 0\n", "LUT_3D_SIZE out of range [2, 65]: 1"},
      {"LUT_3D_SIZE 66\n" + eight, "LUT_3D_SIZE out of range [2, 65]: 66"},
      {"LUT_3D_SIZE -3\n" + eight, "LUT_3D_SIZE out of range [2, 65]: -3"},
      {"LUT_3D_SIZE 2\n" + cube_data(std::vector<float>(21, 0.5f)), "LUT data size mismatch: expected 24 floats, got 21"},
      {"LUT_3D_SIZE 3\n" + eight, "LUT data size mismatch: expected 81 floats, got 24"},
  };
  // The number of tokens is checked before their form, so an unknown keyword with two numbers is
  // an invalid float, but with one number a wrong count. Sizes are judged after reading: 0 counts
  // as not declared, while 1, 66 and -3 are out of range. The expected count is size cubed times
  // 3, so 24 for size 2 and 81 for size 3. Long texts are cut in the failure output.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text.substr(0, 60);
}

TEST(CubeParse, AVeryLongBadLineIsQuotedCutShort) {
  // 20 KB of one data line, and a cut that would fall inside a two-byte character.
  const std::string numbers = "0.5 " + std::string(20000, '1');
  // The prefix is 8 bytes and the x run 191, so the two-byte character occupies bytes 200 and 201,
  // and a cut after 200 bytes would split it.
  const std::string wide = "0.5 0.5 " + std::string(191, 'x') + "\xC3\xA9" + std::string(20000, 'y');
  // The first line has two tokens and fails on the count; the other two have three and fail on the
  // last one.
  for (const auto& [line, head] : {std::pair{numbers, std::string("LUT data line must have exactly 3 floats: ")},
                                   std::pair{"0.5 0.5 " + std::string(20000, 'z'), std::string("Invalid float in LUT data: ")},
                                   std::pair{wide, std::string("Invalid float in LUT data: ")}}) {
    const std::string msg = parse_error("LUT_3D_SIZE 2\n" + line + "\n");
    EXPECT_EQ(msg.substr(0, head.size()), head);
    // The line is over 20000 bytes, so the message must hold only its start, followed by the full
    // length in bytes.
    EXPECT_LT(msg.size(), 300u) << msg.substr(0, 80);
    EXPECT_EQ(msg.substr(head.size(), 20), line.substr(0, 20));
    EXPECT_NE(msg.find("(" + std::to_string(line.size()) + " bytes)"), std::string::npos) << msg;
    // A lead byte directly before the parenthesis would be half a character and leave the message
    // invalid as UTF-8.
    EXPECT_EQ(msg.find("\xC3("), std::string::npos) << "cut inside a character";
  }
}

TEST(CubeParse, RefusesOneDimensionalTablesAtOnce) {
  // Refused on its own line, before the malformed data line after it is read.
  const std::string msg = parse_error("LUT_1D_SIZE 16\n0.1 0.2\n");
  EXPECT_NE(msg.find("3D"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("data line"), std::string::npos) << msg;
}

TEST(CubeParse, LineEndsCommentsAndBlankLinesChangeNothing) {
  const std::string plain = "TITLE \"Warm\"\nLUT_3D_SIZE 2\n" + cube_data(identity_values(2));
  std::string noisy = "# made by hand\r\n\r\n  \t\r\nTITLE \"Warm\"   # the title\r\nLUT_3D_SIZE 2\r\n";
  // Copies the data lines, adding a tab, a comment, CRLF and a blank line to each. The first two
  // lines are skipped because noisy already has its own versions. The text must end in a newline:
  // otherwise find returns npos, i wraps to 0 and the loop never ends.
  for (size_t i = 0, line = 0; i < plain.size();) {
    const size_t nl = plain.find('\n', i);
    if (line++ >= 2) noisy += "\t" + plain.substr(i, nl - i) + " # note\r\n\r\n";
    i = nl + 1;
  }
  const CubeLut a = parse_cube_lut(plain), b = parse_cube_lut(noisy);
  EXPECT_EQ(b.size, 2);
  EXPECT_EQ(b.title, "Warm");
  EXPECT_EQ(a.title, b.title);
  // Exact comparison works here because the identity table holds no NaN.
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(lut_to_rgba8(a), lut_to_rgba8(b));
}

TEST(CubeParse, AcceptsWhatTheNumberReadersAccept) {
  // Size stops at the first non-digit; a number directly followed by letters is that number.
  CubeLut lut = parse_cube_lut("LUT_3D_SIZE 2.9\n0.5abc 0 0\n" + cube_data(std::vector<float>(21, 0.25f)));
  EXPECT_EQ(lut.size, 2);
  EXPECT_EQ(lut.values[0], 0.5f);
  EXPECT_EQ(lut.values[3], 0.25f);
  // Data before the size line, a later size line replacing an earlier one, a signed size.
  lut = parse_cube_lut(cube_data(identity_values(2)) + "LUT_3D_SIZE 3\nLUT_3D_SIZE +2\n");
  EXPECT_EQ(lut.size, 2);
  EXPECT_EQ(lut.values, identity_values(2));
  // The forms the C reader takes: a sign, hexadecimal, infinity, NaN, a zero written long.
  lut = parse_cube_lut("LUT_3D_SIZE 2\n+0.5 0x1p-2 -0.000e-99\ninf -INFINITY nan\n" + cube_data(std::vector<float>(18, 0.0f)));
  EXPECT_EQ(lut.values[0], 0.5f);
  EXPECT_EQ(lut.values[1], 0.25f);
  EXPECT_EQ(lut.values[2], 0.0f);
  EXPECT_EQ(lut.values[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(lut.values[4], -std::numeric_limits<float>::infinity());
  // NaN is not equal to itself, so an equality check would fail here.
  EXPECT_TRUE(std::isnan(lut.values[5]));
  // These two bounds sit at the ends of the normal float range and must still be read; 1e-40 and
  // 1e39, just beyond them, are refused.
  EXPECT_EQ(parse_cube_lut("DOMAIN_MIN 0.1 1.17549435e-38 3.4028234e38\n" + kIdentity2).domain_min,
            (std::array<float, 3>{0.1f, 1.17549435e-38f, 3.4028234e38f}));
  // Domain bounds are read and kept.
  lut = parse_cube_lut("DOMAIN_MIN 0 0.5 -1 extra\nDOMAIN_MAX 2 2 2\n" + kIdentity2);
  EXPECT_EQ(lut.domain_min, (std::array<float, 3>{0.0f, 0.5f, -1.0f}));
  EXPECT_EQ(lut.domain_max, (std::array<float, 3>{2.0f, 2.0f, 2.0f}));
}

TEST(CubeParse, TitleLines) {
  struct Case {
    std::string line, title;
  } cases[] = {
      {"TITLE \"My  Film   Look\"", "My Film Look"},
      {"TITLE \"", "\""},
      {"TITLE \"\"", ""},
      {"TITLE", ""},
      {"TITLE plain\twords", "plain words"},
      {"TITLE \"half", "\"half"},
  };
  // The last title wins, even an empty one, hence the "first" ahead of each case. Quotes are
  // removed only as a pair, so a single one stays, and runs of blanks or tabs become one space.
  for (const Case& c : cases) EXPECT_EQ(parse_cube_lut("TITLE \"first\"\n" + c.line + "\n" + kIdentity2).title, c.title) << c.line;
}

TEST(CubeToBytes, ClampsScalesAndRounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    uint8_t byte;
  } cases[] = {{0.0f, 0},   {0.5f, 128},  {0.999f, 255}, {1.0f, 255}, {-0.1f, 0},  {1.5f, 255},
               {1e-6f, 0},  {0.25f, 64},  {nan, 0},       {inf, 255},  {-inf, 0},   {-0.0f, 0},
               {0.998f, 254}, {0.0019f, 0}, {0.002f, 1}};
  CubeLut lut;
  lut.size = 2;
  // The 15 triples do not match size 2, which would mean 8; the conversion must follow the number
  // of values. Each value goes into red and blue, with green 0 between them.
  for (const Case& c : cases) lut.values.insert(lut.values.end(), {c.value, 0.0f, c.value});
  const std::vector<uint8_t> bytes = lut_to_rgba8(lut);
  ASSERT_EQ(bytes.size(), std::size(cases) * 4);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(bytes[i * 4], cases[i].byte) << cases[i].value;
    EXPECT_EQ(bytes[i * 4 + 2], cases[i].byte) << cases[i].value;
    EXPECT_EQ(bytes[i * 4 + 3], 255);
  }
}

TEST(CubeToBytes, DomainIsNotCarriedIntoTheTable) {
  const CubeLut plain = parse_cube_lut(kIdentity2);
  // The domain has an effect only in sample_lut_trilinear, so it cannot be recovered from the
  // table bytes.
  const CubeLut wide = parse_cube_lut("DOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n" + kIdentity2);
  EXPECT_EQ(lut_to_rgba8(plain), lut_to_rgba8(wide));
}

TEST(CubeSample, TrilinearOverTheDomain) {
  CubeLut lut = parse_cube_lut(kIdentity2);
  for (float v : {0.0f, 0.1f, 0.5f, 0.77f, 1.0f}) {
    // Each channel gets a different input, so swapped axes would not go unnoticed.
    const Rgb o = sample_lut_trilinear(lut, v, 1.0f - v, v * 0.5f);
    EXPECT_NEAR(o.r, v, 1e-6f);
    EXPECT_NEAR(o.g, 1.0f - v, 1e-6f);
    EXPECT_NEAR(o.b, v * 0.5f, 1e-6f);
  }
  // Outside the domain the coordinate is clamped.
  Rgb o = sample_lut_trilinear(lut, -3.0f, 7.0f, 1.0f);
  EXPECT_EQ(o.r, 0.0f);
  EXPECT_EQ(o.g, 1.0f);
  // A domain of 0..2 halves the coordinate; a collapsed one always samples the first index.
  lut.domain_max = {2.0f, 2.0f, 2.0f};
  // Over 0..2 the inputs 1, 2 and 0.5 become 0.5, 1 and 0.25, which the identity table returns
  // unchanged.
  o = sample_lut_trilinear(lut, 1.0f, 2.0f, 0.5f);
  EXPECT_NEAR(o.r, 0.5f, 1e-6f);
  EXPECT_NEAR(o.g, 1.0f, 1e-6f);
  EXPECT_NEAR(o.b, 0.25f, 1e-6f);
  // Maximum minus minimum is 0 here, so the coordinate cannot be found by dividing by the width of
  // the domain.
  lut.domain_min = {0.5f, 0.5f, 0.5f};
  lut.domain_max = {0.5f, 0.5f, 0.5f};
  o = sample_lut_trilinear(lut, 0.9f, 0.9f, 0.9f);
  EXPECT_EQ(o.r, 0.0f);
  // Size 0: the input comes back.
  o = sample_lut_trilinear(CubeLut{}, 0.3f, 0.4f, 0.5f);
  EXPECT_EQ(o.r, 0.3f);
  EXPECT_EQ(o.b, 0.5f);
}

TEST(LoadLutFromPath, LoadsTableSizeAndTitle) {
  lut_test::TempDir dir;
  const std::string path = dir.write("warm.cube", "TITLE \"Warm  Look\"\r\nLUT_3D_SIZE 2\r\n" + cube_data(identity_values(2)));
  // Starts at a value no load produces, so an output that was not written is noticed.
  int32_t size = -1;
  LutFileInfo info;
  const std::vector<uint8_t> table = load_lut_from_path(path, size, info);
  // Red changes fastest, then green, then blue: the second entry is pure red, the third pure green
  // and the fifth pure blue.
  const std::vector<uint8_t> expected = {0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 0, 255,
                                         0, 0, 255, 255, 255, 0, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(table, expected);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(info.size, 2);
  EXPECT_TRUE(info.has_title);
  EXPECT_STREQ(info.title, "Warm Look");
}

TEST(LoadLutFromPath, LongTitleIsCutTo127Bytes) {
  lut_test::TempDir dir;
  const std::string title(200, 't');
  const std::string path = dir.write("long.cube", "TITLE \"" + title + "\"\n" + kIdentity2);
  int32_t size = 0;
  LutFileInfo info;
  // Stops at once if the load failed, since the title checks mean nothing then.
  ASSERT_FALSE(load_lut_from_path(path, size, info).empty());
  EXPECT_EQ(std::string(info.title), title.substr(0, 127));
  // The last kept byte is at index 126, so the terminator must stand at 127.
  EXPECT_EQ(info.title[127], '\0');
}

TEST(LoadLutFromPath, FailureClearsEverythingAndWritesOneLine) {
  lut_test::TempDir dir;
  const std::string missing = (dir.path() / "missing.cube").string();
  // The byte order mark turns the size line into a two-token data line, so this file opens but
  // does not parse.
  const std::string bom = dir.write("bom.cube", "\xEF\xBB\xBF" + kIdentity2);
  struct Case {
    std::string path, line;
  } cases[] = {
      {missing, "[load_lut_from_path] error: Cannot open LUT file: " + missing + "\n"},
      {bom, "[load_lut_from_path] error: LUT data line must have exactly 3 floats: \xEF\xBB\xBFLUT_3D_SIZE 2\n"},
      {dir.path().string(), "[load_lut_from_path] error: Cannot open LUT file: " + dir.path().string() + "\n"},
  };
  for (const Case& c : cases) {
    int32_t size = 7;
    LutFileInfo info;
    // Fills the struct with non-zero bytes, so that fields the failed load did not clear show up
    // below.
    std::memset(&info, 0x5a, sizeof info);
    // Capture surrounds just the load, and the comparison is exact, so a second line or other
    // output would fail the test.
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> table = load_lut_from_path(c.path, size, info);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(size, 0);
    EXPECT_EQ(info.size, 0);
    EXPECT_FALSE(info.has_title);
    // Compares the full array by its length, not up to the first zero byte, so no old bytes may
    // remain behind an empty title.
    EXPECT_EQ(std::string(info.title, sizeof info.title), std::string(sizeof info.title, '\0')) << c.path;
  }
}

}  // namespace
