/*
 * Takes export jobs from a channel one at a time and spreads the items of each over pool threads,
 * which carry an item from reading and decoding through developing, resizing and encoding to
 * publishing. The paths of a job are validated once up front, and an item reserves memory before
 * it reads its input. Decoding of non-RAW images, developing and resizing run in one task arena
 * shared by the items, while waiting for memory happens outside it. Progress leaves as JSON
 * events, and an atomic flag tested between stages cancels the job.
 */
#include "export/worker.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>

#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/log.h"
#include "export/decode.h"
#include "export/encode.h"
#include "export/engine_entries.h"
#include "export/job_checks.h"
#include "export/recipe.h"
#include "export/resize.h"
#include "export/safe_output.h"
#include "orvelo/pixels.h"
#include "framework/app.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

constexpr const char* kTarget = "app_lib::export::worker";
constexpr const char* kPoolThreadPrefix = "export-pool-";

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point since) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Both helpers stick at UINT64_MAX instead of wrapping, so huge image dimensions give a huge
// memory estimate and not a small one.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The replace handler substitutes invalid UTF-8, which a file name can contain; the default
// handler would throw from dump().
std::string event_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- the item pool: plain threads, so an item waiting for memory never blocks a pool worker
// that a row pass of another item needs ---------------------------------------------------------

class ItemPool {
 public:
  // Threads start in the constructor body, when all members are initialised, because loop() uses
  // the mutex and counters immediately.
  explicit ItemPool(uint32_t threads) {
    for (uint32_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] {
        const std::string name = kPoolThreadPrefix + std::to_string(i);
        // Linux limits thread names to 15 characters; the 12-character prefix leaves room for
        // three digits.
        pthread_setname_np(pthread_self(), name.c_str());
        loop();
      });
    }
  }
  ~ItemPool() {
    {
      // Set under the lock so that a thread about to sleep cannot miss the wakeup between testing
      // the condition and waiting.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  uint32_t size() const { return uint32_t(threads_.size()); }

  // Runs f(0..count-1) on the pool threads and returns when every call has returned.
  void run(size_t count, std::function<void(size_t)> f) {
    // Calls must not overlap, since one task and one set of counters serve the whole pool. A count
    // of 0 returns at once because finished_ already equals count_. `f` must not let an exception
    // out: loop() catches none, so it would end the process.
    std::unique_lock lock(mu_);
    task_ = std::move(f);
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return finished_ == count_; });
    // Cleared only after the last call has returned, because the workers call the function through
    // a pointer to this member.
    task_ = nullptr;
  }

 private:
  // The lock is held except while a task runs, so each index goes to one thread and no completion
  // is lost. With three items and two threads, whichever thread finishes first takes index 2.
  void loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (generation_ != seen && next_ < count_); });
      if (stop_) return;
      if (next_ >= count_) {
        seen = generation_;
        continue;
      }
      const size_t i = next_++;
      auto* task = &task_;
      lock.unlock();
      (*task)(i);
      lock.lock();
      if (++finished_ == count_) done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::vector<std::thread> threads_;
  std::function<void(size_t)> task_;
  size_t count_ = 0, next_ = 0, finished_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

