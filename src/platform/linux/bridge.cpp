// Calls from the page. Messages {cmd, args} with args as JSON text: framework commands go through
// the capability check, program commands to the dispatcher; byte arrays in their answers come back
// as base64 text. Program commands whose arguments carry byte arrays come as POST requests on the
// app scheme, bodies and answers binary (frames). Answers return on the main thread.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/answer.h"
#include "core/json_bytes.h"
#include "platform/binary_frame.h"
#include "platform/linux/answer_ring_owner.h"
#include "platform/linux/desktop_app.h"

namespace orvelo::platform {
namespace {

// Holds the page's pending promise until the answer is in.
class PendingReply {
 public:
  // The answer may come long after the message handler has returned, so the reply and its script
  // context each get a reference of their own, dropped in the destructor.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A failed answer rejects the page's promise. Otherwise the promise gets the JSON text as a
  // string, or, when byte arrays are present, an object with one property: "b64" for a bare array,
  // "frame64" for a frame. The property name is how the page tells the two apart.
  void send(const FrameworkAnswer& a) {
    if (!a.ok) return webkit_script_message_reply_return_error_message(reply_, a.text.c_str());
    JSCValue* value = nullptr;
    if (!a.parts.empty()) {
      // Bytes cross as one base64 string: a reply carries strings whole, where a scheme
      // response reaches the page in small reads.
      const Answer answer = a.answer();
      const bool plain = is_plain_bytes(answer);
      std::string frame;
      // A frame is its head followed by the parts in order. Base64 encoding needs one contiguous
      // block, so they are joined here; a bare array is encoded from where it lies.
      if (!plain) {
        FrameOut out = encode_frame(answer);
        frame.reserve(size_t(out.size()));
        frame += out.head;
        for (const auto& part : out.parts) frame.append(reinterpret_cast<const char*>(part->data()), part->size());
      }
      const auto* data = plain ? answer.parts[0].bytes->data() : reinterpret_cast<const uint8_t*>(frame.data());
      const size_t size = plain ? answer.parts[0].bytes->size() : frame.size();
      gchar* text = g_base64_encode(data, size);
      // The GBytes takes over the encoded text and frees it, so there is no g_free() here.
      GBytes* utf8 = g_bytes_new_take(text, strlen(text));
      JSCValue* s = jsc_value_new_string_from_bytes(context_, utf8);
      g_bytes_unref(utf8);
      value = jsc_value_new_object(context_, nullptr, nullptr);
      jsc_value_object_set_property(value, plain ? "b64" : "frame64", s);
      g_object_unref(s);
    } else {
      value = jsc_value_new_string(context_, a.answer().json().c_str());
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Writes the pieces into a new memory file; -1 and `why` when that fails.
int memory_file(const std::vector<std::string_view>& pieces, std::string& why) {
  const int fd = memfd_create("orvelo-answer", MFD_CLOEXEC);
  if (fd < 0) {
    why = std::string("creating a memory file failed: ") + std::strerror(errno);
    return -1;
  }
  for (std::string_view piece : pieces) {
    // write() may take only part of a piece, so the loop moves past what was accepted. An
    // interrupted call is repeated; another failure closes the file, so the caller has no
    // descriptor to clean up.
    while (!piece.empty()) {
      const ssize_t n = write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::string("writing a memory file failed: ") + std::strerror(errno);
        close(fd);
        return -1;
      }
      piece.remove_prefix(size_t(n));
    }
  }
  return fd;
}

// The reply to the web extension's invoke message: "error" (ay), "json" (ay) (texts as bytes: file
// names need not be UTF-8), or "bytes" / "frame"
// with the bytes in a slot of the answer memory, (t size, t memory id, u slot), or when no slot
// is free or big enough in a memory file of their own, (t size); the file goes along either way.
WebKitUserMessage* user_message_answer(const FrameworkAnswer& a, AnswerRing* ring) {
  auto error = [](const std::string& sentence) {
    return webkit_user_message_new("error", g_variant_new("(^ay)", sentence.c_str()));
  };
  if (!a.ok) return error(a.text);
  const Answer answer = a.answer();
  if (answer.parts.empty()) return webkit_user_message_new("json", g_variant_new("(^ay)", answer.json().c_str()));
  const bool plain = is_plain_bytes(answer);
  std::vector<std::string_view> pieces;
  FrameOut frame;
  // The pieces are only views: into the answer's own bytes, or into `frame`, which is declared
  // outside this block so that it lives until they are copied.
  if (plain) {
    const auto& b = *answer.parts[0].bytes;
    pieces.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    frame = encode_frame(answer);
    pieces.emplace_back(frame.head);
    for (const auto& part : frame.parts) pieces.emplace_back(reinterpret_cast<const char*>(part->data()), part->size());
  }
  guint64 size = 0;
  for (auto p : pieces) size += p.size();
  const char* kind = plain ? "bytes" : "frame";
  // With no bytes to pass, the message carries neither slot nor descriptor. A size of 0 tells the
  // receiver so.
  if (size == 0) return webkit_user_message_new(kind, g_variant_new("(t)", size));
  GVariant* params = nullptr;
  int fd = -1;
  // acquire() gives -1 for a size above 4 MiB or when all 16 slots are filled, and a null ring
  // counts the same. A 1024 by 1024 RGBA tile sent as a bare array is 4,194,304 bytes and just
  // fits; one byte more goes to a memory file.
  if (const int slot = ring ? ring->acquire(size) : -1; slot >= 0) {
    char* out = ring->data(slot);
    // memcpy() returns its destination, so adding the piece's size gives the place for the next
    // piece.
    for (auto p : pieces) out = static_cast<char*>(std::memcpy(out, p.data(), p.size())) + p.size();
    params = g_variant_new("(ttu)", size, guint64(ring->id()), guint32(slot));
    // The descriptor list closes what it is given, so it gets a duplicate and the ring keeps its
    // own.
    fd = dup(ring->fd());
    if (fd < 0) {
      // The extension frees slots it hears about. This answer never reaches it, so the slot would
      // otherwise stay filled for as long as the ring lives.
      ring->release(slot);
      return error(std::string("passing the answer memory failed: ") + std::strerror(errno));
    }
  } else {
    std::string why;
    fd = memory_file(pieces, why);
    if (fd < 0) return error(why);
    params = g_variant_new("(t)", size);
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* m = webkit_user_message_new_with_fd_list(kind, params, fds);
  // The message holds its own reference to the list by now.
  g_object_unref(fds);
  return m;
}

// The arguments' frame from the memory file the message carries.
Expected<FrameReader> read_call_frame(GUnixFDList* fds, guint64 size) {
  GError* err = nullptr;
  // Exactly one descriptor is accepted. g_unix_fd_list_get() returns a duplicate that belongs to
  // this function, which is why the paths below close it.
  const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, &err) : -1;
  if (fd < 0) {
    std::string why = err ? err->message : "no memory file";
    g_clear_error(&err);
    return fail(invalid_frame_sentence(why));
  }
  if (size > kMaxCallBytes) {
    close(fd);
    return fail(invalid_frame_sentence("it is larger than 4 GiB"));
  }
  struct stat st {};
  // Checked before mapping, because touching mapped pages beyond the end of a file raises SIGBUS
  // instead of returning an error.
  if (fstat(fd, &st) != 0 || guint64(st.st_size) != size) {
    close(fd);
    return fail(invalid_frame_sentence("its memory file does not hold the size it announces"));
  }
  FrameReader frame;
  // mmap() refuses a length of 0, so an empty call skips the mapping and finish() judges a frame
  // that was fed nothing.
  if (size > 0) {
    // MAP_POPULATE brings the pages in up front, since the whole range is read right away, instead
    // of taking a fault for each one.
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
      close(fd);
      return fail(std::string("mapping the call's bytes failed: ") + std::strerror(errno));
    }
    frame.feed(static_cast<const char*>(data), size);
    munmap(data, size);
  }
  close(fd);
  if (!frame.finish()) return fail(invalid_frame_sentence(frame.error()));
  return frame;
}

// A missing property and one that is not a string both give nullopt, so the caller needs a single
// test.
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

// Wraps the bytes without copying. The heap-held SharedBytes keeps them alive until the last
// GBytes reference goes.
GBytes* shared_gbytes(SharedBytes bytes) {
  auto* owned = new SharedBytes(std::move(bytes));
  return g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                    [](gpointer q) { delete static_cast<SharedBytes*>(q); }, owned);
}

// The data pointer is taken after the move to the heap: a short string stores its characters
// inside the object, so a pointer taken earlier would dangle.
GBytes* string_gbytes(std::string s) {
  auto* owned = new std::string(std::move(s));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer q) { delete static_cast<std::string*>(q); },
                                    owned);
}

