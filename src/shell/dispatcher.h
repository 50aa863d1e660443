#pragma once
// The single command handler: matches a name against the fixed table of 58 commands, reads the
// arguments and runs the command (synchronous ones here, asynchronous ones on the runtime).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.h"

namespace orvelo {

struct Call {
  std::string name;
  std::string args_json;  // one JSON object; empty counts as {}
  Reply reply;
  // Byte parts of a binary request, referenced from args_json as {"$bytes": i}; none for a
  // JSON request, where such a reference is refused like any other non-array.
  std::optional<std::vector<std::vector<uint8_t>>> parts = std::nullopt;
};

// The table in dispatcher order.
const std::vector<CommandSpec>& command_table();

// True when the name is in the table (the call has been or will be answered exactly once);
// false otherwise, and the caller rejects it with unknown_command_sentence. Runs on the loop thread.
bool dispatch_command(App& app, Call call);
std::string unknown_command_sentence(std::string_view name);

// Reads the arguments of `spec` from the call's JSON text, in table order.
Expected<Args> read_args(const CommandSpec& spec, App& app, std::string_view args_json,
                         std::vector<std::vector<uint8_t>>* parts = nullptr);

// Calls handed to dispatch_command and not yet answered.
size_t pending_calls();
void wait_for_pending_calls();

}  // namespace orvelo