// One spent full-size sample buffer of the job, handed from an item's resize to the next item's
// decode: a photo's buffer is then neither unmapped nor faulted in and zeroed again. At most one
// is kept, and only while the job runs.
class SpareSamples {
 public:
  // Keeps the buffer with the larger capacity. `dropped` is declared before the lock and so
  // destroyed after it: the other buffer is freed without holding the mutex. An empty vector
  // leaves the spare as it is.
  void put(std::vector<uint16_t>&& v) {
    std::vector<uint16_t> dropped;
    std::lock_guard lock(mu_);
    if (v.capacity() > spare_.capacity()) std::swap(spare_, v);
    dropped = std::move(v);
  }
  // Moving out leaves spare_ empty, so a buffer goes to one caller; the result is empty when none
  // is kept.
  std::vector<uint16_t> take() {
    std::lock_guard lock(mu_);
    return std::move(spare_);
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> spare_;
};

// Holds references only, several of them to locals of run_job, so it must not outlive that call.
// The pool threads share one instance.
struct JobRun {
  App& app;
  const ExportJob& job;
  const std::atomic<bool>& cancel;
  const Expected<std::vector<ValidatedItemPaths>>& validated;
  ResidentBudget& budget;
  tbb::task_arena& arena;
  SpareSamples& spare;
};

std::string item_name(const std::string& input) {
  // A path ending in a slash has no filename; the whole input text is shown then.
  const std::string name = fs::path(input).filename().string();
  return name.empty() ? input : name;
}

// One item from its start event to its done or failed event; answers the output path or the error.
Expected<std::string> process_export_item(JobRun& run, size_t index) {
  const ExportItem& item = run.job.items[index];
  // An item cancelled here has sent no start event, so it sends no failure event either.
  if (run.cancel.load()) return fail("cancelled");
  {
    nlohmann::ordered_json e = {{"type", "item_started"}, {"job_id", run.job.job_id}, {"index", index},
                                {"name", item_name(item.input_path)}};
    run.app.emit("export-progress", event_text(e));
  }
  const Clock::time_point started = Clock::now();
  ResidentBudget::Permit permit;

  // Failures returned after the start event go through here, so memory is given back before the
  // event is sent. The exact text "cancelled" matters: run_job compares against it to leave such
  // items out of the failure count.
  auto failed = [&](std::string text) -> Expected<std::string> {
    permit.release();
    nlohmann::ordered_json e = {{"type", "item_failed"}, {"job_id", run.job.job_id}, {"index", index}, {"error", text}};
    run.app.emit("export-progress", event_text(e));
    return fail(std::move(text));
  };
  auto cancelled = [&] { return run.cancel.load(); };

  // A job that failed validation is not stopped as a whole; each item that starts reports the same
  // error as its own event.
  if (!run.validated) return failed(run.validated.error());
  const ValidatedItemPaths& paths = (*run.validated)[index];

  if (auto r = recheck_export_output(paths.output); !r) return failed(r.error());
  // Stays open until the item ends, and the bytes are read through this descriptor, so they come
  // from the file opened here even if the path later leads elsewhere.
  auto input_file = open_read_scope(item.input_path);
  if (!input_file) return failed(input_file.error());
  const fs::path* input = &input_file->path();
  if (auto logo = check_watermark_logo(item.options); !logo) return failed(logo.error());
  if (cancelled()) return failed("cancelled");

  const uint64_t request = export_memory_request(*input);
  // Capped at the budget constant, because reserve() waits until that many bytes are free and a
  // larger request might never be met. A cancelled wait returns an empty permit, which the check
  // below turns into a failure.
  permit = run.budget.reserve(std::min(std::max<uint64_t>(request, 1), kResidentBudgetBytes), run.cancel);
  if (cancelled()) return failed("cancelled");

  // A file above its format's cap is refused from its size, before any buffer is made.
  const bool raw_input = is_raw_path(input->string());
  std::vector<uint8_t> bytes;
  std::string err;
  if (!read_whole_file(input_file->fd(), raw_input ? engine::kRawFileMaxBytes : kStandardImageFileMaxBytes, bytes, err))
    return failed("read " + item.input_path + ": " + err);
  if (cancelled()) return failed("cancelled");

  std::vector<uint16_t> samples;
  uint32_t w = 0, h = 0;
  bool detail_done = false;
  if (raw_input) {
    samples = engine::decode_raw_to_rgb16(bytes, w, h);
    if (w == 0 || h == 0 || samples.empty()) return failed("decode_raw_to_rgb16 failed for " + item.input_path);
    auto expected = checked_pixel_buffer_len(w, h, 3);
    if (!expected) return failed(item.input_path + ": " + expected.error());
    if (samples.size() != *expected)
      return failed("RAW decode size mismatch for " + item.input_path + " (" + std::to_string(w) + "x" +
                    std::to_string(h) + "): expected " + std::to_string(*expected) + " samples, got " +
                    std::to_string(samples.size()));
  } else {
    // An upright JPEG's detail pass runs on its bands of rows while later rows still decode.
    struct Rows : DecodedRows {
      // The pass is created on the first delivery of rows, when the pixel buffer and its size are
      // known. If no rows are delivered, `pass` stays empty, detail_done stays false and the full
      // recipe runs later.
      const RenderRecipe& recipe;
      std::optional<BandedDetailPass> pass;
      explicit Rows(const RenderRecipe& r) : recipe(r) {}
      void rows(std::span<uint16_t> px, uint32_t w, uint32_t h, uint32_t end_row) override {
        if (!pass) pass.emplace(px, w, h, recipe);
        pass->rows_arrived(end_row);
      }
      void stop() noexcept override {
        if (pass) pass->stop();
      }
    } rows(item.params);
    Expected<Image16> img = fail("");
    // execute() blocks this pool thread until the work is done, and isolate() keeps a thread
    // waiting inside from picking up another item's tasks. finish() runs here, before the samples
    // are moved out of `img`.
    run.arena.execute([&] {
      tbb::this_task_arena::isolate([&] {
        img = decode_standard_image_rgb16(bytes, &rows, run.spare.take());
        if (img && rows.pass) detail_done = rows.pass->finish();
      });
    });
    if (!img) return failed(item.input_path + ": decode standard image: " + img.error());
    auto expected = checked_pixel_buffer_len(img->width, img->height, 4);
    if (!expected) return failed(item.input_path + ": " + expected.error());
    // The samples are RGB but the checked length is for four channels, so the count is scaled:
    // 100x50 pixels have 15000 samples, giving 20000, which equals 100 * 50 * 4.
    const uint64_t rgba_bytes = img->samples.size() / 3 * 4;
    if (rgba_bytes != *expected)
      return failed(item.input_path + ": standard decode size mismatch for " + std::to_string(img->width) + "x" +
                    std::to_string(img->height) + ": expected " + std::to_string(*expected) + " bytes, got " +
                    std::to_string(rgba_bytes));
    samples = std::move(img->samples);
    w = img->width;
    h = img->height;
  }
  if (cancelled()) return failed("cancelled");

  // detail_done picks the variant that continues after the detail pass, so the pass is not applied
  // twice.
  Expected<bool> developed = true;
  run.arena.execute([&] {
    developed = detail_done ? apply_render_recipe_after_detail(samples, w, h, item.params)
                            : apply_render_recipe(samples, w, h, item.params);
  });
  if (!developed) return failed(developed.error());
  if (cancelled()) return failed("cancelled");

  Expected<Rgb16Image> sized = fail("");
  std::vector<uint16_t> spent;
  // `samples` is given up here. `spent` receives the old buffer only when the image was resampled;
  // otherwise put() gets an empty vector.
  run.arena.execute([&] { sized = resize_and_watermark(std::move(samples), w, h, item.options, &spent); });
  run.spare.put(std::move(spent));
  if (!sized) return failed(sized.error());
  if (auto r = check_output_extension(item.output_path, item.options.format); !r) return failed(r.error());

  // The source bytes go to the encoder along with the metadata option, so they have to live until
  // this call returns.
  auto encoded = encode_output_image(sized->samples, sized->width, sized->height, item.options.format,
                                     item.params.jpeg_quality, std::span<const uint8_t>(bytes), item.options.metadata);
  if (!encoded) return failed(encoded.error());
  if (encoded->empty()) return failed("encode_output_image failed for " + item.input_path);
  // Swapping with an empty vector releases the storage, which clear() would keep. Neither the
  // source bytes nor the pixels are needed while the file is written.
  std::vector<uint8_t>().swap(bytes);
  sized->samples = {};
  if (cancelled()) return failed("cancelled");

  // The last cancel test is just above; a cancel arriving later does not stop the publishing, and
  // the item still counts as done.
  if (auto r = publish_export_output(paths.output, *encoded); !r) return failed(r.error());
  permit.release();
  nlohmann::ordered_json e = {{"type", "item_done"},
                              {"job_id", run.job.job_id},
                              {"index", index},
                              {"output_path", item.output_path},
                              {"elapsed_ms", elapsed_ms(started)}};
  run.app.emit("export-progress", event_text(e));
  return item.output_path;
}

void run_job(App& app, ItemPool& pool, tbb::task_arena& arena, ExportChannel::Message& msg, ExportJobMap& jobs) {
  const ExportJob& job = msg.job;
  log::info(kTarget, "[export-worker] received job {} with {} items", job.job_id, job.items.size());
  const Clock::time_point started = Clock::now();
  // The result is kept even when it is an error, since the items report it themselves.
  const auto validated = validate_export_job(job);
  ResidentBudget budget;
  {
    nlohmann::ordered_json e = {{"type", "job_scheduled"},
                                {"job_id", job.job_id},
                                {"total_items", job.items.size()},
                                {"max_parallel_items", pool.size()},
                                {"resident_budget_bytes", kResidentBudgetBytes}};
    app.emit("export-progress", event_text(e));
  }
  SpareSamples spare;
  JobRun run{app, job, *msg.cancel, validated, budget, arena, spare};
  std::vector<std::optional<std::string>> errors(job.items.size());
  // Threads write neighbouring slots at the same time. That works with char elements, but
  // vector<bool> packs several flags into one word and would race.
  std::vector<char> ok(job.items.size(), 0);
  pool.run(job.items.size(), [&](size_t i) {
    Expected<std::string> r = fail("");
    std::string thrown;
    // Turns exceptions into an ordinary failed result, so that they do not leave the pool thread.
    // bad_alloc is caught first because it derives from std::exception.
    try {
      r = process_export_item(run, i);
    } catch (const std::bad_alloc&) {
      thrown = "export item failed: out of memory";
    } catch (const std::exception& ex) {
      thrown = std::string("export item failed: ") + ex.what();
    }
    if (!thrown.empty()) {
      // The item had started (only its first lines cannot throw); it still ends with an event.
      nlohmann::ordered_json e = {{"type", "item_failed"}, {"job_id", job.job_id}, {"index", i}, {"error", thrown}};
      app.emit("export-progress", event_text(e));
      r = fail(thrown);
    }
    if (r) ok[i] = 1;
    else errors[i] = r.error();
  });
  size_t succeeded = 0, failed = 0;
  // Cancelled items count as neither. With ten items, six done, one failed and three cancelled,
  // the cancel event reports 7 processed.
  for (size_t i = 0; i < job.items.size(); ++i) {
    if (ok[i]) ++succeeded;
    else if (errors[i] && *errors[i] != "cancelled") ++failed;
  }
  const uint64_t ms = elapsed_ms(started);
  // Read once so that the event and the log line agree. A cancel raised after the last item
  // finished still ends the job as cancelled.
  const bool was_cancelled = msg.cancel->load();
  nlohmann::ordered_json e;
  if (!was_cancelled)
    e = {{"type", "job_done"},  {"job_id", job.job_id}, {"total", job.items.size()},
         {"succeeded", succeeded}, {"failed", failed},    {"total_elapsed_ms", ms}};
  else
    e = {{"type", "job_cancelled"}, {"job_id", job.job_id}, {"processed", succeeded + failed}};
  app.emit("export-progress", event_text(e));
  log::info(kTarget, "[export-worker] job {} done: {}/{} ok, {} failed, {}ms (cancelled={})", job.job_id, succeeded,
            job.items.size(), failed, ms, was_cancelled);
  // Removed last, so the job stays in the map until its final event has been sent.
  std::lock_guard lock(jobs.mu);
  jobs.jobs.erase(job.job_id);
}

}  // namespace

