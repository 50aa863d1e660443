#pragma once
// What runs once when the event loop is ready, and at exit.
#include <cstdio>
#include <memory>
#include <string>

namespace orvelo {

class App;
class ExportQueue;

struct SetupResult {
  std::unique_ptr<ExportQueue> queue;  // owned for the process's life, managed by `app`
  std::string error;                   // empty on success
};

// Export queue, granted folders, logger at Warn, loading-progress task, in that order.
// `console` is the logger's standard-output sink (the stdio dev host sends it to stderr).
SetupResult setup_hook(App& app, std::FILE* console = stdout);

// The exit event: releases the AI session.
void on_app_exit(App& app);

// Emits the `loading-progress` schedule on a task of its own (detached).
void run_loading_card(App& app);

}  // namespace orvelo
