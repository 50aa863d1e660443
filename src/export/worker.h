#pragma once
// The "export-worker" thread: one job at a time, its items in parallel under a memory budget.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "export/queue.h"

namespace orvelo {

inline constexpr uint64_t kResidentBudgetBytes = 1'500'000'000;
inline constexpr uint64_t kUnknownSizeExtraBytes = 2'400'000'000;

// Number of physical processor cores: distinct (package, core) pairs; 0 when unknown.
uint32_t physical_core_count();
// Items that run at once and threads of the job's row passes: max(physical cores - 1, 1), or
// the count the dev host was given for benchmarks.
uint32_t export_pool_threads();
// Sets the pool's thread count before the queue starts (the dev host's benchmark option); 0 goes
// back to the count from the cores.
void set_export_pool_threads(uint32_t threads);

// Bytes of resident memory shared by the items of one job.
class ResidentBudget {
 public:
  explicit ResidentBudget(uint64_t bytes = kResidentBudgetBytes) : available_(bytes) {}

  class Permit {
   public:
    Permit() = default;
    Permit(ResidentBudget* b, uint64_t bytes) : budget_(b), bytes_(bytes) {}
    Permit(Permit&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();
    uint64_t bytes() const { return bytes_; }

   private:
    ResidentBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Waits until `bytes` are available and takes them; takes nothing once `cancel` is raised
  // (seen within 200 ms).
  Permit reserve(uint64_t bytes, const std::atomic<bool>& cancel);

 private:
  void give_back(uint64_t bytes);
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t available_;
  uint64_t releases_ = 0;
};

// The bytes an item asks for before it is decoded, from the input's file size and header.
uint64_t export_memory_request(const std::filesystem::path& canonical_input);

// True when the path's extension names a camera RAW format.
bool is_raw_path(std::string_view path);

// The worker loop; returns when the channel is closed.
void run_export_worker(App& app, std::shared_ptr<ExportChannel> channel, std::shared_ptr<ExportJobMap> jobs);

}  // namespace orvelo
