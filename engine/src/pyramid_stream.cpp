// A pyramid built while its level 0 arrives: strips of rows flow through one serial halving stage
// per level, and every strip is cut into its level's tiles by whichever pool thread is free.
#include <tbb/flow_graph.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "pyramid_internal.h"

namespace orvelo::engine {
namespace {

constexpr size_t kStripBytes = size_t(512) << 10;
constexpr uint32_t kStripBuffers = 6;
// Spare buffers kept for the levels above 0, whose strips are made one at a time.
constexpr uint32_t kSpareStrips = 3;

// Rows [first, first + count) of one level, `stride` bytes apart.
struct Strip {
  uint32_t level = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  const uint8_t* rows = nullptr;
  size_t stride = 0;
  std::atomic<int> users{0};
  int buffer = -1;  // the buffer of its level's pool it lives in, or -1 for rows it borrows
};

// One level's strip buffers, kept for the next strips instead of being freed and faulted in again.
class StripBuffers {
 public:
  void init(size_t row_bytes, uint32_t rows, uint32_t limit, uint32_t keep) {
    row_bytes_ = row_bytes;
    rows_ = rows;
    limit_ = limit;
    keep_ = keep;
  }

  // A buffer for `rows` rows, or -1 while `limit` of them are in use.
  int take(uint32_t rows, uint8_t*& data) {
    std::lock_guard lock(mu_);
    for (size_t k = free_.size(); k-- > 0;) {
      const int id = free_[k];
      if (capacity_[size_t(id)] < rows) continue;
      free_.erase(free_.begin() + std::ptrdiff_t(k));
      data = bufs_[size_t(id)].data();
      return id;
    }
    if (limit_ && live_ >= limit_) return -1;
    const uint32_t capacity = std::max(rows, rows_);
    bufs_.push_back(LargeBuffer::own_pages(size_t(capacity) * row_bytes_));
    capacity_.push_back(capacity);
    ++live_;
    data = bufs_.back().data();
    return int(bufs_.size() - 1);
  }

  void give(int id) {
    std::lock_guard lock(mu_);
    if (closed_ || free_.size() >= keep_) {
      bufs_[size_t(id)].release();
      --live_;
    } else {
      free_.push_back(id);
    }
  }

  // Keeps at most `count` spare buffers from now on; the others are freed.
  void keep(uint32_t count) {
    std::lock_guard lock(mu_);
    keep_ = std::min(keep_, count);
    while (free_.size() > keep_) {
      bufs_[size_t(free_.back())].release();
      free_.pop_back();
      --live_;
    }
  }

  // From now on buffers given back are freed.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (int id : free_) bufs_[size_t(id)].release();
    live_ -= uint32_t(free_.size());
    free_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<LargeBuffer> bufs_;
  std::vector<uint32_t> capacity_;
  std::vector<int> free_;
  size_t row_bytes_ = 0;
  uint32_t rows_ = 0, limit_ = 0, live_ = 0, keep_ = UINT32_MAX;
  bool closed_ = false;
};

using StripNode = tbb::flow::function_node<Strip*, tbb::flow::continue_msg>;

class StreamedBuild {
 public:
  StreamedBuild(uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size, StripPlan plan)
      : channels_(channels) {
    const auto sizes = pyramid_level_sizes(width, height, tile_size);
    pyramid_ = std::make_shared<TilePyramid>();
    pyramid_->original_width = width;
    pyramid_->original_height = height;
    pyramid_->tile_size = tile_size;
    pyramid_->num_levels = uint32_t(sizes.size());
    pyramid_->levels.resize(sizes.size());
    stages_.resize(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
      PyramidLevel& lv = pyramid_->levels[k];
      lv.level = uint32_t(k);
      lv.width = sizes[k].first;
      lv.height = sizes[k].second;
      lv.tile_size = tile_size;
      // Written by many threads a strip at a time: pages come in as the strips land.
      lv.tiles = LargeBuffer::unpopulated(lay_out_tiles(lv));
      if (k + 1 < sizes.size()) {
        const auto [nw, nh] = sizes[k + 1];
        stages_[k].halving = std::make_unique<RowHalving>(lv.width, lv.height, nw, nh, channels);
        stages_[k].carry.resize(size_t(lv.width) * channels);
      }
    }
    const size_t row_bytes = size_t(width) * channels;
    strip_rows_ = plan.rows ? plan.rows : std::max<uint32_t>(16, uint32_t(kStripBytes / row_bytes) & ~15u);
    strip_rows_ = std::min(strip_rows_, height);
    pools_ = std::make_unique<StripBuffers[]>(sizes.size());
    // Level 0 buffers are filled ahead of the pool up to the limit; a strip of the level above
    // gives about half as many rows to the next.
    pools_[0].init(row_bytes, strip_rows_, plan.buffers ? plan.buffers : kStripBuffers, UINT32_MAX);
    for (size_t k = 1; k < sizes.size(); ++k)
      pools_[k].init(size_t(sizes[k].first) * channels, (strip_rows_ >> k) + 2, 0, kSpareStrips);
    for (size_t k = 0; k < sizes.size(); ++k) {
      cut_nodes_.push_back(std::make_unique<StripNode>(graph_, tbb::flow::unlimited, [this](Strip* s) {
        cut(s);
        return tbb::flow::continue_msg();
      }));
      if (k + 1 < sizes.size())
        halve_nodes_.push_back(std::make_unique<StripNode>(graph_, tbb::flow::serial, [this](Strip* s) {
          halve(s);
          return tbb::flow::continue_msg();
        }));
    }
  }

