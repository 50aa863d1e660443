#pragma once
// The pieces of one command: its argument table, the decoded arguments and the one-shot reply.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/answer.h"
#include "orvelo/expected.h"

namespace orvelo {

class App;
class ExportQueue;

enum class ArgKind { Text, OptText, Bool, OptBool, U32, OptU32, OptU8, OptF32, Bytes, TextList, OptTextList, Record, App, Queue };

// Reads a record argument from its JSON text; the error is the reader's reason.
using RecordReaderFn = Expected<std::shared_ptr<void>> (*)(std::string_view json_text);

struct ArgSpec {
  const char* key;  // camelCase key; empty for App and Queue
  ArgKind kind;
  RecordReaderFn record = nullptr;
};

using ArgValue = std::variant<std::monostate, std::string, bool, uint32_t, uint8_t, float, std::vector<uint8_t>,
                              std::vector<std::string>, std::shared_ptr<void>>;

// Decoded arguments of one call, looked up by key.
class Args {
 public:
  Args() = default;
  Args(App* app, ExportQueue* queue) : app_(app), queue_(queue) {}
  void set(const char* key, ArgValue v) { values_.emplace_back(key, std::move(v)); }

  const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
  std::optional<std::string> opt_text(std::string_view key) const { return opt<std::string>(key); }
  bool flag(std::string_view key) const { return std::get<bool>(at(key)); }
  std::optional<bool> opt_flag(std::string_view key) const { return opt<bool>(key); }
  uint32_t u32(std::string_view key) const { return std::get<uint32_t>(at(key)); }
  std::optional<uint32_t> opt_u32(std::string_view key) const { return opt<uint32_t>(key); }
  std::optional<uint8_t> opt_u8(std::string_view key) const { return opt<uint8_t>(key); }
  std::optional<float> opt_f32(std::string_view key) const { return opt<float>(key); }
  // Moves the bytes out; a second take answers an empty vector.
  std::vector<uint8_t> take_bytes(std::string_view key) { return std::move(std::get<std::vector<uint8_t>>(at(key))); }
  const std::vector<std::string>& texts(std::string_view key) const { return std::get<std::vector<std::string>>(at(key)); }
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const { return opt<std::vector<std::string>>(key); }
  template <class T>
  T& record(std::string_view key) {
    return *static_cast<T*>(std::get<std::shared_ptr<void>>(at(key)).get());
  }
  std::shared_ptr<void> record_ptr(std::string_view key) { return std::get<std::shared_ptr<void>>(at(key)); }
  App& app() const { return *app_; }
  ExportQueue* queue() const { return queue_; }

 private:
  ArgValue& at(std::string_view key) {
    for (auto& [k, v] : values_)
      if (key == k) return v;
    throw std::out_of_range("argument not in table: " + std::string(key));
  }
  const ArgValue& at(std::string_view key) const { return const_cast<Args*>(this)->at(key); }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const ArgValue& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }

  std::vector<std::pair<const char*, ArgValue>> values_;
  App* app_ = nullptr;
  ExportQueue* queue_ = nullptr;
};

// Sends a call's answer exactly once; later sends are ignored. Copies share the same call.
class Reply {
 public:
  using Fn = std::function<void(Answer)>;
  Reply() = default;
  explicit Reply(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {}
  void operator()(Answer a) const;
  bool sent() const { return state_ && state_->sent.load(); }

 private:
  struct State {
    explicit State(Fn f) : fn(std::move(f)) {}
    Fn fn;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<State> state_;
};

using SyncBody = Answer (*)(Args&);
// An asynchronous handler: runs on a runtime worker with its arguments read; answers via `reply`.
using AsyncHandler = void (*)(Args args, Reply reply);

struct CommandSpec {
  const char* name;
  bool async;
  std::vector<ArgSpec> args;
  SyncBody sync = nullptr;
  AsyncHandler handler = nullptr;
};

// The argument error sentence of the dispatcher.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace orvelo
