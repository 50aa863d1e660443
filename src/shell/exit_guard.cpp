/*
 * Holds two process-wide flags that page commands write and a close request reads. A close of the
 * window "main" is held back while either flag is set, and an event is emitted in its place.
 */
#include "shell/exit_guard.h"

#include <atomic>

#include "framework/app.h"

namespace orvelo {
namespace {
// Written and read on the event-loop thread; relaxed atomics keep the dev host's tests race-free.
std::atomic<bool> g_dirty{false};
std::atomic<bool> g_exit_guard_ready{false};
}  // namespace

ExitGuardState exit_guard_state() {
  return {g_dirty.load(std::memory_order_relaxed), g_exit_guard_ready.load(std::memory_order_relaxed)};
}

void reset_exit_guard() {
  g_dirty.store(false, std::memory_order_relaxed);
  g_exit_guard_ready.store(false, std::memory_order_relaxed);
}

bool on_close_requested(App& app, std::string_view window_label) {
  const ExitGuardState s = exit_guard_state();
  // One flag is enough: dirty false with ready true still stops the close.
  if (window_label != "main" || !(s.dirty || s.exit_guard_ready)) return false;
  app.emit("show-exit-confirm", "null");
  return true;
}

namespace cmd {

Answer set_dirty(Args& a) {
  g_dirty.store(a.flag("dirty"), std::memory_order_relaxed);
  return Answer::null();
}

Answer set_exit_guard_ready(Args& a) {
  g_exit_guard_ready.store(a.flag("ready"), std::memory_order_relaxed);
  return Answer::null();
}

}  // namespace cmd
}  // namespace orvelo