// Ends a scheme request with `stream` (taken) of `size` bytes.
void finish(WebKitURISchemeRequest* request, guint status, GInputStream* stream, gint64 size, const char* mime,
            const std::string& allow_origin) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  // The response has its own reference to the stream.
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Bad Request");
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Needed when the page comes from a development server, whose origin differs from the app
  // scheme's; without it the browser engine would keep the answer from the page. Callers pass an
  // empty string otherwise.
  if (!allow_origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Takes over the caller's reference to `bytes`. The size is read first, and the stream then keeps
// the data alive.
void finish_bytes(WebKitURISchemeRequest* request, guint status, GBytes* bytes, const char* mime, const std::string& allow) {
  const gint64 size = gint64(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, status, stream, size, mime, allow);
}

// An answer as the page's fetch reads it: 400 with {"error"}, an octet stream for a bare byte
// array, a frame when byte arrays sit inside the value, otherwise the JSON text.
void finish_answer(WebKitURISchemeRequest* request, const Answer& a, const std::string& allow) {
  if (!a.ok) return finish_bytes(request, 400, string_gbytes("{\"error\":" + json_quote(a.text) + "}"), "application/json", allow);
  if (a.parts.empty()) return finish_bytes(request, 200, string_gbytes(a.text), "application/json", allow);
  if (is_plain_bytes(a)) return finish_bytes(request, 200, shared_gbytes(a.parts[0].bytes), "application/octet-stream", allow);
  FrameOut frame = encode_frame(a);
  // Taken while the frame is still whole, as the moves below empty its head and parts.
  const gint64 size = gint64(frame.size());
  GMemoryInputStream* stream = G_MEMORY_INPUT_STREAM(g_memory_input_stream_new());
  GBytes* head = string_gbytes(std::move(frame.head));
  // The pieces are chained in the stream rather than joined, so large arrays are not copied on the
  // way out.
  g_memory_input_stream_add_bytes(stream, head);
  g_bytes_unref(head);
  for (auto& part : frame.parts) {
    // An empty array adds nothing to the body.
    if (part->empty()) continue;
    GBytes* b = shared_gbytes(std::move(part));
    g_memory_input_stream_add_bytes(stream, b);
    g_bytes_unref(b);
  }
  finish(request, 200, G_INPUT_STREAM(stream), size, std::string(kFrameMediaType).c_str(), allow);
}

// An absent header and an empty one both come back as "".
std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
  return v ? v : "";
}

}  // namespace

