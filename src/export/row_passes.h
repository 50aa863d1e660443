#pragma once
// Splitting an image into row ranges over the data-parallel pool current to the caller.
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace orvelo {

// Calls `f(first_row, end_row)` for ranges covering 0..rows, in parallel. Isolated: a thread
// waiting here only runs pieces of this loop, never other work of the pool (an export item that
// could itself block on the memory budget, for example).
template <class F>
void for_each_row_range(uint32_t rows, F&& f, uint32_t grain = 1) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, rows, grain),
                      [&](const tbb::blocked_range<uint32_t>& r) { f(r.begin(), r.end()); });
  });
}

}  // namespace orvelo
