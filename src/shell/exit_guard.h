#pragma once
// The close guard: two flags the page sets, read when the window "main" is asked to close.
#include <string_view>

#include "framework/command.h"

namespace orvelo {

class App;

struct ExitGuardState {
  bool dirty;
  bool exit_guard_ready;
};
ExitGuardState exit_guard_state();
// Both flags false again (the page that set them is gone).
void reset_exit_guard();

// Called for a close request of a window. True when the close must be prevented; then
// `show-exit-confirm` has been emitted.
bool on_close_requested(App& app, std::string_view window_label);

namespace cmd {
Answer set_dirty(Args& a);
Answer set_exit_guard_ready(Args& a);
}  // namespace cmd

}  // namespace orvelo
