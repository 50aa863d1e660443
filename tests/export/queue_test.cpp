/*
 * Follows export jobs from being queued to their last progress event. Without a worker, jobs stay
 * in the channel, which lets the tests look at its capacity, at duplicate ids and at cancel flags.
 * The memory budget and the estimate of what a file needs are tested on their own. With a worker,
 * a test writes small files, enqueues a job, polls the recorded events until the job ends and then
 * compares them. Where a job must still be waiting when something changes, an earlier job is held
 * first and released after the change.
 */
#include "export/queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <tiffio.h>

#include "scope/path_guard.h"
#include "core/fake_app.h"
#include "export/test_images.h"
#include "export/worker.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvelo {
namespace {

// A queue without a worker: what waits in the channel stays there.
struct IdleQueue {
  std::unique_ptr<ExportQueue> q = std::make_unique<ExportQueue>(std::make_shared<ExportChannel>(),
                                                                 std::make_shared<ExportJobMap>());
  // There is no worker thread to set this flag, so the queue is marked as done by hand.
  IdleQueue() { q->worker_done->store(true); }
};

// A job without items is enough here: enqueueing accepts it, although job validation refuses an
// empty job.
ExportJob named(const std::string& id) { return ExportJob{id, {}}; }

// Eight jobs fill the channel. The repeated j3 is then refused for its id and not for lack of
// room, so the id is looked up first; j8 has a new id and meets the full channel.
TEST(ExportQueue, BoundedChannelAndJobMap) {
  IdleQueue idle;
  ExportQueue& q = *idle.q;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(enqueue_export_job(q, named("j" + std::to_string(i))).ok());
  auto dup = enqueue_export_job(q, named("j3"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "Export job id already exists: j3");
  auto ninth = enqueue_export_job(q, named("j8"));
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error(), "Export queue unavailable or full: sending on a full channel");
  EXPECT_EQ(q.jobs->jobs.count("j8"), 0u);  // a refused job leaves nothing behind

  // Cancelling a waiting job sets that job's flag and leaves its neighbours alone. An unknown id
  // returns false.
  EXPECT_TRUE(set_export_cancel_flag(q, "j2"));
  EXPECT_TRUE(q.jobs->jobs.at("j2")->load());
  EXPECT_FALSE(q.jobs->jobs.at("j1")->load());
  EXPECT_FALSE(set_export_cancel_flag(q, "unknown"));

  // The channel still holds its eight jobs, so this also shows that closed is reported ahead of
  // full.
  q.channel->close();
  auto closed = enqueue_export_job(q, named("late"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "Export queue unavailable or full: sending on a closed channel");
}

TEST(ResidentBudget, WaitsForReleasesAndSeesCancel) {
  ResidentBudget budget(1000);
  std::atomic<bool> cancel{false};
  auto a = budget.reserve(600, cancel);
  EXPECT_EQ(a.bytes(), 600u);
  std::atomic<bool> got{false};
  // 600 + 600 exceeds 1000, so this thread must block until `a` gives its bytes back.
  std::thread waiter([&] {
    auto b = budget.reserve(600, cancel);
    got = b.bytes() == 600;
  });
  // Gives the waiter time to reach reserve(). One that did not block would have set `got` by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  a.release();
  waiter.join();
  EXPECT_TRUE(got.load());

  // Reserving all 1000 succeeds only if the bytes of both `a` and the finished waiter have come
  // back; otherwise this call would block.
  auto full = budget.reserve(1000, cancel);
  const auto t0 = std::chrono::steady_clock::now();
  // `full` is held throughout, so cancelling is the one way out for this request, and it comes
  // back with 0 bytes.
  std::thread cancelled([&] { EXPECT_EQ(budget.reserve(1, cancel).bytes(), 0u); });
  std::this_thread::sleep_for(50ms);
  cancel = true;
  cancelled.join();
  // The clock started before the 50 ms sleep, so the limit covers the sleep as well as the
  // wake-up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A readable header gives 16 bytes per pixel plus the file size: 16 x 100 x 50 = 80000 for a.png.
// The raw file counts twice its 1000 bytes plus a fixed 2.4 GB, and the ten-byte PNG without a
// usable header counts its size once plus the same fixed amount.
TEST(ResidentBudget, MemoryRequestFromTheHeader) {
  TempDir dir;
  testimg::write_png(dir.path / "a.png", 100, 50, std::vector<uint8_t>(100 * 50 * 4, 7));
  const uint64_t size = fs::file_size(dir.path / "a.png");
  EXPECT_EQ(export_memory_request(dir.path / "a.png"), 16u * 100 * 50 + size);
  testimg::write_bytes(dir.path / "b.dng", std::vector<uint8_t>(1000, 0));
  EXPECT_EQ(export_memory_request(dir.path / "b.dng"), 2000u + 2'400'000'000u);
  testimg::write_bytes(dir.path / "c.png", std::vector<uint8_t>(10, 0));
  EXPECT_EQ(export_memory_request(dir.path / "c.png"), 10u + 2'400'000'000u);
  // A TIFF's size comes from its header and first directory: a file of 64 GiB (sparse) is not read.
  {
    // One 8-bit sample per pixel still counts as 16 bytes per pixel: 300 x 20 x 16 = 96000, plus
    // the file size.
    TIFF* t = TIFFOpen((dir.path / "d.tif").c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 300u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 20u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 20u);
    std::vector<uint8_t> row(300, 5);
    for (uint32_t y = 0; y < 20; ++y) TIFFWriteScanline(t, row.data(), y, 0);
    TIFFClose(t);
    const uint64_t huge = uint64_t(64) << 30;
    // Growing the file after closing it leaves the header and directory as they were and adds a
    // hole, so little disk space is used.
    fs::resize_file(dir.path / "d.tif", huge);
    EXPECT_EQ(export_memory_request(dir.path / "d.tif"), 16u * 300 * 20 + huge);
  }
  // The extension decides, in upper, lower or mixed case. A bare "nef" has no dot and is not a raw
  // file.
  EXPECT_TRUE(is_raw_path("/x/IMG_1.NEF"));
  EXPECT_TRUE(is_raw_path("a.Cr3"));
  EXPECT_FALSE(is_raw_path("a.jpg"));
  EXPECT_FALSE(is_raw_path("nef"));
}

// A fake application that can hold the items of one job: their item_started event waits, on the
// item's own thread, until released, so the worker is busy with that job meanwhile.
class HoldingApp : public FakeApp {
 public:
  // The event is recorded before the wait, so a test can already see it while the item is held.
  // The parser is told not to throw; text that is not JSON yields a non-object and passes straight
  // through, as do events of other types.
  void emit(std::string_view event, std::string payload) override {
    FakeApp::emit(event, payload);
    auto e = nlohmann::json::parse(payload, nullptr, false);
    if (!e.is_object() || e.value("type", "") != "item_started") return;
    std::unique_lock lock(gate_mu_);
    // Only items of the named job wait. An empty `held_job_` or another job's name lets the thread
    // go on.
    gate_cv_.wait(lock, [&] { return held_job_ != e.value("job_id", ""); });
  }
  // Call this before enqueueing the job, or its items may have passed the gate already.
  void hold(std::string job_id) {
    std::lock_guard lock(gate_mu_);
    held_job_ = std::move(job_id);
  }
  // The name is cleared under the lock, so a thread between testing the condition and going to
  // sleep cannot miss the change. All waiters are woken because several items of the job may be
  // held.
  void release() {
    {
      std::lock_guard lock(gate_mu_);
      held_job_.clear();
    }
    gate_cv_.notify_all();
  }

 private:
  // Separate from the `mu` that guards the recorded events, so events() keeps working while items
  // wait at the gate.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  std::string held_job_;
};

// The worker with a fake application: events are recorded as they are emitted.
struct Worker : ::testing::Test {
  HoldingApp app;
  TempDir dir;
  std::unique_ptr<ExportQueue> queue;
  void SetUp() override {
    reset_granted_roots_for_tests();
    queue = start_export_queue(app);
  }
  // Opens the gate first, in case a failed assertion ended the test with an item still held, and
  // then destroys the queue while `app` is alive.
  void TearDown() override {
    app.release();
    queue.reset();
  }

  // Returns a copy, so callers can go through it while the worker adds more. The ordered JSON type
  // keeps the keys as they were written, which the key order checks rely on.
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(app.mu);
    std::vector<nlohmann::ordered_json> out;
    for (auto& [name, payload] : app.events)
      if (name == "export-progress") out.push_back(nlohmann::ordered_json::parse(payload));
    return out;
  }
  // Waits for the job's last event.
  nlohmann::ordered_json finished(const std::string& id) {
    // 3000 rounds of 10 ms give a job at least 30 seconds before the test reports it as stuck.
    for (int i = 0; i < 3000; ++i) {
      for (auto& e : events())
        if (e["job_id"] == id && (e["type"] == "job_done" || e["type"] == "job_cancelled")) return e;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }
  ExportItem png_item(const std::string& in, const std::string& out) {
    ExportItem it;
    it.input_path = in;
    it.output_path = out;
    it.options.format = ExportFormat::Png;
    return it;
  }
};

// The folder "out" is not created here, so the export has to make it.
TEST_F(Worker, TwoItemJobEventsInOrder) {
  testimg::write_png(dir.path / "a.png", 3, 2, std::vector<uint8_t>(24, 100));
  testimg::write_png(dir.path / "b.png", 2, 2, std::vector<uint8_t>(16, 50));
  ExportJob job{"two", {png_item((dir.path / "a.png").string(), (dir.path / "out/a.png").string()),
                        png_item((dir.path / "b.png").string(), (dir.path / "out/b.png").string())}};
  ASSERT_TRUE(enqueue_export_job(*queue, job).ok());
  auto last = finished("two");
  auto ev = events();
  // One job_scheduled, an item_started and an item_done for both items, and one job_done: 1 + 2 +
  // 2 + 1.
  ASSERT_EQ(ev.size(), 6u);
  auto keys = [](const nlohmann::ordered_json& e) {
    std::vector<std::string> k;
    for (auto& [key, v] : e.items()) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(ev[0]), (std::vector<std::string>{"type", "job_id", "total_items", "max_parallel_items",
                                                   "resident_budget_bytes"}));
  EXPECT_EQ(ev[0]["type"], "job_scheduled");
  EXPECT_EQ(ev[0]["total_items"], 2);
  EXPECT_EQ(ev[0]["max_parallel_items"], export_pool_threads());
  EXPECT_EQ(ev[0]["resident_budget_bytes"], 1500000000u);
  EXPECT_EQ(keys(last), (std::vector<std::string>{"type", "job_id", "total", "succeeded", "failed", "total_elapsed_ms"}));
  EXPECT_EQ(last["succeeded"], 2);
  EXPECT_EQ(last["failed"], 0);
  EXPECT_EQ(ev.back(), last);
  // The two items may run in parallel, so their events can interleave. What is fixed is that an
  // item starts after job_scheduled, at position 0, and is done after it started.
  for (size_t index = 0; index < 2; ++index) {
    int started = -1, done = -1;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (ev[i]["type"] == "item_started" && ev[i]["index"] == index) started = int(i);
      if (ev[i]["type"] == "item_done" && ev[i]["index"] == index) done = int(i);
    }
    ASSERT_GE(started, 1);
    ASSERT_GT(done, started);
    EXPECT_EQ(keys(ev[size_t(started)]), (std::vector<std::string>{"type", "job_id", "index", "name"}));
    EXPECT_EQ(ev[size_t(started)]["name"], index == 0 ? "a.png" : "b.png");
    EXPECT_EQ(keys(ev[size_t(done)]), (std::vector<std::string>{"type", "job_id", "index", "output_path", "elapsed_ms"}));
    EXPECT_EQ(ev[size_t(done)]["output_path"], job.items[index].output_path);
  }
  EXPECT_TRUE(fs::exists(dir.path / "out/a.png"));
  EXPECT_TRUE(fs::exists(dir.path / "out/b.png"));
  // The finished job left the map: its id is accepted again.
  EXPECT_EQ(queue->jobs->jobs.count("two"), 0u);
}

TEST_F(Worker, CancelBeforeTheWorkerTakesTheJob) {
  // Three bytes that are no image: the busy job only has to occupy the worker, and its single item
  // fails once released.
  testimg::write_bytes(dir.path / "held.png", {'n', 'o', 't'});
  app.hold("busy");
  testimg::write_png(dir.path / "a.png", 2, 2, std::vector<uint8_t>(16, 9));
  ASSERT_TRUE(enqueue_export_job(*queue, {"busy", {png_item((dir.path / "held.png").string(), (dir.path / "busy.png").string())}}).ok());
  ExportJob three{"three", {}};
  for (int i = 0; i < 3; ++i)
    three.items.push_back(png_item((dir.path / "a.png").string(), (dir.path / ("t" + std::to_string(i) + ".png")).string()));
  ASSERT_TRUE(enqueue_export_job(*queue, three).ok());
  // The flag must be set before the release. The worker then finds it when it reaches the job,
  // starts no item and reports 0 processed.
  EXPECT_TRUE(set_export_cancel_flag(*queue, "three"));
  app.release();
  auto busy = finished("busy");
  EXPECT_EQ(busy["failed"], 1);
  auto last = finished("three");
  EXPECT_EQ(last, nlohmann::ordered_json({{"type", "job_cancelled"}, {"job_id", "three"}, {"processed", 0}}));
  for (auto& e : events())
    if (e["job_id"] == "three") EXPECT_TRUE(e["type"] == "job_scheduled" || e["type"] == "job_cancelled") << e.dump();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir.path / ("t" + std::to_string(i) + ".png")));
}

// Both items read the same file, which is there when the job is enqueued and gone when it runs.
// Paths are therefore resolved again at run time, and the job still ends normally with both items
// counted as failed.
TEST_F(Worker, InputRemovedBeforeTheJobRunsFailsEveryItem) {
  testimg::write_bytes(dir.path / "held.png", {'n', 'o', 't'});
  app.hold("busy");
  testimg::write_png(dir.path / "gone.png", 2, 2, std::vector<uint8_t>(16, 9));
  ASSERT_TRUE(enqueue_export_job(*queue, {"busy", {png_item((dir.path / "held.png").string(), (dir.path / "busy.png").string())}}).ok());
  ExportJob job{"later", {png_item((dir.path / "gone.png").string(), (dir.path / "l0.png").string()),
                          png_item((dir.path / "gone.png").string(), (dir.path / "l1.png").string())}};
  ASSERT_TRUE(enqueue_export_job(*queue, job).ok());
  // Removing the file is free of races because the worker is still occupied with the busy job.
  fs::remove(dir.path / "gone.png");
  app.release();
  auto last = finished("later");
  EXPECT_EQ(last["failed"], 2);
  EXPECT_EQ(last["succeeded"], 0);
  int failures = 0;
  for (auto& e : events())
    if (e["job_id"] == "later" && e["type"] == "item_failed") {
      ++failures;
      // rfind(text, 0) finds a match at position 0 alone, so this tests the beginning of the
      // message and leaves the system's reason after it open.
      EXPECT_EQ(e["error"].get<std::string>().rfind("path canonicalize failed: " + (dir.path / "gone.png").string(), 0),
                0u)
          << e.dump();
    }
  EXPECT_EQ(failures, 2);
}

TEST_F(Worker, CorruptInputFailsWithItsPath) {
  testimg::write_bytes(dir.path / "bad.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 3});
  ExportJob job{"bad", {png_item((dir.path / "bad.jpg").string(), (dir.path / "bad.png").string())}};
  ASSERT_TRUE(enqueue_export_job(*queue, job).ok());
  // Called for the wait: the events are complete once the job has ended.
  finished("bad");
  for (auto& e : events())
    if (e["type"] == "item_failed")
      EXPECT_EQ(e["error"].get<std::string>().rfind((dir.path / "bad.jpg").string() + ": decode standard image: ", 0), 0u)
          << e.dump();
}

}  // namespace
}  // namespace orvelo
