#include "devhost/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/answer.h"
#include "core/memory_budget.h"
#include "core/random_hex.h"
#include "devhost/dev_app.h"
#include "platform/app_context.h"
#include "platform/binary_frame.h"
#include "platform/framework.h"
#include "platform/fs_scope.h"
#include "shell/dispatcher.h"
#include "shell/exit_guard.h"

namespace orvelo {
namespace {

// The event-loop thread: synchronous commands run here one at a time, in arrival order.
class LoopThread {
 public:
  LoopThread() : thread_([this] { run(); }) {}
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

// Connections that are being served at once; past this a connection is answered 503 and closed.
constexpr size_t kMaxConnections = 256;
// Seconds a request's line and headers may take in all, however they trickle in.
constexpr auto kRequestHeadDeadline = std::chrono::seconds(10);

// Set while the accepting thread refuses a connection past the cap (see ConnectionThreads).
thread_local bool t_over_connection_cap = false;

// Each connection gets a thread of its own, up to kMaxConnections at once, so slow clients and
// open event streams never hold up the threads of other calls. A connection past the cap is
// refused at once on the accepting thread, never queued behind the others.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (running_ < kMaxConnections) {
        ++running_;
        std::thread([this, fn = std::move(fn)] { run(fn); }).detach();
        return;
      }
    }
    t_over_connection_cap = true;
    fn();
    t_over_connection_cap = false;
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void run(const std::function<void()>& fn) {
    fn();
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// A connection's socket as httplib reads and writes it, with one deadline for the request line
// and headers on top of the time-out of each read: a client that sends a header line every few
// seconds cannot hold its connection thread past the deadline.
class HeadDeadlineStream : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  HeadDeadlineStream(int sock, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // A request starts: its line and headers must be in by `head_deadline`.
  void begin_request(Clock::time_point head_deadline) {
    head_deadline_ = head_deadline;
    head_read_ = false;
  }
  // Called once the headers are in: from then on only the time-out of each read applies.
  void head_read() { head_read_ = true; }
  bool was_head_read() const { return head_read_; }
  // Bytes of the next request already read with the last one.
  bool has_buffered() const { return off_ < len_; }

  bool is_readable() const override {
    auto wait = read_timeout_;
    if (!head_read_)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now()));
    return wait.count() > 0 && poll_for(POLLIN, wait);
  }
  bool is_writable() const override { return poll_for(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      const size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return ssize_t(n);
    }
    if (!is_readable()) return -1;
    // The head is read a byte at a time: those reads come from a buffer.
    if (size >= buf_.size()) return receive(ptr, size);
    const ssize_t got = receive(buf_.data(), buf_.size());
    if (got <= 0) return got;
    off_ = 0;
    len_ = size_t(got);
    return read(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return sock_; }

 private:
  bool poll_for(short events, std::chrono::milliseconds wait) const {
    pollfd p{sock_, events, 0};
    int n;
    do n = ::poll(&p, 1, int(wait.count()));
    while (n < 0 && errno == EINTR);
    return n > 0;
  }
  ssize_t receive(char* ptr, size_t size) {
    ssize_t n;
    do n = ::recv(sock_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }
  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(serv);
  }

  int sock_;
  Clock::time_point head_deadline_{};
  std::chrono::milliseconds read_timeout_, write_timeout_;
  bool head_read_ = false;
  std::array<char, 4096> buf_{};
  size_t off_ = 0, len_ = 0;
};

// httplib's server with its per-connection loop taken over (the hook its TLS server uses), so
// each request is read through a HeadDeadlineStream and a connection past the cap gets a 503.
class DevServer : public httplib::Server {
 private:
  bool process_and_close_socket(int sock) override {
    bool ok = false;
    if (t_over_connection_cap) {
      refuse(sock);
    } else {
      using namespace std::chrono;
      const auto read_timeout = duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_));
      const auto write_timeout = duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
      HeadDeadlineStream stream(sock, read_timeout, write_timeout);
      for (size_t left = keep_alive_max_count_; left > 0 && (stream.has_buffered() || request_arrives(sock)); --left) {
        stream.begin_request(steady_clock::now() + kRequestHeadDeadline);
        bool closed = false;
        ok = process_request(stream, left == 1, closed, [&stream](httplib::Request&) { stream.head_read(); });
        // A head that was cut short or ran out of time (answered 400) ends the connection.
        if (!ok || closed || !stream.was_head_read()) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the first bytes of the next request for the keep-alive time, ending early when the
  // server stops.
  bool request_arrives(int sock) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      pollfd p{sock, POLLIN, 0};
      const int n = ::poll(&p, 1, 100);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }

