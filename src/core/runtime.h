#pragma once
// The asynchronous runtime: a fixed set of worker threads for command tasks and an elastic
// blocking pool (one thread per running body, idle threads reused) for heavy bodies.
#include <functional>

namespace orvelo::runtime {

// Runs `task` on a runtime worker.
void spawn(std::function<void()> task);
// Runs `task` on the blocking pool.
void spawn_blocking(std::function<void()> task);

}  // namespace orvelo::runtime
