/*
 * Starts the desktop program and hands control to its event loop. The facilities and hooks are
 * registered on a builder first, then the application context is built on a separate thread and
 * moved into the builder, which yields the application. Failure in either step ends the process.
 * The export queue made during setup is kept in a global, so it outlasts the setup hook.
 */
#include "platform/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "export/queue.h"
#include "platform/linux/desktop_app.h"
#include "platform/process_memory.h"
#include "shell/dispatcher.h"
#include "shell/exit_guard.h"
#include "shell/setup.h"

namespace orvelo {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<platform::AppContext> context;
  std::string error;
};

void* build_context_job(void* p) {
  // Linux allows 15 characters in a thread name, which this one fills exactly; a longer name would
  // be refused.
  pthread_setname_np(pthread_self(), "gen-app-context");
  auto* job = static_cast<ContextJob*>(p);
  // An exception must not leave a thread's start function, as that would terminate the process, so
  // failures travel back as text.
  try {
    job->context = platform::build_app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The context is built on a short-lived thread with a large stack; the caller waits for it.
platform::AppContext build_context_on_own_thread() {
  // The job can live on this stack because the join below waits until the thread has finished with
  // it.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) platform::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    // Skips exit handlers and static destructors, hence the explicit flush before it.
    _exit(101);
  }
  return std::move(*job.context);
}

// The one piece of managed state; it lives as long as the process.
std::unique_ptr<ExportQueue> g_export_queue;

}  // namespace

void run() {
  platform::tune_process_memory();
  platform::Builder builder;
  builder.plugin(platform::dialog_facility)
      .plugin(platform::fs_facility)
      .plugin(platform::process_facility)
      .plugin(platform::updater_facility)
      .on_window_event([](App& app, std::string_view label, platform::WindowEvent event) {
        // Other events yield false without reaching the close guard.
        return event == platform::WindowEvent::CloseRequested && on_close_requested(app, label);
      })
      .invoke_handler([](App& app, Call call) { return dispatch_command(app, std::move(call)); })
      .setup([](App& app) {
        SetupResult r = setup_hook(app);
        if (r.queue) g_export_queue = std::move(r.queue);
        return r.error;
      });

  platform::AppContext context = build_context_on_own_thread();

  auto app = builder.build(std::move(context));
  if (!app) platform::fatal("error while building the desktop application: " + app.error());

  (*app)->run([](App& a, platform::RunEvent event) {
    if (event == platform::RunEvent::Exit) on_app_exit(a);
  });
}

}  // namespace orvelo
