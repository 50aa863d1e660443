#pragma once
// The framework commands the page may call besides the program's own: window, web view, event,
// app, dialog, file-system, process and updater facilities, reached as "plugin:<facility>|<cmd>".
// Every call passes the capability check before its handler runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/answer.h"
#include "platform/app_context.h"

namespace orvelo::platform {

// A framework command's answer: a JSON value (its byte arrays sent in binary where the transport
// can, as a program command's) or an error sentence.
struct FrameworkAnswer {
  bool ok = false;
  std::string text;  // JSON value when ok (without its parts); the sentence when not ok
  std::vector<Answer::Part> parts;

  static FrameworkAnswer json(std::string serialised) { return {true, std::move(serialised), {}}; }
  static FrameworkAnswer value(const nlohmann::json& v) { return json(v.dump()); }
  static FrameworkAnswer ordered(const nlohmann::ordered_json& v) { return json(v.dump()); }
  static FrameworkAnswer null() { return json("null"); }
  static FrameworkAnswer error(std::string sentence) { return {false, std::move(sentence), {}}; }
  static FrameworkAnswer binary(std::vector<uint8_t> b) { return from(Answer::bytes(std::move(b))); }
  static FrameworkAnswer from(Answer a) { return {a.ok, std::move(a.text), std::move(a.parts)}; }
  Answer answer() const { return {ok, text, parts}; }
};

using FrameworkReply = std::function<void(FrameworkAnswer)>;

struct FrameworkCall {
  std::string window;   // label of the calling window
  std::string command;  // "plugin:dialog|open"
  nlohmann::json args;  // an object
  FrameworkReply reply;
};

using FrameworkHandler = std::function<void(FrameworkCall&)>;

// One facility: "dialog" serves "plugin:dialog|<name>" for each of its commands.
struct Facility {
  std::string name;
  std::vector<std::pair<std::string, FrameworkHandler>> commands;
};

class FrameworkRouter {
 public:
  explicit FrameworkRouter(const AppContext& ctx) : ctx_(ctx) {}
  void add(Facility facility);
  // Refuses a command outside the capability before anything else; answers exactly once.
  void invoke(std::string_view window, std::string_view command, std::string_view args_json,
              FrameworkReply reply) const;

 private:
  const AppContext& ctx_;
  std::map<std::string, FrameworkHandler, std::less<>> handlers_;
};

bool is_framework_command(std::string_view name);
// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// Typed reads of framework arguments; a wrong or missing value throws std::invalid_argument
// naming the key (the router turns it into the call's error).
std::string arg_text(const nlohmann::json& args, const char* key);
std::optional<std::string> opt_arg_text(const nlohmann::json& args, const char* key);
bool opt_arg_flag(const nlohmann::json& args, const char* key, bool fallback);

// The colour forms the page sends: [r, g, b, a?], {red, green, blue, alpha?} or "#rrggbb[aa]".
std::optional<Rgba8> parse_color(const nlohmann::json& v);

}  // namespace orvelo::platform