  // Answered on the accepting thread without waiting: the answer fits an empty send buffer, and
  // what the client has sent so far is read away so the close does not reset the connection.
  static void refuse(int sock) {
    static const std::string answer = [] {
      const std::string body = "{\"error\":\"too many connections: at most " + std::to_string(kMaxConnections) + "\"}";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    char drain[4096];
    while (::recv(sock, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
};

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Framework commands in the browser: events and file reads are real; window, dialog, process
// and updater calls are logged and answered from a queue the test fills (POST /test/answers).
class TestFramework {
 public:
  TestFramework(DevApp& app, const platform::AppContext& ctx) : app_(app), ctx_(ctx), router_(ctx) {
    using platform::FrameworkAnswer;
    using platform::FrameworkCall;
    platform::Facility event{"event", {}};
    event.commands.emplace_back("listen", [this](FrameworkCall& c) {
      const std::string name = platform::arg_text(c.args, "event");
      if (!platform::valid_event_name(name)) return c.reply(FrameworkAnswer::error("invalid event name: " + name));
      c.reply(FrameworkAnswer::value(next_listener_++));
    });
    event.commands.emplace_back("unlisten", [](FrameworkCall& c) { c.reply(FrameworkAnswer::null()); });
    auto emit = [this](FrameworkCall& c) {
      const std::string name = platform::arg_text(c.args, "event");
      if (!platform::valid_event_name(name)) return c.reply(FrameworkAnswer::error("invalid event name: " + name));
      auto payload = c.args.find("payload");
      app_.emit(name, payload == c.args.end() ? "null" : payload->dump());
      c.reply(FrameworkAnswer::null());
    };
    event.commands.emplace_back("emit", emit);
    event.commands.emplace_back("emit_to", emit);
    router_.add(std::move(event));

    platform::Facility about{"app", {}};
    about.commands.emplace_back("version", [this](FrameworkCall& c) { c.reply(FrameworkAnswer::value(ctx_.package.version)); });
    about.commands.emplace_back("name", [this](FrameworkCall& c) { c.reply(FrameworkAnswer::value(ctx_.package.product_name)); });
    about.commands.emplace_back("identifier", [this](FrameworkCall& c) { c.reply(FrameworkAnswer::value(ctx_.package.identifier)); });
    router_.add(std::move(about));

    platform::Facility files{"fs", {}};
    files.commands.emplace_back("read_file", [this](FrameworkCall& c) {
      platform::FsScope scope(ctx_.capability.fs_allow);
      for (const auto& dir : app_.fs_scope()) scope.allow(dir);
      auto bytes = platform::read_file_in_scope(scope, platform::arg_text(c.args, "path"));
      c.reply(bytes ? FrameworkAnswer::binary(std::move(*bytes)) : FrameworkAnswer::error(bytes.error()));
    });
    router_.add(std::move(files));

    // Every other granted command of the window, web view, dialog, process and updater facilities.
    std::map<std::string, platform::Facility> queued;
    for (const auto& cmd : ctx_.capability.commands) {
      const size_t bar = cmd.find('|');
      const std::string facility = cmd.substr(7, bar - 7), name = cmd.substr(bar + 1);
      if (facility == "event" || facility == "app" || facility == "fs") continue;
      auto& f = queued[facility];
      f.name = facility;
      f.commands.emplace_back(name, [this](FrameworkCall& c) { answer_from_queue(c); });
    }
    for (auto& [name, f] : queued) router_.add(std::move(f));
  }

  void invoke(const std::string& cmd, const std::string& args, platform::FrameworkReply reply) {
    router_.invoke("main", cmd, args, std::move(reply));
  }

  // {"cmd": "plugin:dialog|open", "ok": value} or {"cmd": ..., "err": "sentence"}
  std::string queue_answer(const std::string& body) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("cmd") || !j["cmd"].is_string() || (j.contains("ok") == j.contains("err")) ||
        (j.contains("err") && !j["err"].is_string()))
      return "expected {\"cmd\": name, \"ok\": value} or {\"cmd\": name, \"err\": sentence}";
    std::lock_guard lock(mu_);
    auto a = j.contains("ok") ? platform::FrameworkAnswer::value(j["ok"])
                              : platform::FrameworkAnswer::error(j["err"].get<std::string>());
    answers_[j["cmd"].get<std::string>()].push_back(std::move(a));
    return {};
  }

  std::string calls() {
    std::lock_guard lock(mu_);
    return calls_.dump();
  }

  void reset() {
    std::lock_guard lock(mu_);
    answers_.clear();
    calls_ = nlohmann::json::array();
  }

 private:
  void answer_from_queue(platform::FrameworkCall& c) {
    nlohmann::json entry{{"cmd", c.command}, {"args", c.args}};
    // A close request goes through the close guard first, as the program's does.
    if (c.command == "plugin:window|close") entry["prevented"] = on_close_requested(app_, "main");
    std::optional<platform::FrameworkAnswer> queued;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(entry));
      auto it = answers_.find(c.command);
      if (it != answers_.end() && !it->second.empty()) {
        queued = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    c.reply(queued ? std::move(*queued) : default_answer(c.command));
  }

  platform::FrameworkAnswer default_answer(const std::string& cmd) const {
    using platform::FrameworkAnswer;
    const platform::WindowConfig* w = ctx_.window("main");
    if (cmd == "plugin:window|inner_size" || cmd == "plugin:window|outer_size" || cmd == "plugin:webview|webview_size")
      return FrameworkAnswer::value({{"width", w->width}, {"height", w->height}});
    if (cmd == "plugin:window|inner_position" || cmd == "plugin:window|outer_position" ||
        cmd == "plugin:webview|webview_position" || cmd == "plugin:window|cursor_position")
      return FrameworkAnswer::value({{"x", 0}, {"y", 0}});
    if (cmd == "plugin:window|scale_factor") return FrameworkAnswer::value(1);
    if (cmd == "plugin:window|title") return FrameworkAnswer::value(w->title);
    if (cmd == "plugin:window|theme") return FrameworkAnswer::value(w->theme);
    if (cmd == "plugin:window|get_all_windows") return FrameworkAnswer::value(nlohmann::json::array({"main"}));
    if (cmd == "plugin:window|available_monitors") return FrameworkAnswer::value(nlohmann::json::array());
    if (cmd == "plugin:window|is_decorated") return FrameworkAnswer::value(w->decorations);
    if (cmd == "plugin:window|is_visible" || cmd == "plugin:window|is_enabled" || cmd == "plugin:window|is_resizable" ||
        cmd == "plugin:window|is_maximizable" || cmd == "plugin:window|is_minimizable" || cmd == "plugin:window|is_closable")
      return FrameworkAnswer::value(true);
    if (cmd.rfind("plugin:window|is_", 0) == 0 || cmd == "plugin:dialog|message") return FrameworkAnswer::value(false);
    return FrameworkAnswer::null();  // dialogs: cancelled; actions: done
  }

  DevApp& app_;
  const platform::AppContext& ctx_;
  platform::FrameworkRouter router_;
  std::atomic<uint32_t> next_listener_{1};
  std::mutex mu_;
  std::map<std::string, std::deque<platform::FrameworkAnswer>> answers_;
  nlohmann::json calls_ = nlohmann::json::array();
};

// Answers and then drops the connection, leaving any request body unread: the provider writes the
// whole answer, then reports a failure, which is how httplib is told to close.
void answer_and_close(httplib::Response& res, int status, const std::string& sentence) {
  auto body = std::make_shared<std::string>("{\"error\":" + json_quote(sentence) + "}");
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content_provider(body->size(), "application/json", [body](size_t offset, size_t n, httplib::DataSink& sink) {
    sink.write(body->data() + offset, std::min(n, body->size() - offset));
    return false;
  });
}

constexpr size_t kMaxEventStreams = 64;
// Requests one connection may carry before it is closed.
constexpr size_t kKeepAliveRequests = 100000;
// Seconds a connection may wait for the next bytes of a request's headers or body (the headers
// have kRequestHeadDeadline in all).
constexpr time_t kReadTimeoutSeconds = 10;

std::string body_cap_sentence() {
  return "request body too large: the limit is " + memory_size_text(platform::kMaxCallBytes);
}

}  // namespace

int run_http(DevApp& app, int port) {
  static LoopThread loop;
  static const platform::AppContext ctx = platform::build_app_context();
  static TestFramework framework(app, ctx);
  const std::string token = random_hex(16);
  std::atomic<size_t> event_streams{0};
  DevServer server;
  server.new_task_queue = [] { return new ConnectionThreads; };
  server.set_payload_max_length(size_t(platform::kMaxCallBytes));
  // Answers go out as their headers and body are written: without this, a kept-alive connection
  // waits for the client's delayed acknowledgement (40 ms on loopback) before a tile's last bytes.
  server.set_tcp_nodelay(true);
  // The library closes a kept-alive connection after its fifth request; a page making many small
  // calls (a screen of thumbnails) would then pay a new connection every few calls.
  server.set_keep_alive_max_count(kKeepAliveRequests);
  // A client that stops sending loses its connection after a few seconds; a slow reader of a
  // large answer may take longer.
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(300, 0);
  // The library listens with a backlog of 5: many clients connecting at once would wait on the
  // kernel's connection retries (seconds each), so the backlog is widened once bound.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](int sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });

  // Everything that can be judged from the request line and headers is judged before any byte of
  // the body is read: the route, the token and the announced size. A refusal closes the
  // connection with the body unread.
  auto refusal = [&](const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const bool post = req.method == "POST", get = req.method == "GET" || req.method == "HEAD";
    const bool header_token = post && (path.rfind("/invoke/", 0) == 0 || path == "/test/answers" || path == "/test/reset");
    const bool query_token = get && (path == "/events" || path == "/test/calls");
    if (!header_token && !query_token && !get) {
      answer_and_close(res, post ? 404 : 405, post ? "not found" : "method not allowed");
      return true;
    }
    if ((header_token && !same_token(req.get_header_value("X-Orvelo-Token"), token)) ||
        (query_token && !same_token(req.get_param_value("token"), token))) {
      answer_and_close(res, 403, "forbidden");
      return true;
    }
    if (req.has_header("Content-Length")) {
      const std::string n = req.get_header_value("Content-Length");
      if (n.empty() || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos) {
        answer_and_close(res, 400, "invalid Content-Length");
        return true;
      }
      if (std::stoull(n) > platform::kMaxCallBytes || (get && std::stoull(n) > 0)) {
        answer_and_close(res, get ? 400 : 413, get ? "a GET request takes no body" : body_cap_sentence());
        return true;
      }
    }
    return false;
  };
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (refusal(req, res)) return httplib::Server::HandlerResponse::Handled;
    // Replies stay uncompressed: httplib would brotli them at top quality, seconds for a 4 MB
    // tile, and on loopback that buys nothing. The request is the server's own mutable object.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" gets the refusal instead, before it sends its body.
  server.set_expect_100_continue_handler([&](const httplib::Request& req, httplib::Response& res) {
    return refusal(req, res) ? res.status : 100;
  });

  // Program commands by name; framework commands as "plugin:<facility>|<name>" (URL-encoded).
  // The body is JSON, or a binary frame whose byte parts are read straight into their buffers;
  // answers holding byte arrays go back binary when the caller accepts frames.
  server.Post(R"(/invoke/(.+))", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
    auto refuse = [&](int status, const std::string& sentence) {
      res.status = status;
      res.set_content("{\"error\":" + json_quote(sentence) + "}", "application/json");
    };
    if (!same_token(req.get_header_value("X-Orvelo-Token"), token)) return answer_and_close(res, 403, "forbidden");
    const std::string name = req.matches[1];
    const bool framework_call = platform::is_framework_command(name);
    const bool binary_in = req.get_header_value("Content-Type").rfind(platform::kFrameMediaType, 0) == 0;
    const bool binary_out = req.get_header_value("Accept").find(platform::kFrameMediaType) != std::string::npos;

    // A body without a length (chunked) is held to the same cap as it comes in.
    uint64_t received = 0;
    auto within_cap = [&](size_t n) { return (received += n) <= platform::kMaxCallBytes; };
    std::string body;
    std::optional<std::vector<std::vector<uint8_t>>> parts;
    if (binary_in) {
      platform::FrameReader frame;
      content([&](const char* data, size_t n) { return within_cap(n) && frame.feed(data, n); });
      if (received > platform::kMaxCallBytes) return answer_and_close(res, 413, body_cap_sentence());
      if (!frame.finish()) return refuse(400, platform::invalid_frame_sentence(frame.error()));
      body = std::move(frame.json);
      parts = std::move(frame.parts);
    } else {
      const bool whole = content([&](const char* data, size_t n) {
        if (!within_cap(n)) return false;
        body.append(data, n);
        return true;
      });
      if (received > platform::kMaxCallBytes) return answer_and_close(res, 413, body_cap_sentence());
      if (!whole) return answer_and_close(res, 400, "the request body was cut short");
    }
    if (framework_call && parts) return refuse(400, platform::invalid_frame_sentence("framework commands take JSON"));

    auto done = std::make_shared<std::promise<platform::FrameworkAnswer>>();
    auto result = done->get_future();
    loop.post([&app, name, framework_call, body = std::move(body), parts = std::move(parts), done]() mutable {
      platform::FrameworkReply answer = [done](platform::FrameworkAnswer a) { done->set_value(std::move(a)); };
      if (framework_call) return framework.invoke(name, body, std::move(answer));
      Reply reply([answer](Answer a) { answer(platform::FrameworkAnswer::from(std::move(a))); });
      if (!dispatch_command(app, Call{name, std::move(body), reply, std::move(parts)}))
        reply(Answer::error(unknown_command_sentence(name)));
    });
    Answer a = result.get().answer();
    if (!a.ok) return refuse(400, a.text);
    res.status = 200;
    // Framework byte answers (file reads) have always come as octet streams.
    if (a.parts.empty() || !(binary_out || framework_call)) return res.set_content(a.json(), "application/json");
    if (platform::is_plain_bytes(a)) {
      SharedBytes bytes = a.parts[0].bytes;
      if (bytes->empty()) return res.set_content(std::string(), "application/octet-stream");
      return res.set_content_provider(bytes->size(), "application/octet-stream",
                                      [bytes](size_t offset, size_t n, httplib::DataSink& sink) {
                                        return sink.write(reinterpret_cast<const char*>(bytes->data()) + offset, n);
                                      });
    }
    auto frame = std::make_shared<platform::FrameOut>(platform::encode_frame(a));
    res.set_content_provider(frame->size(), std::string(platform::kFrameMediaType),
                             [frame](size_t offset, size_t n, httplib::DataSink& sink) {
                               const std::string_view piece = frame->view_at(offset);
                               return sink.write(piece.data(), std::min(n, piece.size()));
                             });
  });

