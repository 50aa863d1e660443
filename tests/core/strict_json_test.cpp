/*
 * Covers two ways of reading JSON text: parse_strict_json with a RecordReader that takes typed
 * fields from the result, and JsonObjectView, which hands out members as pieces of the text. They
 * part ways on repeated keys: the first refuses them, the second keeps the last one.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include "core/json_value.h"

namespace orvelo {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(parse_strict_json(R"({"a":1,"b":{"a":2}})").ok());
  auto top = parse_strict_json(R"({"a":1,"a":2})");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error(), "duplicate field `a`");
  auto nested = parse_strict_json(R"({"items":[{"k":1,"k":1}]})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "duplicate field `k`");
  EXPECT_FALSE(parse_strict_json("{").ok());
}

TEST(StrictJson, IntegerFieldsRefuseFractionsNegativesAndOverflow) {
  // 4294967295 is the largest 32-bit value and passes, one more does not. 1.0 is refused although
  // it is whole, because it is written as a fraction.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {{"5", true}, {"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false},
               {"1.5", false}, {"1.0", false}, {"\"5\"", false}, {"true", false}};
  for (const auto& c : cases) {
    auto doc = parse_strict_json(std::string("{\"n\":") + c.json + "}");
    ASSERT_TRUE(doc.ok());
    // A new reader for each case, because an error stays with its reader.
    RecordReader r(*doc);
    auto v = r.u32({"n"});
    EXPECT_EQ(v.has_value(), c.ok) << c.json;
    EXPECT_EQ(r.ok(), c.ok) << c.json << " " << r.error();
  }
}

TEST(StrictJson, AliasesDefaultsAndFirstErrorWins) {
  auto doc = parse_strict_json(R"({"jobId":"x","quality":"high","width":-3})");
  ASSERT_TRUE(doc.ok());
  RecordReader r(*doc);
  EXPECT_EQ(r.text({"job_id", "jobId"}).value(), "x");
  // An absent field gives no value but is no error, so the reader is still ok afterwards.
  EXPECT_FALSE(r.u8({"missing"}).has_value());
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.u8({"quality"}).has_value());
  // The negative width fails too, yet the error below is still the one about quality.
  EXPECT_FALSE(r.u32({"width"}).has_value());
  EXPECT_EQ(r.error(), "field `quality`: invalid type: string \"high\", expected u8");
  RecordReader not_object(nlohmann::json::array());
  EXPECT_FALSE(not_object.ok());
}

TEST(JsonObjectView, IndexesMembersAsSpansAndLastDuplicateWins) {
  JsonObjectView v;
  std::string reason;
  ASSERT_TRUE(v.parse(R"( {"a": [1, 2], "b\u0041": {"x": "}"}, "a": null } )", reason)) << reason;
  EXPECT_EQ(v.get("a").value(), "null");
  EXPECT_EQ(v.get("bA").value(), R"({"x": "}"})");
  EXPECT_FALSE(v.get("c").has_value());
  for (const char* bad : {"[]", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1} x", "{\"a\":\"\x01\"}"}) {
    EXPECT_FALSE(v.parse(bad, reason)) << bad;
  }
}

TEST(JsonObjectView, DeepNestingIsRefusedWithoutRecursion) {
  // At this depth a parser that calls itself for each bracket could run out of stack; the call has
  // to return false instead.
  std::string deep(100000, '[');
  JsonObjectView v;
  std::string reason;
  EXPECT_FALSE(v.parse("{\"a\":" + deep + "}", reason));
}

}  // namespace
}  // namespace orvelo
