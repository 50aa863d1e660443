// The updater facility: check, download, install and download-and-install for the page. The
// blocking work runs on a thread of its own; progress goes to the page's channel event, which
// the application delivers on the main thread, ahead of the call's answer.
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/linux/desktop_app.h"
#include "platform/updater_service.h"

namespace orvelo::platform {
namespace {

using updater::UpdaterService;

FrameworkAnswer answer_of(const updater::Outcome& r) {
  return r ? FrameworkAnswer::null() : FrameworkAnswer::error(r.error());
}

// The page names the event that carries the progress of one download.
updater::ProgressSink progress_channel(DesktopApp& app, const nlohmann::json& args) {
  auto channel = opt_arg_text(args, "onEvent");
  if (!channel) return {};
  if (!valid_event_name(*channel)) throw std::invalid_argument("`onEvent` must be an event name");
  return [&app, name = *channel](const nlohmann::json& payload) { app.emit(name, payload.dump()); };
}

}  // namespace

Facility updater_facility(DesktopApp& app) {
  updater::ServiceSettings settings;
  settings.config = app.context().updater;
  settings.current_version = app.context().package.version;
  // Taken now: once an update is swapped in, this process's own file is the replaced one.
  settings.executable = updater::running_executable();
  auto service = std::make_shared<UpdaterService>(std::move(settings));

  Facility f{"updater", {}};
  f.commands.emplace_back("check", [service](FrameworkCall& c) {
    const auto timeout = updater::check_timeout_arg(c.args);
    std::thread([service, timeout, reply = c.reply] {
      auto r = service->check(timeout);
      reply(r ? FrameworkAnswer::value(*r) : FrameworkAnswer::error(r.error()));
    }).detach();
  });
  f.commands.emplace_back("download", [service, &app](FrameworkCall& c) {
    const uint32_t rid = updater::rid_arg(c.args);
    auto progress = progress_channel(app, c.args);
    std::thread([service, rid, progress = std::move(progress), reply = c.reply] {
      reply(answer_of(service->download(rid, progress)));
    }).detach();
  });
  f.commands.emplace_back("install", [service](FrameworkCall& c) {
    const uint32_t rid = updater::rid_arg(c.args);
    std::thread([service, rid, reply = c.reply] { reply(answer_of(service->install(rid))); }).detach();
  });
  f.commands.emplace_back("download_and_install", [service, &app](FrameworkCall& c) {
    const uint32_t rid = updater::rid_arg(c.args);
    auto progress = progress_channel(app, c.args);
    std::thread([service, rid, progress = std::move(progress), reply = c.reply] {
      reply(answer_of(service->download_and_install(rid, progress)));
    }).detach();
  });
  return f;
}

}  // namespace orvelo::platform
