// orvelo-devhost: the program's dispatcher, command bodies and event sources behind a test
// transport (JSON lines on stdio, or HTTP on 127.0.0.1) instead of the webview.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "scope/path_guard.h"
#include "core/json_value.h"
#include "core/memory_budget.h"
#include "devhost/dev_app.h"
#include "devhost/http_server.h"
#include "core/known_folders.h"
#include "platform/process_memory.h"
#include "shell/dispatcher.h"
#include "export/queue.h"
#include "export/worker.h"
#include "shell/setup.h"

namespace fs = std::filesystem;
using namespace orvelo;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: orvelo-devhost (--stdio | --http PORT) [--data-dir DIR] [--home DIR] [--models DIR]\n"
               "       [--memory-limit BYTES]  (the decoded-memory budget, for tests)\n"
               "       [--export-pool-threads N]  (the export pool's size, for benchmarks)\n");
  return 2;
}

int run_stdio(DevApp& app) {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    JsonObjectView req;
    std::string reason;
    // The id is kept as raw JSON text and echoed unquoted, so 7 comes back as 7 and "a" as "a". A
    // request without an id is answered with null.
    std::string id = "null";
    if (!req.parse(line, reason)) {
      app.write_line("{\"id\":null,\"err\":" + json_quote("invalid request: " + reason) + "}");
      continue;
    }
    if (auto v = req.get("id")) id = std::string(*v);
    std::string name;
    auto cmd = req.get("cmd");
    if (!cmd || !decode_json_string(*cmd, name)) {
      app.write_line("{\"id\":" + id + ",\"err\":\"invalid request: cmd must be a string\"}");
      continue;
    }
    // The arguments are cut out of the line in place: a request can carry hundreds of MB.
    std::string args = "{}";
    // The views in req point into line, so id and name are copied out before this edit. Cutting
    // the tail first keeps the offset valid: in {"cmd":"x","args":{"a":1}} at is 18 and n is 7, so
    // erase(25) drops the last brace and erase(0, 18) leaves {"a":1}.
    if (auto span = req.get("args")) {
      const size_t at = size_t(span->data() - line.data()), n = span->size();
      line.erase(at + n);
      line.erase(0, at);
      args = std::move(line);
    }
    // Without args the line still holds the request, and after a move its content is unspecified.
    // A fresh string drops the buffer before the command runs.
    line = std::string();
    // The lambda owns a copy of id, because the answer may arrive after this loop iteration has
    // ended.
    Reply reply([&app, id](Answer a) {
      std::string out;
      out.reserve(a.text.size() + id.size() + 16);
      out += "{\"id\":";
      out += id;
      if (a.ok) {
        out += ",\"ok\":";
        a.append_json(out);
      } else {
        out += ",\"err\":";
        out += json_quote(a.text);
      }
      out += "}";
      app.write_line(out);
    });
    // A false result means no command has this name, so the error is sent from here and the
    // request still gets an answer under its id.
    if (!dispatch_command(app, Call{name, std::move(args), reply})) reply(Answer::error(unknown_command_sentence(name)));
  }
  // End of input ends the loop. main calls _exit soon after this returns, so pending calls are
  // waited for first or their answers would be lost.
  wait_for_pending_calls();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_process_memory();
  bool stdio = false;
  std::optional<int> http_port;
  std::optional<fs::path> models;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--stdio") {
      stdio = true;
    } else if (a == "--http") {
      const char* v = next();
      if (!v) return usage();
      http_port = std::atoi(v);
    } else if (a == "--data-dir") {
      const char* v = next();
      if (!v) return usage();
      fs::create_directories(v);
      platform::override_app_dirs(fs::absolute(v));
    } else if (a == "--home") {
      const char* v = next();
      if (!v) return usage();
      platform::override_profile_dir(fs::absolute(v));
    } else if (a == "--memory-limit") {
      const char* v = next();
      char* end = nullptr;
      const unsigned long long bytes = v ? std::strtoull(v, &end, 10) : 0;
      // end == v catches text without digits and *end catches leftovers, so "64k" is refused
      // rather than read as 64.
      if (!v || end == v || *end) return usage();
      set_decoded_memory_limit(bytes);
    } else if (a == "--export-pool-threads") {
      const char* v = next();
      char* end = nullptr;
      const unsigned long n = v ? std::strtoul(v, &end, 10) : 0;
      if (!v || end == v || *end || n < 1 || n > 1024) return usage();
      set_export_pool_threads(uint32_t(n));
    } else if (a == "--models") {
      const char* v = next();
      if (!v) return usage();
      models = fs::absolute(v);
    } else {
      return usage();
    }
  }
  // The two sides are equal when both transports were asked for or neither was; exactly one must
  // be chosen.
  if (stdio == http_port.has_value()) return usage();

  DevApp app(stdio ? DevApp::Transport::Stdio : DevApp::Transport::Http, models);
  // In stdio mode stdout is the transport's own channel, so setup is handed stderr there.
  SetupResult setup = setup_hook(app, stdio ? stderr : stdout);
  if (!setup.error.empty()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error.c_str());
    return 1;
  }
  int rc = stdio ? run_stdio(app) : run_http(app, *http_port);
  on_app_exit(app);
  // _exit does not flush stdio buffers, so both streams are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);  // detached workers (export, loading card) are abandoned, as the program does at exit
}