// Gives back its own reservation before taking over the other. Clearing o.budget_ ensures that the
// moved bytes are returned once, and the self-test keeps a self-move from releasing them.
ResidentBudget::Permit& ResidentBudget::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

// Clearing budget_ makes a second call do nothing.
void ResidentBudget::Permit::release() {
  if (budget_) budget_->give_back(bytes_);
  budget_ = nullptr;
}

// Takes the whole amount or waits. With 8 bytes free and 12 wanted, a release of 2 is not enough;
// another 2 makes 12, and 0 remain. There is no queue, so a smaller request can be served first.
ResidentBudget::Permit ResidentBudget::reserve(uint64_t bytes, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cancel.load()) return Permit{};
    if (available_ >= bytes) {
      available_ -= bytes;
      return Permit(this, bytes);
    }
    const uint64_t seen = releases_;
    // Setting the cancel flag does not notify this condition, so the timeout brings the loop back
    // to test it about every 200 ms. The release counter ends the wait early when bytes come back.
    cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return releases_ != seen; });
  }
}

void ResidentBudget::give_back(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    available_ = sat_add(available_, bytes);
    ++releases_;
  }
  // Wakes all waiters because their sizes differ; a single one might still not fit while another
  // would.
  cv_.notify_all();
}

// Counts distinct package and core pairs, so hardware threads of one core collapse: four CPUs
// reading (0,0), (0,1), (0,0), (0,1) give 2. The package is part of the key because core ids can
// repeat between packages. Returns 0 when nothing can be read.
uint32_t physical_core_count() {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string n = e.path().filename().string();
    // Accepts cpu0 or cpu12 and skips siblings such as cpufreq and cpuidle.
    if (n.size() < 4 || n.compare(0, 3, "cpu") != 0 || n.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    std::ifstream pkg(e.path() / "topology/physical_package_id"), core(e.path() / "topology/core_id");
    std::string p, c;
    if (std::getline(pkg, p) && std::getline(core, c)) cores.emplace(p, c);
  }
  return uint32_t(cores.size());
}

