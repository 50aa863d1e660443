#pragma once
// The bounded queue of export jobs and its "export-worker" thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "export/request.h"

namespace orvelo {

class App;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr size_t kExportQueueCapacity = 8;

// A bounded channel of (job, cancel flag) with one receiver, closed when the sender side goes.
class ExportChannel {
 public:
  struct Message {
    ExportJob job;
    CancelFlag cancel;
  };
  // "sending on a full channel" or "sending on a closed channel" on failure.
  Expected<bool> try_send(Message m);
  // Blocks for the next message; none once the channel is closed and drained.
  std::optional<Message> receive();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> waiting_;
  bool closed_ = false;
};

// Job id -> cancel flag of every queued or running job.
struct ExportJobMap {
  std::mutex mu;
  std::map<std::string, CancelFlag> jobs;
};

class ExportQueue {
 public:
  ExportQueue(std::shared_ptr<ExportChannel> channel, std::shared_ptr<ExportJobMap> jobs);
  // Closes the channel (the worker ends after its current job) and waits for the worker to end.
  ~ExportQueue();

  std::shared_ptr<ExportChannel> channel;
  std::shared_ptr<ExportJobMap> jobs;
  // Set by the worker thread as it ends.
  std::shared_ptr<std::atomic<bool>> worker_done = std::make_shared<std::atomic<bool>>(false);
};

// Creates the queue and starts its worker thread.
std::unique_ptr<ExportQueue> start_export_queue(App& app);

// Registers the job under its id and queues it without blocking; answers its cancel flag.
Expected<CancelFlag> enqueue_export_job(ExportQueue& queue, ExportJob job);
// Raises the job's cancel flag; false for an id that is neither queued nor running.
bool set_export_cancel_flag(ExportQueue& queue, const std::string& job_id);

}  // namespace orvelo
