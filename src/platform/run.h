#pragma once
// The program's start: assembles the application, builds the application context on a thread
// of its own, runs the event loop. Never returns.
namespace orvelo {
[[noreturn]] void run();
}  // namespace orvelo
