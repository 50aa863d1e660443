/*
 * Tests the store that ties image ids to engine pyramid handles and to shares of the
 * decoded-memory budget. A pyramid is built in the engine first and then inserted: on success the
 * store owns the handle and drops it on replacement or removal, on refusal the caller still holds
 * it. A replaced global operator new makes a single allocation fail on request, which is how
 * refusals are provoked. The last test runs readers against a writer that keeps replacing and
 * removing one id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "commands/pyramid.h"
#include "image_files.h"
#include "orvelo/pyramid.h"

// Allocation failure on demand: the next allocation made while this is set throws.
thread_local bool g_fail_next_allocation = false;

// Serves the whole test program, but the flag is per thread, so a failure requested here cannot
// hit another thread's allocation. The flag is cleared before the throw: one allocation fails, and
// the code handling that failure can allocate again.
void* operator new(std::size_t n) {
  if (g_fail_next_allocation) {
    g_fail_next_allocation = false;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so a request for zero bytes asks for one and null always means
  // failure.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must call free, because the operator new above takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace engine = orvelo::engine;
using orvelo::cmd::PyramidStore;

// `seed` shifts red modulo 256, giving pyramids of one size different bytes. The caller owns the
// returned handle until a store accepts it.
uint64_t build(uint32_t w, uint32_t h, uint8_t seed = 0) {
  auto px = fixtures::position_pattern(w, h, 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = uint8_t(px[i] + seed);
  return engine::create_pyramid(px, w, h, 4, 128);
}

TEST(PyramidStore, ReplacingOrRemovingAnIdDropsItsEngineHandle) {
  PyramidStore store;
  const uint64_t first = build(300, 200), second = build(129, 1);
  ASSERT_TRUE(store.insert_pyramid("a", first).ok());
  ASSERT_TRUE(store.insert_pyramid("a", second).ok());
  // The engine answers all zeros for a handle it no longer knows, so zero levels is the visible
  // sign of the drop.
  EXPECT_EQ(engine::get_pyramid_meta(first).num_levels, 0u) << "replaced handle must be dropped";
  auto meta = store.read_pyramid_meta("a");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->to_json(), R"({"original_width":129,"original_height":1,"tile_size":128,"num_levels":2})");
  // 129 halves by ceiling to 65, which fits one 128-pixel tile and ends the pyramid. Level 2 is
  // therefore past the end and reads as zeros, not as an error.
  EXPECT_EQ(store.read_level_meta("a", 1)->to_json(), R"({"level":1,"width":65,"height":1,"cols":1,"rows":1})");
  EXPECT_EQ(store.read_level_meta("a", 2)->to_json(), R"({"level":0,"width":0,"height":0,"cols":0,"rows":0})");

  EXPECT_TRUE(store.remove("a").ok());
  EXPECT_EQ(engine::get_pyramid_meta(second).num_levels, 0u);
  EXPECT_TRUE(store.remove("a").ok()) << "removing an unknown id succeeds";
  EXPECT_EQ(store.read_pyramid_meta("a").error(), "No pyramid loaded for image_id 'a'");
}

TEST(PyramidStore, AFailedInsertionAnswersItsCallerAndTheStoreStaysUsable) {
  PyramidStore store;
  ASSERT_TRUE(store.insert_pyramid("kept", build(200, 100)).ok());
  // Built before the flag is set, so that the failure falls in the insertion and not in the build.
  const uint64_t refused = build(130, 2);
  g_fail_next_allocation = true;
  auto failed = store.insert_pyramid("new", refused);
  // Cleared in case the insertion allocated nothing, since a flag left set would break a later,
  // unrelated allocation.
  g_fail_next_allocation = false;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Pyramid store update failed");
  EXPECT_EQ(store.read_pyramid_meta("new").error(), "No pyramid loaded for image_id 'new'");
  EXPECT_TRUE(store.read_pyramid_meta("kept").ok());
  // The refused handle is still alive and goes in at the second attempt.
  EXPECT_TRUE(store.insert_pyramid("new", refused).ok());
  EXPECT_EQ(store.read_pyramid_meta("new")->original_width, 130u);
  EXPECT_TRUE(store.remove("kept").ok());
  EXPECT_EQ(store.read_pyramid_meta("kept").error(), "No pyramid loaded for image_id 'kept'");
}

// Takes the reservation as granted, so the amounts asked for must fit the budget. The share moves
// out to the caller.
orvelo::MemoryLease lease(uint64_t bytes) { return std::move(*orvelo::reserve_decoded_memory(bytes)); }

TEST(PyramidStore, EachPyramidHoldsItsShareOfTheBudgetUntilDroppedOrReplaced) {
  PyramidStore store;
  // Sums are taken relative to this value, so the test does not need the budget to be unused at
  // its start.
  const uint64_t before = orvelo::decoded_memory_in_use();
  ASSERT_TRUE(store.insert_pyramid("a", build(300, 200), lease(1000)).ok());
  EXPECT_EQ(orvelo::decoded_memory_in_use(), before + 1000);
  ASSERT_TRUE(store.insert_pyramid("a", build(129, 1), lease(300)).ok());
  EXPECT_EQ(orvelo::decoded_memory_in_use(), before + 300) << "the replaced pyramid's share goes back";
  const uint64_t refused = build(130, 2);
  orvelo::MemoryLease share = lease(50);
  g_fail_next_allocation = true;
  // The 50 bytes were reserved before the failure was armed and travel with the call. The refusal
  // must give them back, leaving 300 in use and not 350, while the handle is left for the test to
  // drop.
  auto failed = store.insert_pyramid("b", refused, std::move(share));
  g_fail_next_allocation = false;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(orvelo::decoded_memory_in_use(), before + 300) << "a refused insertion keeps nothing";
  engine::drop_pyramid(refused);
  EXPECT_TRUE(store.remove("a").ok());
  EXPECT_EQ(orvelo::decoded_memory_in_use(), before);
}

TEST(PyramidStore, ReadersAnswerForTheExactIdOnly) {
  PyramidStore store;
  ASSERT_TRUE(store.insert_pyramid("Tab 1", build(200, 2)).ok());
  // Near misses in case or trailing space must not match, and no id may fall back to the one
  // pyramid that is loaded.
  for (const char* other : {"tab 1", "Tab 1 ", "", "__default"}) {
    EXPECT_EQ(store.read_tile(other, 0, 0, 0).error(), std::string("No pyramid loaded for image_id '") + other + "'");
    EXPECT_FALSE(store.read_pyramid_histogram(other, 1).ok());
    EXPECT_FALSE(store.read_full_resolution(other).ok());
  }
  auto hist = store.read_pyramid_histogram("Tab 1", 0);
  ASSERT_TRUE(hist.ok());
  EXPECT_EQ(hist->r.size(), 256u);
  EXPECT_EQ(hist->g.size(), 256u);
  EXPECT_EQ(hist->b.size(), 256u);
  // Green equals y in the pattern, so each of the two rows puts its 200 pixels into one bin.
  EXPECT_EQ(hist->g[0], 200u);
  EXPECT_EQ(hist->g[1], 200u);
  auto full = store.read_full_resolution("Tab 1");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->width, 200u);
  EXPECT_EQ(full->height, 2u);
  EXPECT_EQ(full->rgba, fixtures::position_pattern(200, 2, 4));
  // A width of 200 makes tile columns 0 and 1. Column 2 is a successful read of an empty tile,
  // unlike an unknown id.
  EXPECT_TRUE(store.read_tile("Tab 1", 0, 2, 0)->empty());
  store.remove("Tab 1");
}

// Tile reads of one id while another id is created, replaced and dropped over and over: every
// read answers either the right bytes or the no-pyramid sentence.
TEST(PyramidStore, ConcurrentReadsNeverMeetADrop) {
  PyramidStore store;
  ASSERT_TRUE(store.insert_pyramid("steady", build(300, 200)).ok());
  const uint64_t reference = build(300, 200);
  const std::vector<uint8_t> steady_tile = engine::get_tile(reference, 0, 1, 1);
  engine::drop_pyramid(reference);
  // Tile (1, 1) of 300 x 200 covers columns 128 to 255 and rows 128 to 199, hence 128 x 72.
  ASSERT_EQ(steady_tile.size(), 128u * 72 * 4);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, flicker_hits{0};

  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Readers only count faults in atomics, and the main thread judges the totals after joining
    // them.
    readers.emplace_back([&] {
      while (!stop) {
        auto a = store.read_tile("steady", 0, 1, 1);
        if (!a.ok() || *a != steady_tile) ++bad;
        auto b = store.read_tile("flicker", 0, 0, 0);
        if (b.ok()) {
          ++flicker_hits;
          // The red values change with every replacement, so only the size can be checked: 260 x
          // 140 fills tile (0, 0) completely.
          if (b->size() != 128u * 128 * 4) ++bad;
        } else if (b.error() != "No pyramid loaded for image_id 'flicker'") {
          ++bad;
        }
        auto h = store.read_pyramid_histogram("flicker", 2);
        if (!h.ok() && h.error() != "No pyramid loaded for image_id 'flicker'") ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store.insert_pyramid("flicker", build(260, 140, uint8_t(i))).ok());
    // Removing on every third round lets readers meet a missing id as well as a replaced one.
    if (i % 3 == 0) ASSERT_TRUE(store.remove("flicker").ok());
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single hit the readers would never have met the changing pyramid, and zero faults
  // would prove little.
  EXPECT_GT(flicker_hits.load(), 0);
  store.remove("flicker");
  store.remove("steady");
}

}  // namespace