  // The test-controlled side of the framework commands.
  server.Post("/test/answers", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_header_value("X-Orvelo-Token"), token)) {
      res.status = 403;
      return;
    }
    std::string err = framework.queue_answer(req.body);
    res.status = err.empty() ? 204 : 400;
    if (!err.empty()) res.set_content("{\"error\":" + json_quote(err) + "}", "application/json");
  });
  server.Get("/test/calls", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_param_value("token"), token)) {
      res.status = 403;
      return;
    }
    res.set_content(framework.calls(), "application/json");
  });
  server.Post("/test/reset", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_header_value("X-Orvelo-Token"), token)) {
      res.status = 403;
      return;
    }
    framework.reset();
    res.status = 204;
  });

  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_param_value("token"), token)) {
      res.status = 403;
      return;
    }
    // Each stream keeps a connection thread; past the cap a stream is refused, not queued.
    if (event_streams.fetch_add(1) >= kMaxEventStreams) {
      event_streams.fetch_sub(1);
      return answer_and_close(res, 503, "too many event streams: at most " + std::to_string(kMaxEventStreams));
    }
    auto sub = app.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          // Frequent pings find a stream whose client has gone (its second write fails), so its
          // place under the cap comes free within seconds.
          sub->cv.wait_for(lock, std::chrono::seconds(2), [&] { return !sub->queue.empty() || sub->closed; });
          if (sub->queue.empty()) return sink.write(": keep-alive\n\n", 14);
          while (!sub->queue.empty()) {
            std::string msg = "data: " + sub->queue.front() + "\n\n";
            sub->queue.pop_front();
            if (!sink.write(msg.data(), msg.size())) return false;
          }
          return true;
        },
        [&app, &event_streams, sub](bool) {
          app.unsubscribe(sub);
          event_streams.fetch_sub(1);
        });
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto asset = platform::serve_embedded(ctx, req.path);
    if (!asset) {
      res.status = 404;
      return;
    }
    if (!asset->csp.empty()) res.set_header("Content-Security-Policy", asset->csp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(asset->body), asset->mime);
  });

  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  std::printf("listening http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

}  // namespace orvelo
