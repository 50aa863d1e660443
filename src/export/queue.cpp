/*
 * Hands export jobs from callers to one detached worker thread through a bounded, mutex-guarded
 * channel. A job is registered in the id map first and then sent; the map, the message and the
 * caller share one flag, so raising it through the map reaches the other holders. Shutdown closes
 * the channel, raises the flags still in the map and then waits for the worker's done signal.
 */
#include "export/queue.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "export/worker.h"

namespace orvelo {

Expected<bool> ExportChannel::try_send(Message m) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("sending on a closed channel");
    if (waiting_.size() >= kExportQueueCapacity) return fail("sending on a full channel");
    waiting_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

std::optional<ExportChannel::Message> ExportChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
  if (waiting_.empty()) return std::nullopt;
  Message m = std::move(waiting_.front());
  waiting_.pop_front();
  return m;
}

void ExportChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Jobs still waiting are dropped here, so receive() answers none right after a close instead
    // of handing them out.
    waiting_.clear();
  }
  cv_.notify_all();
}

ExportQueue::ExportQueue(std::shared_ptr<ExportChannel> c, std::shared_ptr<ExportJobMap> j)
    : channel(std::move(c)), jobs(std::move(j)) {}

ExportQueue::~ExportQueue() {
  channel->close();
  {
    std::lock_guard lock(jobs->mu);
    for (auto& [id, flag] : jobs->jobs) flag->store(true);
  }
  // The thread is detached and holds App by reference, so this wait takes the place of a join.
  worker_done->wait(false);
}

std::unique_ptr<ExportQueue> start_export_queue(App& app) {
  auto channel = std::make_shared<ExportChannel>();
  auto jobs = std::make_shared<ExportJobMap>();
  auto queue = std::make_unique<ExportQueue>(channel, jobs);
  try {
    std::thread([&app, channel, jobs, done = queue->worker_done] {
      pthread_setname_np(pthread_self(), "export-worker");
      run_export_worker(app, channel, jobs);
      done->store(true);
      done->notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn export worker thread\n", stderr);
    std::abort();
  }
  return queue;
}

Expected<CancelFlag> enqueue_export_job(ExportQueue& queue, ExportJob job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Copied because the job is moved into the message, and a failed send still needs the id to undo
  // the registration.
  const std::string id = job.job_id;
  {
    std::lock_guard lock(queue.jobs->mu);
    if (queue.jobs->jobs.count(id)) return fail("Export job id already exists: " + id);
    queue.jobs->jobs.emplace(id, flag);
  }
  if (auto sent = queue.channel->try_send({std::move(job), flag}); !sent) {
    std::lock_guard lock(queue.jobs->mu);
    queue.jobs->jobs.erase(id);
    return fail("Export queue unavailable or full: " + sent.error());
  }
  return flag;
}

bool set_export_cancel_flag(ExportQueue& queue, const std::string& job_id) {
  std::lock_guard lock(queue.jobs->mu);
  auto it = queue.jobs->jobs.find(job_id);
  if (it == queue.jobs->jobs.end()) return false;
  it->second->exchange(true);
  return true;
}

}  // namespace orvelo