static std::atomic<uint32_t> g_pool_threads{0};

// Zero restores the automatic choice. The worker reads the value once when it starts, so a later
// change does not resize a running pool.
void set_export_pool_threads(uint32_t threads) { g_pool_threads = threads; }

uint32_t export_pool_threads() {
  if (const uint32_t set = g_pool_threads.load()) return set;
  // Leaves one core free: 8 cores give 7 threads, while 1 core, or a failed count of 0, gives 1.
  const uint32_t p = physical_core_count();
  return p > 1 ? p - 1 : 1;
}

// Goes by the extension alone, not the content. The answer selects the size cap, the decoder and
// the memory estimate.
bool is_raw_path(std::string_view path) {
  static const std::set<std::string> kRaw = {"raw", "arw", "cr2", "cr3", "nef", "nrw", "orf", "raf",
                                             "dng", "rw2", "pef", "sr2", "srf", "srw", "x3f", "iiq",
                                             "erf", "mos", "crw", "kdc", "dcs", "mrw"};
  return kRaw.count(lower_extension(path)) > 0;
}

// Estimates the bytes an item will hold. With a readable header it is 16 bytes per pixel plus the
// file size, so 6000x4000 pixels ask for 384,000,000 plus the file. Without one, a fixed extra
// stands in for the pixels; RAW files count their size twice plus that extra. A failed stat counts
// as size 0, leaving the error to the later read.
uint64_t export_memory_request(const fs::path& input) {
  struct stat st;
  const uint64_t size = ::stat(input.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  if (!is_raw_path(input.string())) {
    auto header = probe_image_file(input);
    if (header) {
      const uint64_t px = uint64_t(header->width) * header->height;
      return sat_add(sat_add(sat_mul(12, px), sat_mul(4, px)), size);
    }
    return sat_add(size, kUnknownSizeExtraBytes);
  }
  return sat_add(sat_mul(2, size), kUnknownSizeExtraBytes);
}

// The pool and arena are built once and reused for successive jobs, both with the same thread
// count. When receive() yields no message the loop ends, and the pool's destructor joins its
// threads.
void run_export_worker(App& app, std::shared_ptr<ExportChannel> channel, std::shared_ptr<ExportJobMap> jobs) {
  const uint32_t threads = export_pool_threads();
  ItemPool pool(threads);
  tbb::task_arena arena{int(threads)};
  log::info(kTarget, "[export-worker] pool started with {} threads ({} physical cores)", threads,
            physical_core_count());
  while (auto msg = channel->receive()) run_job(app, pool, arena, *msg, *jobs);
}

}  // namespace orvelo
