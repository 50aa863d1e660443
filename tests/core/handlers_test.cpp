/*
 * Checks that run_blocking turns a body's result or exception into one Answer, and that copies of
 * a Reply share a single send.
 */
#include "framework/handlers.h"

#include <gtest/gtest.h>

#include <future>

namespace orvelo {
namespace {

// Blocks until run_blocking has replied, which keeps the captured promise alive for long enough.
Answer run(std::string prefix, std::function<Answer()> body) {
  std::promise<Answer> p;
  auto f = p.get_future();
  run_blocking(Reply([&p](Answer a) { p.set_value(std::move(a)); }), std::move(prefix), std::move(body));
  return f.get();
}

// An Answer passes through without the prefix, even an error. An exception gives the prefix, then
// "task panicked", then its text; a thrown 42 has none, so the sentence ends there.
TEST(RunBlocking, AnswersTheBodyOrItsJoinPrefixWhenItEndsAbnormally) {
  struct Case {
    const char* prefix;
    std::function<Answer()> body;
    bool ok;
    std::string text;
  } cases[] = {
      {"Spawn error: ", [] { return Answer::json_text("[1,2]"); }, true, "[1,2]"},
      {"Spawn error: ", [] { return Answer::error("body said no"); }, false, "body said no"},
      {"DAM worker failed: ", []() -> Answer { throw std::runtime_error("boom"); }, false, "DAM worker failed: task panicked: boom"},
      {"spawn error: ", []() -> Answer { throw std::bad_alloc(); }, false, "spawn error: task panicked: memory allocation failed"},
      {"export submit task join error: ", []() -> Answer { throw 42; }, false, "export submit task join error: task panicked"},
  };
  for (auto& c : cases) {
    Answer a = run(c.prefix, c.body);
    EXPECT_EQ(a.ok, c.ok) << c.text;
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(Reply, SendsExactlyOnce) {
  int calls = 0;
  Reply r([&](Answer) { ++calls; });
  Reply copy = r;
  r(Answer::null());
  // The copy shares the sent state, so this later send is dropped.
  copy(Answer::error("late"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.sent());
}

}  // namespace
}  // namespace orvelo