  // Nothing may outlive the work that refers to it.
  ~StreamedBuild() { graph_.wait_for_all(); }

  uint32_t strip_rows() const { return strip_rows_; }
  size_t row_bytes() const { return size_t(pyramid_->original_width) * channels_; }

  // A level 0 buffer for the next strip; when all are in use, this thread works for the pool until
  // they are back. Null once the build has stopped.
  uint8_t* acquire(int& buffer, uint32_t strips_left) {
    // Near the end no buffer is kept that no strip will fill.
    pools_[0].keep(strips_left);
    for (;;) {
      if (stopped_.load(std::memory_order_acquire)) return nullptr;
      uint8_t* data = nullptr;
      buffer = pools_[0].take(strip_rows_, data);
      if (buffer >= 0) return data;
      graph_.wait_for_all();
    }
  }

  void submit(uint32_t first, uint32_t count, const uint8_t* rows, size_t stride, int buffer) {
    auto s = std::make_unique<Strip>();
    s->first = first;
    s->count = count;
    s->rows = rows;
    s->stride = stride;
    s->buffer = buffer;
    put(s.release());
  }

  // A buffer that got no rows; the build stops, and the work still queued is skipped.
  void abandon(int buffer) {
    pools_[0].give(buffer);
    stopped_.store(true, std::memory_order_release);
  }

  // No more strips of level 0: buffers that come back are freed, not kept.
  void end_of_input() { pools_[0].close(); }

  // Waits for the pool; rethrows its first failure.
  std::shared_ptr<TilePyramid> finish() {
    graph_.wait_for_all();
    if (error_) std::rethrow_exception(error_);
    return std::move(pyramid_);
  }

 private:
  struct Stage {
    std::unique_ptr<RowHalving> halving;
    std::vector<uint8_t> carry;  // the last row of the previous strip
    uint32_t next = 0;           // the next row of the level below to compute
  };

  bool has_next(uint32_t level) const { return level + 1 < pyramid_->levels.size(); }

  void put(Strip* s) {
    const bool next = has_next(s->level);
    s->users.store(next ? 2 : 1, std::memory_order_relaxed);
    if (next) halve_nodes_[s->level]->try_put(s);
    cut_nodes_[s->level]->try_put(s);
  }

