#pragma once
// The failure rule of every engine entry: run the work, let no exception out, and turn one into a
// single bracketed line on standard error plus the entry's failure value.
//
//   return guarded("get_tile", std::vector<uint8_t>{}, [&] { ... });
//   guarded_void("drop_pyramid", [&] { ... }, CatchLine::Bare);
#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace orvelo::engine {

enum class CatchLine {
  WithMessage,  // "[entry] exception: <what>\n", or "[entry] unknown exception\n"
  Bare,         // "[entry] exception\n" for anything thrown
};

// Writes the catch line for the exception being handled; call only inside a catch block.
inline void report_caught(const char* entry, CatchLine line) noexcept {
  if (line == CatchLine::Bare) {
    std::fprintf(stderr, "[%s] exception\n", entry);
    return;
  }
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%s] exception: %s\n", entry, e.what());
  } catch (...) {
    std::fprintf(stderr, "[%s] unknown exception\n", entry);
  }
}

// Runs `work()` and answers its result, or `failure` after writing the catch line.
template <class R, class F>
R guarded(const char* entry, R failure, F&& work, CatchLine line = CatchLine::WithMessage) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<R>, "failure values must move without throwing");
  try {
    return std::forward<F>(work)();
  } catch (...) {
    report_caught(entry, line);
  }
  return failure;
}

// The same for entries that answer nothing (in-place work, drops).
template <class F>
void guarded_void(const char* entry, F&& work, CatchLine line = CatchLine::WithMessage) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {
    report_caught(entry, line);
  }
}

}  // namespace orvelo::engine
