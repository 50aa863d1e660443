// Messages from the page: {cmd, args} with args as JSON text. Framework commands go through the
// capability check, program commands to the dispatcher; the answer returns on the main thread.
#include "core/answer.h"
#include "platform/linux/desktop_app.h"

namespace orvelo::platform {
namespace {

// Holds the page's pending promise until the answer is in.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(DesktopApp& app, const FrameworkAnswer& a) {
    if (!a.ok) return webkit_script_message_reply_return_error_message(reply_, a.text.c_str());
    JSCValue* value = nullptr;
    if (a.bytes) {
      // Bytes stay binary: the page fetches them once from the app origin.
      const std::string url = app.context().origin() + "/__orvelo/bytes/" + app.stash_bytes(a.bytes);
      value = jsc_value_new_object(context_, nullptr, nullptr);
      JSCValue* u = jsc_value_new_string(context_, url.c_str());
      jsc_value_object_set_property(value, "bytes", u);
      g_object_unref(u);
    } else {
      value = jsc_value_new_string(context_, a.text.c_str());
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

void DesktopApp::on_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the app's own page may talk to the native side.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!ctx_.is_page_uri(uri ? uri : ""))
    return webkit_script_message_reply_return_error_message(reply, "message refused: it does not come from the app");
  if (!jsc_value_is_object(value))
    return webkit_script_message_reply_return_error_message(reply, "malformed message: expected {cmd, args}");
  auto cmd = string_property(value, "cmd");
  auto args = string_property(value, "args");
  if (!cmd || !args)
    return webkit_script_message_reply_return_error_message(reply, "malformed message: expected {cmd, args}");

  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  FrameworkReply answer = [this, pending](FrameworkAnswer a) {
    run_on_main([this, pending, a = std::move(a)] { pending->send(*this, a); });
  };
  if (is_framework_command(*cmd)) return router_.invoke(label_, *cmd, *args, std::move(answer));
  Reply r([answer](Answer a) { answer(FrameworkAnswer::from(std::move(a))); });
  if (!invoke_ || !invoke_(*this, Call{*cmd, std::move(*args), r})) r(Answer::error(unknown_command_sentence(*cmd)));
}

}  // namespace orvelo::platform
