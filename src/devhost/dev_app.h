#pragma once
// The dev host's application object: events go to stdout lines or to server-sent events.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"

namespace orvelo {

class DevApp : public App {
 public:
  enum class Transport { Stdio, Http };
  DevApp(Transport t, std::optional<std::filesystem::path> models) : transport_(t), models_(std::move(models)) {}

  void emit(std::string_view event, std::string payload_json) override;
  void allow_fs_scope(const std::filesystem::path& dir) override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> models_dir() const override { return models_; }

  // One line on stdout, whole, under a lock.
  void write_line(const std::string& line);

  // Server-sent events: each subscriber gets every event emitted after it subscribed.
  struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
  };
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& s);

  std::vector<std::filesystem::path> fs_scope() const;

 private:
  Transport transport_;
  std::optional<std::filesystem::path> models_;
  std::mutex out_mu_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::vector<std::filesystem::path> scope_;
};

}  // namespace orvelo