  void done(Strip* s) {
    if (s->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (s->buffer >= 0) pools_[s->level].give(s->buffer);
    delete s;
  }

  void fail() noexcept {
    std::lock_guard lock(error_mu_);
    if (!error_) error_ = std::current_exception();
    stopped_.store(true, std::memory_order_release);
  }

  void cut(Strip* s) {
    if (!stopped_.load(std::memory_order_acquire)) {
      try {
        copy_rows_to_tiles(pyramid_->levels[s->level], s->rows, s->stride, s->first, s->count, channels_);
      } catch (...) {
        fail();
      }
    }
    done(s);
  }

  // Computes every row of the next level whose lower source row is in this strip; the upper one
  // is then in it too or is the row just before it.
  void halve(Strip* s) {
    if (!stopped_.load(std::memory_order_acquire)) {
      try {
        Stage& st = stages_[s->level];
        const PyramidLevel& below = pyramid_->levels[s->level + 1];
        const uint32_t end = s->first + s->count;
        uint32_t stop = st.next;
        while (stop < below.height && st.halving->lower(stop) < end) ++stop;
        auto row = [&](uint32_t y) { return y >= s->first ? s->rows + size_t(y - s->first) * s->stride : st.carry.data(); };
        if (stop > st.next) {
          auto out = std::make_unique<Strip>();
          out->level = s->level + 1;
          out->first = st.next;
          out->count = stop - st.next;
          out->stride = size_t(below.width) * channels_;
          uint8_t* data = nullptr;
          out->buffer = pools_[out->level].take(out->count, data);
          out->rows = data;
          for (uint32_t i = st.next; i < stop; ++i)
            st.halving->row(row(st.halving->upper(i)), row(st.halving->lower(i)), i, data + size_t(i - st.next) * out->stride);
          st.next = stop;
          // That was the level's last strip: its buffers need not be kept.
          if (stop == below.height) pools_[s->level + 1].close();
          put(out.release());
        }
        std::memcpy(st.carry.data(), row(end - 1), st.carry.size());
      } catch (...) {
        fail();
      }
    }
    done(s);
  }

  std::shared_ptr<TilePyramid> pyramid_;
  uint32_t channels_;
  std::vector<Stage> stages_;
  uint32_t strip_rows_ = 0;
  std::unique_ptr<StripBuffers[]> pools_;  // one per level

  std::atomic<bool> stopped_{false};  // a failure, or the input gave out
  std::mutex error_mu_;
  std::exception_ptr error_;

  tbb::flow::graph graph_;
  std::vector<std::unique_ptr<StripNode>> cut_nodes_, halve_nodes_;
};

}  // namespace

uint64_t streamed_build_extra(uint32_t width, uint32_t height, uint32_t channels) {
  const uint64_t row = uint64_t(width) * channels;
  const uint64_t strip = std::min<uint64_t>(std::max<uint64_t>(kStripBytes, row * 16), row * height);
  // Level 0's buffers and, for every one of them in flight, about a third more in the levels above,
  // plus the spare buffers each level keeps and its carried row.
  return strip * (kStripBuffers * 2 + kSpareStrips * 2) + row * 2;
}

std::shared_ptr<TilePyramid> build_streamed(uint32_t width, uint32_t height, uint32_t channels, uint32_t tile_size,
                                            const RowFill& fill, StripPlan plan) {
  StreamedBuild build(width, height, channels, tile_size, plan);
  const uint32_t strip = build.strip_rows();
  const size_t stride = build.row_bytes();
  std::vector<uint8_t*> rows(strip);
  bool filled = true;
  for (uint32_t y = 0; y < height; y += strip) {
    const uint32_t count = std::min(strip, height - y);
    int buffer = -1;
    uint8_t* room = build.acquire(buffer, (height - y + strip - 1) / strip);
    if (!room) break;
    for (uint32_t i = 0; i < count; ++i) rows[i] = room + size_t(i) * stride;
    filled = fill(rows.data(), count);
    if (!filled) {
      build.abandon(buffer);
      break;
    }
    build.submit(y, count, room, stride, buffer);
  }
  build.end_of_input();
  auto pyramid = build.finish();
  return filled ? pyramid : nullptr;
}

std::shared_ptr<TilePyramid> build_from_rows(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                             uint32_t tile_size, StripPlan plan) {
  StreamedBuild build(width, height, channels, tile_size, plan);
  const uint32_t strip = build.strip_rows();
  const size_t stride = build.row_bytes();
  for (uint32_t y = 0; y < height; y += strip)
    build.submit(y, std::min(strip, height - y), pixels + size_t(y) * stride, stride, -1);
  build.end_of_input();
  return build.finish();
}

}  // namespace orvelo::engine
