#pragma once
// The bounded queue of export jobs and its "export-worker" thread.
#include <memory>

namespace orvelo {

class App;

class ExportQueue {
 public:
  virtual ~ExportQueue() = default;
};

// Creates the queue and starts its worker thread.
std::unique_ptr<ExportQueue> start_export_queue(App& app);

}  // namespace orvelo
