#include "core/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvelo::runtime {
namespace {

// Threads are detached: tasks still running at process exit are simply abandoned, as the
// runtime of the program does.
class Pool {
 public:
  Pool(size_t fixed, size_t max, const char* name) : fixed_(fixed), max_(max), name_(name) {
    for (size_t i = 0; i < fixed_; ++i) start_thread(false);
  }

  void post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    // A waiting thread that was signalled but has not woken yet still counts as waiting, and
    // the bodies queued before this one are its work: start a thread whenever queued bodies
    // outnumber the threads that wait, so no body waits behind one that blocks.
    if (queue_.size() > idle_ && threads_ < max_) start_thread(true);
    else cv_.notify_one();
  }

 private:
  void start_thread(bool elastic) {
    ++threads_;
    std::thread([this, elastic] { run(elastic); }).detach();
  }

  void run(bool elastic) {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        if (elastic) {
          --threads_;
          return;
        }
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const size_t fixed_, max_;
  const char* name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0, idle_ = 0;
};

Pool& workers() {
  static Pool* p = new Pool(std::max(2u, std::thread::hardware_concurrency()), std::max(2u, std::thread::hardware_concurrency()), "rt-worker");
  return *p;
}
Pool& blocking() {
  static Pool* p = new Pool(0, 512, "rt-blocking");
  return *p;
}

}  // namespace

void spawn(std::function<void()> task) { workers().post(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking().post(std::move(task)); }

}  // namespace orvelo::runtime
