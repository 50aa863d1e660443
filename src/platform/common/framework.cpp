/*
 * Routes a window's command to the handler registered for it, and gives handlers the means to read
 * their JSON arguments. Facilities are added first, each command under a key such as
 * "plugin:name|command"; invoke then checks the capability, finds the handler, parses the
 * arguments and runs it. The argument readers throw on a wrong type and invoke turns that into an
 * error answer, so they are meant to run inside a handler.
 */
#include "platform/framework.h"

#include <stdexcept>

namespace orvelo::platform {

// Handlers are moved out of the facility, hence the parameter by value. A key already present is
// overwritten, so the later registration wins.
void FrameworkRouter::add(Facility facility) {
  for (auto& [name, handler] : facility.commands)
    handlers_["plugin:" + facility.name + "|" + name] = std::move(handler);
}

void FrameworkRouter::invoke(std::string_view window, std::string_view command, std::string_view args_json,
                             FrameworkReply reply) const {
  // Checked before the lookup, so a refused window gets the same answer whether or not a handler
  // exists.
  if (!capability_allows(ctx_, window, command))
    return reply(FrameworkAnswer::error(std::string(command) + " not allowed on window " + std::string(window)));
  auto it = handlers_.find(command);
  if (it == handlers_.end())
    return reply(FrameworkAnswer::error(std::string(command) + " is not supported on this platform"));
  FrameworkCall call{std::string(window), std::string(command), nlohmann::json::object(), reply};
  try {
    // Empty text keeps the empty object set above, so a command without arguments still reaches
    // its handler.
    if (!args_json.empty()) call.args = nlohmann::json::parse(args_json);
    if (!call.args.is_object()) throw std::invalid_argument("arguments must be an object");
    it->second(call);
  } catch (const std::exception& e) {
    // Exceptions from the handler land here too, which is how arg_text and its siblings report a
    // bad argument.
    reply(FrameworkAnswer::error("invalid args for command " + std::string(command) + ": " + e.what()));
  }
}

bool is_framework_command(std::string_view name) { return name.rfind("plugin:", 0) == 0; }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string arg_text(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw std::invalid_argument(std::string("`") + key + "` must be a string");
  return it->get<std::string>();
}

std::optional<std::string> opt_arg_text(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  // Absent and null both count as not given; another type throws instead of passing as missing.
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("`") + key + "` must be a string");
  return it->get<std::string>();
}

bool opt_arg_flag(const nlohmann::json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("`") + key + "` must be a boolean");
  return it->get<bool>();
}

// Takes an array of 3 or 4 numbers, an object, or "#rrggbb" with optional alpha digits. Alpha is
// 255 when left out; other input gives nullopt, not an exception.
std::optional<Rgba8> parse_color(const nlohmann::json& v) {
  auto byte = [](const nlohmann::json& x) -> std::optional<uint8_t> {
    if (!x.is_number_integer() && !x.is_number_unsigned()) return std::nullopt;
    // An unsigned value beyond the int64_t range turns negative here and is refused below.
    auto n = x.get<int64_t>();
    if (n < 0 || n > 255) return std::nullopt;
    return uint8_t(n);
  };
  if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
    Rgba8 c{0, 0, 0, 255};
    uint8_t* parts[4] = {&c.r, &c.g, &c.b, &c.a};
    for (size_t i = 0; i < v.size(); ++i) {
      auto b = byte(v[i]);
      if (!b) return std::nullopt;
      *parts[i] = *b;
    }
    return c;
  }
  if (v.is_object()) {
    Rgba8 c{0, 0, 0, 255};
    const char* keys[4] = {"red", "green", "blue", "alpha"};
    uint8_t* parts[4] = {&c.r, &c.g, &c.b, &c.a};
    for (int i = 0; i < 4; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) {
        // Alpha, the last key, is the one that may be absent.
        if (i == 3) break;
        return std::nullopt;
      }
      auto b = byte(*it);
      if (!b) return std::nullopt;
      *parts[i] = *b;
    }
    return c;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s.empty() || s[0] != '#' || (s.size() != 7 && s.size() != 9)) return std::nullopt;
    auto hex = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    uint8_t out[4] = {0, 0, 0, 255};
    // "#ff8000" has 7 characters, so the loop runs (7 - 1) / 2 = 3 times and gives 255, 128, 0.
    for (size_t k = 0; k < (s.size() - 1) / 2; ++k) {
      int hi = hex(s[1 + 2 * k]), lo = hex(s[2 + 2 * k]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[k] = uint8_t(hi * 16 + lo);
    }
    return Rgba8{out[0], out[1], out[2], out[3]};
  }
  return std::nullopt;
}

}  // namespace orvelo::platform
