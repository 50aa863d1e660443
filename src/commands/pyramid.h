#pragma once
// Tile pyramid commands: the image-id store over the engine registry.
#include <pthread.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/memory_budget.h"
#include "orvelo/expected.h"
#include "framework/command.h"

namespace orvelo::cmd {

// The image id of the pyramid commands without an `imageId` argument.
inline constexpr const char* kDefaultImageId = "__default";

struct PyramidMetaResponse {
  uint32_t original_width = 0;
  uint32_t original_height = 0;
  uint32_t tile_size = 0;
  uint32_t num_levels = 0;
  std::string to_json() const;
};

struct LevelMetaResponse {
  uint32_t level = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t cols = 0;
  uint32_t rows = 0;
  std::string to_json() const;
};

struct PyramidHistogramResponse {
  std::vector<uint32_t> r, g, b;  // 256 counts each, value 0 first
  std::string to_json() const;
};

// Level 0 of a pyramid as one RGBA8 image (empty when the engine could not reassemble it).
struct FullResolutionImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

using Done = std::monostate;

// A reader-writer lock where a waiting writer holds back new readers, so a steady stream of tile
// reads cannot keep a drop or an insertion waiting. Lock calls answer 0 or an errno value.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  int lock_shared() { return pthread_rwlock_rdlock(&lock_); }
  int lock() { return pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Image id -> engine pyramid handle. Readers hold the lock shared from the lookup until their
// engine call returns; insertion and removal hold it exclusively and drop the replaced handle
// inside it, so no engine read can meet the destruction of its pyramid. Each pyramid keeps its
// share of the decoded-memory budget until it is dropped or replaced.
class PyramidStore {
 public:
  Expected<Done> insert_pyramid(const std::string& image_id, uint64_t handle, MemoryLease memory = {});
  Expected<Done> remove(const std::string& image_id);

  Expected<PyramidMetaResponse> read_pyramid_meta(const std::string& image_id);
  Expected<LevelMetaResponse> read_level_meta(const std::string& image_id, uint32_t level);
  Expected<std::vector<uint8_t>> read_tile(const std::string& image_id, uint32_t level, uint32_t col, uint32_t row);
  Expected<PyramidHistogramResponse> read_pyramid_histogram(const std::string& image_id, uint32_t step);
  Expected<FullResolutionImage> read_full_resolution(const std::string& image_id);

 private:
  template <class F>
  auto read(const std::string& image_id, F&& engine_call) -> Expected<decltype(engine_call(uint64_t{}))>;
  template <class F>
  Expected<Done> write(F&& change);

  struct Entry {
    uint64_t handle = 0;
    MemoryLease memory;
  };

  StoreLock mu_;
  std::unordered_map<std::string, Entry> handles_;
};

PyramidStore& pyramid_store();

// Asynchronous bodies shared by each command pair: checks first, then the engine on the blocking pool.
void create_pyramid_for_id(std::string image_id, std::vector<uint8_t> pixels, uint32_t width, uint32_t height,
                           uint32_t channels, uint32_t tile_size, Reply reply);
void create_pyramid_from_path_for_id(std::string image_id, std::string file_path, uint32_t tile_size, Reply reply);
void compute_pyramid_histogram_for_id(std::string image_id, uint32_t downsample, Reply reply);

void create_pyramid_command(Args a, Reply reply);
void create_pyramid_from_path_command(Args a, Reply reply);
Answer get_tile(Args& a);
Answer get_pyramid_meta(Args& a);
Answer get_level_meta(Args& a);
Answer drop_pyramid(Args& a);
void compute_pyramid_histogram_command(Args a, Reply reply);
void create_pyramid_from_path_with_id_command(Args a, Reply reply);
void create_pyramid_with_id_command(Args a, Reply reply);
Answer get_tile_with_id_command(Args& a);
Answer get_pyramid_meta_with_id_command(Args& a);
Answer get_level_meta_with_id_command(Args& a);
Answer drop_pyramid_with_id_command(Args& a);
void compute_pyramid_histogram_with_id_command(Args a, Reply reply);

}  // namespace orvelo::cmd
