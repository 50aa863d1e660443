// Runs inside the web process. Gives the app's page `__orveloInvoke(cmd, argsJson, done)`: the call
// goes to the program as a user message, and a byte answer comes back as a memory file read straight
// into a Uint8Array, so no byte of it becomes text on either side.
//   done(error)                   the error sentence
//   done(null, jsonText, "json")  a value without bytes
//   done(null, bytes, "bytes")    a bare byte array (Uint8Array)
//   done(null, bytes, "frame")    a value with byte arrays inside, as a binary frame (Uint8Array)
#include <sys/mman.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/answer_ring.h"

namespace {

namespace ring = orvelo::platform::ring;

constexpr const char* kInvokeMessage = "orvelo.invoke";

// The page origin the program serves (the initialisation data); frames of other origins get nothing.
std::string g_origin;
WebKitWebExtension* g_extension = nullptr;

struct PendingCall {
  JSCValue* done;
  std::string cmd;
};

bool is_app_uri(const char* uri) {
  if (!uri || g_origin.empty()) return false;
  const std::string_view u(uri);
  return u.substr(0, g_origin.size()) == g_origin && (u.size() == g_origin.size() || u[g_origin.size()] == '/');
}

void call_done(JSCValue* done, JSCValue* error, JSCValue* value, const char* kind) {
  JSCContext* ctx = jsc_value_get_context(done);
  JSCValue* kind_value = jsc_value_new_string(ctx, kind);
  JSCValue* result = jsc_value_function_call(done, JSC_TYPE_VALUE, error, JSC_TYPE_VALUE, value, JSC_TYPE_VALUE,
                                             kind_value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(kind_value);
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("the page's answer handler threw: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
}

void fail(JSCValue* done, const char* sentence) {
  JSCContext* ctx = jsc_value_get_context(done);
  JSCValue* error = jsc_value_new_string(ctx, sentence);
  JSCValue* undef = jsc_value_new_undefined(ctx);
  call_done(done, error, undef, "error");
  g_object_unref(undef);
  g_object_unref(error);
}

// The program's answer memory, mapped at its first use (answer_ring.h).
struct Ring {
  uint64_t id = 0;
  void* base = nullptr;
} g_ring;

// Byte arrays for answers to be copied into, so that the copy lands in memory that is already paged
// in: new memory costs far more to touch first than to copy into. They are arrays the page gave
// back (__orveloGiveBack) or ones made and touched while a call is out. Oldest first.
constexpr size_t kSpareMin = size_t(64) << 10;
constexpr size_t kSpareMax = 16;
std::vector<JSCValue*> g_spares;
std::map<std::string, guint64> g_answer_size;  // the last byte answer's size, by command
size_t g_calls_out = 0;                         // calls whose answer has not come yet

bool spare_fits(JSCValue* v, JSCContext* ctx, gsize size) {
  gsize length = 0;
  jsc_value_typed_array_get_data(v, &length);
  return jsc_value_get_context(v) == ctx && length == size;
}

size_t spares_of(JSCContext* ctx, gsize size) {
  return size_t(std::count_if(g_spares.begin(), g_spares.end(), [&](JSCValue* v) { return spare_fits(v, ctx, size); }));
}

void keep_spare(JSCValue* v) {
  if (g_spares.size() >= kSpareMax) {
    g_object_unref(g_spares.front());
    g_spares.erase(g_spares.begin());
  }
  g_spares.push_back(v);
}

// Asks for huge pages over the 2 MiB blocks a new array of `size` bytes at `data` lies in, so that
// it faults in as one large page instead of hundreds of small ones (on virtual machines each small
// fault costs several microseconds). The blocks' other bytes are the engine's own fresh memory,
// which reads as zeros either way; blocks already in small pages stay as they are.
void prefer_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (size < (size_t(256) << 10)) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(data) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size + kHuge - 1) & ~(kHuge - 1);
  madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

JSCValue* new_bytes(JSCContext* ctx, guint64 size) {
  auto it = std::find_if(g_spares.begin(), g_spares.end(), [&](JSCValue* v) { return spare_fits(v, ctx, size); });
  if (it != g_spares.end()) {
    JSCValue* v = *it;
    g_spares.erase(it);
    return v;
  }
  JSCValue* v = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  prefer_huge_pages(jsc_value_typed_array_get_data(v, &length), length);
  return v;
}

void make_spare(JSCContext* ctx, const std::string& cmd) {
  auto it = g_answer_size.find(cmd);
  if (it == g_answer_size.end() || it->second < kSpareMin || it->second > ring::kSlotBytes || g_spares.size() >= kSpareMax ||
      spares_of(ctx, it->second) >= g_calls_out)
    return;
  JSCValue* v = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, it->second);
  gsize length = 0;
  auto* data = static_cast<volatile char*>(jsc_value_typed_array_get_data(v, &length));
  prefer_huge_pages(const_cast<char*>(data), length);
  for (gsize i = 0; i < length; i += 4096) data[i] = 0;  // fault it in now, not in the answer's copy
  keep_spare(v);
}

// __orveloGiveBack(bytes): the page is done with an answer's bytes, so a later answer of the same
// size may be copied into them. Only a Uint8Array over a whole buffer of its own is kept (a frame
// answer is read through its buffer), and each array once.
void give_back(GPtrArray* args, gpointer) {
  if (args->len < 1) return;
  auto* v = static_cast<JSCValue*>(args->pdata[0]);
  if (!jsc_value_is_typed_array(v) || jsc_value_typed_array_get_type(v) != JSC_TYPED_ARRAY_UINT8 ||
      jsc_value_typed_array_get_offset(v) != 0)
    return;
  gsize length = 0;
  void* data = jsc_value_typed_array_get_data(v, &length);
  if (length < kSpareMin || length > ring::kSlotBytes) return;
  JSCValue* buffer = jsc_value_typed_array_get_buffer(v);
  const gsize whole = buffer ? jsc_value_array_buffer_get_size(buffer) : 0;
  if (buffer) g_object_unref(buffer);
  if (whole != length) return;
  for (JSCValue* s : g_spares)
    if (jsc_value_typed_array_get_data(s, nullptr) == data) return;
  keep_spare(JSC_VALUE(g_object_ref(v)));
}

void drop_spares() {
  for (JSCValue* v : g_spares) g_object_unref(v);
  g_spares.clear();
}

// The descriptor the reply carries, or -1 and `why`.
int reply_fd(WebKitUserMessage* reply, std::string& why) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  GError* err = nullptr;
  const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, &err) : -1;
  if (fd < 0) why = std::string("malformed binary answer: ") + (err ? err->message : "no memory file");
  g_clear_error(&err);
  return fd;
}

