#include "devhost/http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "core/answer.h"
#include "devhost/dev_app.h"
#include "platform/assets.h"
#include "shell/dispatcher.h"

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

std::string random_token() {
  unsigned char b[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, b, sizeof b) != sizeof b) std::memset(b, 0, sizeof b);
    ::close(fd);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

int run_http(DevApp& app, int port) {
  static LoopThread loop;
  const std::string token = random_token();
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_payload_max_length(size_t(4) << 30);

  server.Post(R"(/invoke/([A-Za-z0-9_]+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_header_value("X-Orvelo-Token"), token)) {
      res.status = 403;
      res.set_content("{\"error\":\"forbidden\"}", "application/json");
      return;
    }
    const std::string name = req.matches[1];
    auto done = std::make_shared<std::promise<Answer>>();
    auto result = done->get_future();
    std::string body = req.body;
    loop.post([&app, name, body = std::move(body), done]() mutable {
      Reply reply([done](Answer a) { done->set_value(std::move(a)); });
      if (!dispatch_command(app, Call{name, std::move(body), reply})) reply(Answer::error(unknown_command_sentence(name)));
    });
    Answer a = result.get();
    if (a.ok) {
      res.status = 200;
      res.set_content(std::move(a.text), "application/json");
    } else {
      res.status = 400;
      res.set_content("{\"error\":" + json_quote(a.text) + "}", "application/json");
    }
  });

  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_param_value("token"), token)) {
      res.status = 403;
      return;
    }
    auto sub = app.subscribe();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(sub->mu);
          sub->cv.wait_for(lock, std::chrono::seconds(15), [&] { return !sub->queue.empty() || sub->closed; });
          if (sub->queue.empty()) return sink.write(": keep-alive\n\n", 14);
          while (!sub->queue.empty()) {
            std::string msg = "data: " + sub->queue.front() + "\n\n";
            sub->queue.pop_front();
            if (!sink.write(msg.data(), msg.size())) return false;
          }
          return true;
        },
        [&app, sub](bool) { app.unsubscribe(sub); });
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    const platform::EmbeddedAsset* a = platform::find_asset(req.path);
    if (!a) {
      res.status = 404;
      return;
    }
    res.set_content(platform::decompress_asset(*a), a->mime);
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
  std::printf("listening http://127.0.0.1:%d/?token=%s\n", bound, token.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

}  // namespace orvelo
