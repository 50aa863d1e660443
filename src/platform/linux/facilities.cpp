// The file-system and process facilities (the updater has its own file).
#include <thread>

#include "platform/linux/desktop_app.h"

namespace orvelo::platform {

Facility fs_facility(DesktopApp& app) {
  Facility f{"fs", {}};
  f.commands.emplace_back("read_file", [&app](FrameworkCall& c) {
    std::string path = arg_text(c.args, "path");
    // Large files are read off the event loop.
    std::thread([&app, path = std::move(path), reply = c.reply] {
      auto bytes = read_file_in_scope(app.fs_scope(), path);
      reply(bytes ? FrameworkAnswer::binary(std::move(*bytes)) : FrameworkAnswer::error(bytes.error()));
    }).detach();
  });
  return f;
}

Facility process_facility(DesktopApp& app) {
  Facility f{"process", {}};
  f.commands.emplace_back("restart", [&app](FrameworkCall& c) {
    c.reply(FrameworkAnswer::null());
    app.request_restart();
  });
  return f;
}

}  // namespace orvelo::platform