// Checks the caller, the method and the command name before reading the body, and answers each
// refusal as a 400 with a sentence. Otherwise the request is kept until the program's handler
// replies.
void DesktopApp::on_invoke_request(WebKitURISchemeRequest* request, std::string_view encoded_name) {
  const std::string allow = ctx_.dev_url.empty() ? std::string() : ctx_.page_origin();
  auto refuse = [&](std::string sentence) { finish_answer(request, Answer::error(std::move(sentence)), allow); };
  // Only the app's own page may call: the same check as its messages.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!ctx_.is_page_uri(uri ? uri : "")) return refuse("message refused: it does not come from the app");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") return refuse("invoke takes a POST request");
  // Undoes percent escapes, so "a%2Fb" becomes "a/b"; a broken escape gives null.
  char* decoded = g_uri_unescape_string(std::string(encoded_name).c_str(), nullptr);
  if (!decoded) return refuse("malformed command name");
  const std::string name = decoded;
  g_free(decoded);
  // Tested on the decoded name, because a name that is still escaped would not match. This route
  // has no router call and so no capability check.
  if (is_framework_command(name)) return refuse("framework commands go through the message handler");

  // Compares only the start of the header, so parameters after the media type do no harm.
  const bool binary = header(request, "Content-Type").rfind(kFrameMediaType, 0) == 0;
  std::string body;
  FrameReader frame;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    // Reads in blocks of 1 MiB. The reads are synchronous, so this thread waits until the body is
    // in.
    std::vector<char> chunk(size_t(1) << 20);
    bool ok = true;
    for (;;) {
      GError* err = nullptr;
      const gssize n = g_input_stream_read(in, chunk.data(), chunk.size(), nullptr, &err);
      if (n < 0) {
        const std::string why = err ? err->message : "read failed";
        g_clear_error(&err);
        g_object_unref(in);
        return refuse("reading the request of " + name + " failed: " + why);
      }
      if (n == 0) break;
      // After feed() has failed once, the rest of the body is still read but no longer fed;
      // finish() below decides whether the frame is accepted.
      if (binary) ok = ok && frame.feed(chunk.data(), size_t(n));
      else body.append(chunk.data(), size_t(n));
    }
    g_object_unref(in);
  }
  // Stays nullopt for a JSON call, which lets the handler tell it from a framed call that holds no
  // arrays.
  std::optional<std::vector<std::vector<uint8_t>>> parts;
  if (binary) {
    if (!frame.finish()) return refuse(invalid_frame_sentence(frame.error()));
    body = std::move(frame.json);
    parts = std::move(frame.parts);
  }

  // This reference is the one the shared pointer's deleter gives back. It keeps the request open
  // for a reply that comes after this method has returned.
  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  Reply r([held, allow](Answer a) {
    // Shared because the closure must be copyable to fit a std::function; its copies then refer to
    // one answer and do not duplicate its contents.
    auto shared = std::make_shared<Answer>(std::move(a));
    run_on_main([held, allow, shared] { finish_answer(held.get(), *shared, allow); });
  });
  // A handler returns false for a command it does not know. The call gets a copy of r, so this one
  // is still there to send the error.
  if (!invoke_ || !invoke_(*this, Call{name, std::move(body), r, std::move(parts)}))
    r(Answer::error(unknown_command_sentence(name)));
}

