/*
 * Runs callbacks that return or throw through guarded and guarded_void, and pins down the exact
 * stderr text and the value that comes back. Stderr is captured just before a guarded call and
 * read right after it, so the text belongs to that call alone. One helper picks the exception by
 * number, which lets a single table drive the value-returning wrapper.
 */
#include "guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvelo::engine::CatchLine;
using orvelo::engine::guarded;
using orvelo::engine::guarded_void;

struct Case {
  const char* name;
  int throws;  // 0 none, 1 std::runtime_error, 2 std::bad_alloc, 3 an int
  CatchLine line;
  std::string stderr_text;
  size_t result_size;
};

void maybe_throw(int kind) {
  if (kind == 1) throw std::runtime_error("tile index broken");
  if (kind == 2) throw std::bad_alloc();
  if (kind == 3) throw 42;
}

TEST(Guard, WritesOneBracketedLineAndAnswersTheFailureValue) {
  const Case cases[] = {
      {"no exception", 0, CatchLine::WithMessage, "", 3},
      {"standard exception", 1, CatchLine::WithMessage, "[get_tile] exception: tile index broken\n", 0},
      {"failed allocation", 2, CatchLine::WithMessage, "[get_tile] exception: std::bad_alloc\n", 0},
      {"not a standard exception", 3, CatchLine::WithMessage, "[get_tile] unknown exception\n", 0},
      {"bare line, standard", 1, CatchLine::Bare, "[get_tile] exception\n", 0},
      {"bare line, other", 3, CatchLine::Bare, "[get_tile] exception\n", 0},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // The empty vector is the answer after a throw and the lambda's three bytes otherwise, so the
    // size alone tells which path ran.
    auto out = guarded(
        "get_tile", std::vector<uint8_t>{},
        [&] {
          maybe_throw(c.throws);
          return std::vector<uint8_t>{1, 2, 3};
        },
        c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
    EXPECT_EQ(out.size(), c.result_size) << c.name;
  }
}

TEST(Guard, VoidWorkStopsAtTheThrowAndReports) {
  int steps = 0;
  testing::internal::CaptureStderr();
  guarded_void(
      "drop_pyramid",
      [&] {
        // Runs before the throw, leaving steps at 1; a 2 would mean work went on past it.
        ++steps;
        maybe_throw(1);
        ++steps;
      },
      CatchLine::Bare);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[drop_pyramid] exception\n");
  EXPECT_EQ(steps, 1);
}

}  // namespace