// The bytes of an answer as a new Uint8Array. (The web process forbids array buffers over outside
// memory, so the bytes are copied into one of its own.)
JSCValue* read_bytes(JSCContext* ctx, WebKitUserMessage* reply, GVariant* params, std::string& why) {
  guint64 size = 0, id = 0;
  guint32 slot = 0;
  const bool in_ring = g_variant_is_of_type(params, G_VARIANT_TYPE("(ttu)"));
  if (in_ring) g_variant_get(params, "(ttu)", &size, &id, &slot);
  else g_variant_get(params, "(t)", &size);
  if (size == 0) return jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, 0);
  const int fd = reply_fd(reply, why);
  if (fd < 0) return nullptr;
  if (in_ring) {
    if (slot >= ring::kSlots || size > ring::kSlotBytes) {
      close(fd);
      why = "malformed binary answer: no such slot";
      return nullptr;
    }
    if (g_ring.id != id) {
      void* base = mmap(nullptr, ring::kTotalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        close(fd);
        why = "mapping the answer memory failed";
        return nullptr;
      }
      if (g_ring.base) munmap(g_ring.base, ring::kTotalBytes);
      g_ring = {id, base};
    }
    close(fd);
    JSCValue* array = new_bytes(ctx, size);
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(array, &length);
    std::memcpy(data, ring::slot_data(g_ring.base, slot), size);
    __atomic_store_n(ring::slot_state(g_ring.base, slot), 0u, __ATOMIC_RELEASE);
    return array;
  }
  JSCValue* array = new_bytes(ctx, size);
  gsize length = 0;
  auto* data = static_cast<char*>(jsc_value_typed_array_get_data(array, &length));
  size_t at = 0;
  while (at < length) {
    const ssize_t n = pread(fd, data + at, length - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += size_t(n);
  }
  close(fd);
  if (at != size) {
    why = "malformed binary answer: its memory file is short";
    g_object_unref(array);
    return nullptr;
  }
  return array;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* call = static_cast<PendingCall*>(user_data);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &err);
  JSCContext* ctx = jsc_value_get_context(call->done);
  if (g_calls_out > 0) --g_calls_out;
  if (!reply) {
    fail(call->done, err ? err->message : "the native side did not answer");
    g_clear_error(&err);
  } else {
    const std::string kind = webkit_user_message_get_name(reply);
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (kind == "error" && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ay)"))) {
      const char* sentence = nullptr;
      g_variant_get(params, "(^&ay)", &sentence);
      fail(call->done, sentence);
    } else if (kind == "json" && params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ay)"))) {
      const char* text = nullptr;
      g_variant_get(params, "(^&ay)", &text);
      JSCValue* null = jsc_value_new_null(ctx);
      JSCValue* value = jsc_value_new_string(ctx, text);
      call_done(call->done, null, value, "json");
      g_object_unref(value);
      g_object_unref(null);
    } else if ((kind == "bytes" || kind == "frame") && params &&
               (g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) || g_variant_is_of_type(params, G_VARIANT_TYPE("(ttu)")))) {
      std::string why;
      JSCValue* buffer = read_bytes(ctx, reply, params, why);
      if (buffer) {
        gsize length = 0;
        jsc_value_typed_array_get_data(buffer, &length);
        g_answer_size[call->cmd] = length;
      }
      if (buffer) {
        JSCValue* null = jsc_value_new_null(ctx);
        call_done(call->done, null, buffer, kind.c_str());
        g_object_unref(null);
        g_object_unref(buffer);
      } else {
        fail(call->done, why.c_str());
      }
    } else {
      fail(call->done, "malformed answer from the native side");
    }
    g_object_unref(reply);
  }
  g_object_unref(call->done);
  delete call;
}