// Returns false for messages with another name, leaving them to the caller. True means the message
// has been answered or will be.
bool DesktopApp::on_user_message(WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != "orvelo.invoke") return false;
  auto held = std::shared_ptr<WebKitUserMessage>(WEBKIT_USER_MESSAGE(g_object_ref(message)), [](WebKitUserMessage* m) { g_object_unref(m); });
  // Made at the first call and again after the web process has gone, when the old ring was
  // dropped. Failure is not fatal: byte answers then travel in memory files, and the next call
  // tries again.
  if (!ring_) {
    std::string why;
    ring_ = AnswerRing::create(why);
    if (!ring_) g_warning("byte answers go without shared memory: %s", why.c_str());
  }
  // Looks up ring_ when the answer is sent, not when the call arrives, so a late answer uses the
  // current ring, or a memory file if there is none.
  auto send = [this, held](const FrameworkAnswer& a) {
    webkit_user_message_send_reply(held.get(), user_message_answer(a, ring_.get()));
  };
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!ctx_.is_page_uri(uri ? uri : "")) {
    send(FrameworkAnswer::error("message refused: it does not come from the app"));
    return true;
  }
  // (cmd, args JSON), or (cmd, "", size) with the arguments as a binary frame in a memory file.
  GVariant* params = webkit_user_message_get_parameters(message);
  // The type is settled before g_variant_get(), whose format string has to match the value
  // exactly.
  const bool framed = params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sst)"));
  if (!params || !(framed || g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")))) {
    send(FrameworkAnswer::error("malformed message: expected {cmd, args}"));
    return true;
  }
  const char* cmd_c = nullptr;
  const char* args_c = nullptr;
  guint64 size = 0;
  // The "&" formats borrow the strings from params, so they are copied into std::string right
  // below.
  if (framed) g_variant_get(params, "(&s&st)", &cmd_c, &args_c, &size);
  else g_variant_get(params, "(&s&s)", &cmd_c, &args_c);
  const std::string cmd = cmd_c;
  std::string args = args_c;
  std::optional<std::vector<std::vector<uint8_t>>> parts;
  if (framed) {
    if (is_framework_command(cmd)) {
      send(FrameworkAnswer::error(invalid_frame_sentence("framework commands take JSON")));
      return true;
    }
    auto frame = read_call_frame(webkit_user_message_get_fd_list(message), size);
    if (!frame) {
      send(FrameworkAnswer::error(frame.error()));
      return true;
    }
    args = std::move(frame->json);
    parts = std::move(frame->parts);
  }
  // The program may reply from a worker thread; the message is built and sent on the main thread.
  FrameworkReply answer = [send](FrameworkAnswer a) {
    run_on_main([send, a = std::move(a)] { send(a); });
  };
  if (is_framework_command(cmd)) {
    router_.invoke(label_, cmd, args, std::move(answer));
    return true;
  }
  // Turns the program's Answer into a FrameworkAnswer, so both kinds of command share one sending
  // path.
  Reply r([answer](Answer a) { answer(FrameworkAnswer::from(std::move(a))); });
  if (!invoke_ || !invoke_(*this, Call{cmd, std::move(args), r, std::move(parts)})) r(Answer::error(unknown_command_sentence(cmd)));
  return true;
}

// Handles script messages, whose arguments are always JSON text. The early refusals use `reply`
// directly, as they happen before this method returns; only an accepted call needs a PendingReply.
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

  // Shared by the copies of the reply closure; when the last one goes, the references to the reply
  // and the context go with it.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  FrameworkReply answer = [this, pending](FrameworkAnswer a) {
    run_on_main([pending, a = std::move(a)] { pending->send(a); });
  };
  if (is_framework_command(*cmd)) return router_.invoke(label_, *cmd, *args, std::move(answer));
  Reply r([answer](Answer a) { answer(FrameworkAnswer::from(std::move(a))); });
  // The call carries no byte arrays, unlike those from the other two entry points. The command
  // name is copied, not moved, because the error sentence may still need it.
  if (!invoke_ || !invoke_(*this, Call{*cmd, std::move(*args), r})) r(Answer::error(unknown_command_sentence(*cmd)));
}

}  // namespace orvelo::platform
