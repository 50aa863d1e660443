/*
 * Checks the reader and writer for JSON arrays of bytes against literal texts and against
 * nlohmann::json. parse_byte_array returns false and fills a reason when the text is not an array
 * of integers from 0 to 255; byte_array_json produces text that the parser must take back
 * unchanged, and append_byte_array adds the same form to an existing string.
 */
#include "core/json_bytes.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

namespace orvelo {
namespace {

TEST(ByteArrays, ParsesWellFormedArrays) {
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  } cases[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[0]", {0}},
      {"[255,0,7]", {255, 0, 7}},
      {"[ 1 , 2 ,\n3\t]", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    std::string reason;
    ASSERT_TRUE(parse_byte_array(c.text, out, reason)) << c.text << ": " << reason;
    EXPECT_EQ(out, c.want) << c.text;
  }
}

// The reason quotes the offending number as written, so 1e2 is refused as floating point although
// its value is 100, and 01 keeps its leading zero. When the outer value is not an array, the
// sentence expects a sequence instead of a u8.
TEST(ByteArrays, RefusesWhatIsNotAByte) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
      {"[1e2]", "invalid type: floating point `1e2`, expected u8"},
      {"[\"a\"]", "invalid type: string \"a\", expected u8"},
      {"[null]", "invalid type: null, expected u8"},
      {"[[1]]", "invalid type: sequence, expected u8"},
      {"[01]", "invalid value: integer `01`, expected u8"},
      {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"7", "invalid value: integer `7`, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    std::string reason;
    EXPECT_FALSE(parse_byte_array(c.text, out, reason)) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
  std::vector<uint8_t> out;
  std::string reason;
  EXPECT_FALSE(parse_byte_array("[1,2", out, reason));
  EXPECT_FALSE(parse_byte_array("[1 2]", out, reason));
  EXPECT_FALSE(parse_byte_array("[1,]", out, reason));
}

TEST(ByteArrays, WriterRoundTripsEveryValueAndMatchesTheDom) {
  std::vector<uint8_t> all(256 * 3);
  // 7 shares no factor with 256, so each run of 256 entries holds every byte value once, in mixed
  // order: index 36 gives 252 and index 37 wraps to 3.
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 7);
  std::string text = byte_array_json(all);
  EXPECT_EQ(text, nlohmann::json(all).dump());
  std::vector<uint8_t> back;
  std::string reason;
  ASSERT_TRUE(parse_byte_array(text, back, reason)) << reason;
  EXPECT_EQ(back, all);
  EXPECT_EQ(byte_array_json({}), "[]");
  // Appending keeps what was there; the fixed-width copies must not spill past the end.
  std::string prefix = "{\"a\":";
  append_byte_array(prefix, std::vector<uint8_t>{5});
  EXPECT_EQ(prefix, "{\"a\":[5]");
}

}  // namespace
}  // namespace orvelo