bool write_all(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// The arguments with their byte parts as one binary frame in a new memory file (binary_frame.h's
// layout): u32 JSON length, u32 part count, u32 length of each part, the JSON text, the parts.
int frame_file(const char* json, JSCValue* parts, std::string& why) {
  std::vector<JSCValue*> items;
  JSCValue* length_value = jsc_value_object_get_property(parts, "length");
  const gint n = length_value ? jsc_value_to_int32(length_value) : 0;
  if (length_value) g_object_unref(length_value);
  for (gint i = 0; i < n; ++i) items.push_back(jsc_value_object_get_property_at_index(parts, guint(i)));
  std::vector<uint32_t> head{uint32_t(std::strlen(json)), uint32_t(items.size())};
  int fd = -1;
  for (JSCValue* v : items) {
    gsize length = 0;
    if (!jsc_value_is_typed_array(v) || jsc_value_typed_array_get_type(v) != JSC_TYPED_ARRAY_UINT8) {
      why = "malformed call: byte parts must be Uint8Array";
      goto done;
    }
    jsc_value_typed_array_get_data(v, &length);
    if (length > UINT32_MAX) {
      why = "a byte buffer above 4 GiB cannot be sent";
      goto done;
    }
    head.push_back(uint32_t(length));
  }
  fd = memfd_create("orvelo-call", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, head.data(), head.size() * 4) || !write_all(fd, json, std::strlen(json))) {
    why = "writing the call's bytes failed";
  } else {
    for (JSCValue* v : items) {
      gsize length = 0;
      const void* data = jsc_value_typed_array_get_data(v, &length);
      if (!write_all(fd, data, length)) {
        why = "writing the call's bytes failed";
        break;
      }
    }
  }
  if (!why.empty() && fd >= 0) {
    close(fd);
    fd = -1;
  }
done:
  for (JSCValue* v : items) g_object_unref(v);
  return fd;
}

// __orveloInvoke(cmd, argsJson, done[, parts]): `parts` are the Uint8Arrays that {"$bytes": i}
// in the JSON text stand for.
void invoke(GPtrArray* args, gpointer page_id) {
  if (args->len < 3 || !jsc_value_is_function(static_cast<JSCValue*>(args->pdata[2]))) return;
  auto* cmd = static_cast<JSCValue*>(args->pdata[0]);
  auto* json = static_cast<JSCValue*>(args->pdata[1]);
  auto* done = static_cast<JSCValue*>(args->pdata[2]);
  JSCValue* parts = args->len > 3 ? static_cast<JSCValue*>(args->pdata[3]) : nullptr;
  if (parts && !jsc_value_is_array(parts)) parts = nullptr;
  if (!jsc_value_is_string(cmd) || !jsc_value_is_string(json)) return fail(done, "malformed call: expected a command and JSON text");
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, guint64(reinterpret_cast<uintptr_t>(page_id)));
  if (!page) return fail(done, "the native bridge is gone");
  char* cmd_text = jsc_value_to_string(cmd);
  char* json_text = jsc_value_to_string(json);
  if (!cmd_text || !json_text) {
    g_free(cmd_text);
    g_free(json_text);
    return fail(done, "malformed call: expected a command and JSON text");
  }
  const std::string cmd_name = cmd_text;
  WebKitUserMessage* message = nullptr;
  if (parts) {
    std::string why;
    const int fd = frame_file(json_text, parts, why);
    if (fd < 0) {
      g_free(cmd_text);
      g_free(json_text);
      return fail(done, why.c_str());
    }
    const guint64 size = guint64(lseek(fd, 0, SEEK_END));
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    message = webkit_user_message_new_with_fd_list(kInvokeMessage, g_variant_new("(sst)", cmd_text, "", size), fds);
    g_object_unref(fds);
  } else {
    message = webkit_user_message_new(kInvokeMessage, g_variant_new("(ss)", cmd_text, json_text));
  }
  g_free(cmd_text);
  g_free(json_text);
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(done)), cmd_name};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
  ++g_calls_out;
  make_spare(jsc_value_get_context(done), cmd_name);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  drop_spares();  // they belong to the window object that is gone
  if (!is_app_uri(webkit_frame_get_uri(frame))) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function_variadic(ctx, "__orveloInvoke", G_CALLBACK(invoke),
                                                 reinterpret_cast<gpointer>(uintptr_t(webkit_web_page_get_id(page))),
                                                 nullptr, G_TYPE_NONE);
  JSCValue* give = jsc_value_new_function_variadic(ctx, "__orveloGiveBack", G_CALLBACK(give_back), nullptr, nullptr,
                                                   G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, "__orveloInvoke", JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  jsc_value_object_define_property_data(global, "__orveloGiveBack", JSC_VALUE_PROPERTY_CONFIGURABLE, give);
  g_object_unref(global);
  g_object_unref(give);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_extension = extension;
  auto* v = const_cast<GVariant*>(data);
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) g_origin = g_variant_get_string(v, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
