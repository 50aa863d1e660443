/*
 * Start-up builds the export queue, registers the saved folders again, then opens the log and
 * starts the loading card; exit shuts the AI session down.
 */
#include "shell/setup.h"

#include "commands/path_grant.h"
#include "scope/path_guard.h"
#include "core/log.h"
#include "export/queue.h"
#include "orvelo/ai.h"
#include "core/known_folders.h"
#include "framework/app.h"

namespace orvelo {

SetupResult setup_hook(App& app, std::FILE* console) {
  SetupResult r;
  r.queue = start_export_queue(app);
  app.manage(r.queue.get());
  for (const auto& root : load_granted_roots()) register_granted_root(app, root);
  auto dir = platform::app_log_dir();
  if (!dir) {
    // An early return: no log is installed and no loading card runs, but the result still carries
    // the queue.
    r.error = "no log folder";
    return r;
  }
  log::install(*dir / "Orvelo.log", log::Level::Warn, console);
  run_loading_card(app);
  log::info("app_lib", "Loading card schedule kicked off");
  return r;
}

void on_app_exit(App&) {
  log::info("app_lib", "Application exiting, shutting down AI inference session");
  engine::ai_shutdown();
}

}  // namespace orvelo
