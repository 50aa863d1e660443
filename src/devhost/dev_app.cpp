/*
 * Sends application events out as stdout lines or into a queue per subscriber, and keeps a list of
 * allowed folders. One mutex guards both lists, another keeps output lines whole. emit() takes a
 * subscriber's lock while holding the list lock, so code holding a subscriber's lock must not call
 * emit(), subscribe() or unsubscribe().
 */
#include "devhost/dev_app.h"

#include <algorithm>
#include <cstdio>

#include "core/answer.h"

namespace orvelo {

void DevApp::write_line(const std::string& line) {
  std::lock_guard lock(out_mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void DevApp::emit(std::string_view event, std::string payload_json) {
  // The payload is spliced in as it stands, so it must already be JSON text.
  std::string msg = "{\"event\":" + json_quote(event) + ",\"payload\":" + payload_json + "}";
  if (transport_ == Transport::Stdio) return write_line(msg);
  std::lock_guard lock(mu_);
  for (auto& s : subs_) {
    std::lock_guard sl(s->mu);
    s->queue.push_back(msg);
    s->cv.notify_all();
  }
}

void DevApp::allow_fs_scope(const std::filesystem::path& dir) {
  std::lock_guard lock(mu_);
  if (std::find(scope_.begin(), scope_.end(), dir) == scope_.end()) scope_.push_back(dir);
}

std::vector<std::filesystem::path> DevApp::fs_scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

std::optional<std::filesystem::path> DevApp::resource_dir() const {
  // The packaged models folder lives in the resource folder; --models names it directly.
  if (models_) return models_->parent_path();
  return std::nullopt;
}

std::shared_ptr<DevApp::Subscriber> DevApp::subscribe() {
  auto s = std::make_shared<Subscriber>();
  std::lock_guard lock(mu_);
  subs_.push_back(s);
  return s;
}

void DevApp::unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mu_);
  // Only the list's reference goes; another holder of the pointer can still use the queue.
  subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

}  // namespace orvelo
