/*
 * Builds tiled image pyramids through the engine and serves their tiles, sizes and histograms by
 * image id. The create functions check their arguments, then a blocking job reserves memory,
 * builds the pyramid and puts its handle in the store together with the memory lease. Reads hold
 * the store's shared lock for the whole engine call, while inserts and removals drop handles under
 * the exclusive lock, so a handle stays valid while it is being read. Commands without an id use a
 * default one and share their code with the commands that take an id.
 */
#include "commands/pyramid.h"

#include <cstring>

#include "scope/path_guard.h"
#include "core/json_bytes.h"
#include "orvelo/pixels.h"
#include "orvelo/pyramid.h"
#include "framework/handlers.h"

namespace orvelo::cmd {
namespace {

constexpr uint32_t kMinTileSize = 128;
constexpr uint32_t kMaxTileSize = 2048;

std::string no_pyramid(const std::string& image_id) { return "No pyramid loaded for image_id '" + image_id + "'"; }

PyramidMetaResponse meta_response(const PyramidMeta& m) {
  return {m.original_width, m.original_height, m.tile_size, m.num_levels};
}

// Registers a freshly built handle under the id with the memory its tiles keep; the handle is
// dropped when it cannot be stored.
Answer store_new_pyramid(const std::string& image_id, uint64_t handle, MemoryLease memory) {
  // Read before the insert, because afterwards another thread may replace or remove the id and
  // drop this handle.
  const PyramidMetaResponse meta = meta_response(engine::get_pyramid_meta(handle));
  Expected<Done> inserted = pyramid_store().insert_pyramid(image_id, handle, std::move(memory));
  if (!inserted) {
    // A failed insert leaves the handle with this function, and nothing else would free it.
    engine::drop_pyramid(handle);
    return Answer::error(inserted.error());
  }
  return Answer::json_text(meta.to_json());
}

// Both limits are allowed: 128 and 2048 pass, 127 and 2049 do not.
bool tile_size_ok(uint32_t tile_size) { return tile_size >= kMinTileSize && tile_size <= kMaxTileSize; }

}  // namespace

std::string PyramidMetaResponse::to_json() const {
  return "{\"original_width\":" + std::to_string(original_width) + ",\"original_height\":" + std::to_string(original_height) +
         ",\"tile_size\":" + std::to_string(tile_size) + ",\"num_levels\":" + std::to_string(num_levels) + "}";
}

std::string LevelMetaResponse::to_json() const {
  return "{\"level\":" + std::to_string(level) + ",\"width\":" + std::to_string(width) + ",\"height\":" +
         std::to_string(height) + ",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
}

std::string PyramidHistogramResponse::to_json() const {
  std::string out = "{\"r\":";
  append_u32_array(out, r);
  out += ",\"g\":";
  append_u32_array(out, g);
  out += ",\"b\":";
  append_u32_array(out, b);
  out += "}";
  return out;
}

// --- the store ------------------------------------------------------------------------------

StoreLock::StoreLock() {
  // Once a writer waits, new readers queue behind it, so a steady stream of tile reads cannot hold
  // off an insert or removal forever. The price is that a thread holding the shared lock must not
  // take it again: with a writer waiting between the two, it would block itself.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

StoreLock::~StoreLock() { pthread_rwlock_destroy(&lock_); }

namespace {

std::string lock_error(int err) { return std::string("Lock error: ") + std::strerror(err); }

// Releases a held lock at the end of a scope.
struct Unlock {
  // Create this only after the lock call has succeeded, since the destructor unlocks
  // unconditionally.
  StoreLock& lock;
  ~Unlock() { lock.unlock(); }
};

}  // namespace

PyramidStore& pyramid_store() {
  static PyramidStore store;
  return store;
}

// Looks up the id and runs `engine_call` on its handle, all under the shared lock. The handle may
// be dropped as soon as this returns, so the callback should return data of its own rather than
// the handle, and it must not call back into the store. A failed lock or an unknown id is returned
// as an error without calling the engine.
template <class F>
auto PyramidStore::read(const std::string& image_id, F&& engine_call) -> Expected<decltype(engine_call(uint64_t{}))> {
  if (int err = mu_.lock_shared()) return fail(lock_error(err));
  Unlock unlock{mu_};
  auto it = handles_.find(image_id);
  if (it == handles_.end()) return fail(no_pyramid(image_id));
  return engine_call(it->second.handle);
}

// Runs `change` with the store to itself, after the reads in progress have finished. A change that
// finds nothing to do still counts as done.
template <class F>
Expected<Done> PyramidStore::write(F&& change) {
  if (int err = mu_.lock()) return fail(lock_error(err));
  Unlock unlock{mu_};
  // A change either completes or leaves the map as it was (single-element insertion and erasure
  // give that guarantee), so one failure answers its caller and the store stays usable.
  // The only thing that can fail is an allocation, which no answer names.
  try {
    change();
  } catch (...) {
    return fail("Pyramid store update failed");
  }
  return Done{};
}

Expected<Done> PyramidStore::insert_pyramid(const std::string& image_id, uint64_t handle, MemoryLease memory) {
  return write([&] {
    // The only step here that allocates, so it comes before anything is altered. If it throws, the
    // old entry is intact and the new handle still belongs to the caller, which drops it.
    auto [it, inserted] = handles_.try_emplace(image_id);
    // Zero stands for no handle: a new id has nothing to drop, while a replaced one has its former
    // pyramid dropped below.
    const uint64_t old = inserted ? 0 : it->second.handle;
    it->second.handle = handle;
    it->second.memory = std::move(memory);  // gives back the replaced pyramid's share
    if (old) engine::drop_pyramid(old);
  });
}

Expected<Done> PyramidStore::remove(const std::string& image_id) {
  return write([&] {
    auto it = handles_.find(image_id);
    // Removing an unknown id succeeds, so a drop can be repeated.
    if (it == handles_.end()) return;
    // Copied out first, because erasing the entry invalidates `it`. The memory lease is destroyed
    // with the entry.
    const uint64_t handle = it->second.handle;
    handles_.erase(it);
    engine::drop_pyramid(handle);
  });
}

Expected<PyramidMetaResponse> PyramidStore::read_pyramid_meta(const std::string& image_id) {
  return read(image_id, [](uint64_t h) { return meta_response(engine::get_pyramid_meta(h)); });
}

Expected<LevelMetaResponse> PyramidStore::read_level_meta(const std::string& image_id, uint32_t level) {
  return read(image_id, [&](uint64_t h) {
    const LevelMeta m = engine::get_level_meta(h, level);
    return LevelMetaResponse{m.level, m.width, m.height, m.cols, m.rows};
  });
}

Expected<std::vector<uint8_t>> PyramidStore::read_tile(const std::string& image_id, uint32_t level, uint32_t col,
                                                       uint32_t row) {
  return read(image_id, [&](uint64_t h) { return engine::get_tile(h, level, col, row); });
}

Expected<PyramidHistogramResponse> PyramidStore::read_pyramid_histogram(const std::string& image_id, uint32_t step) {
  auto counts = read(image_id, [&](uint64_t h) { return engine::compute_pyramid_histogram(h, step); });
  if (!counts) return fail(counts.error());
  const std::vector<uint32_t>& c = *counts;
  // The engine returns one flat list of 3 x 256 counts, red first, then green, then blue. The
  // count for green value 10 is therefore at index 266. The check must precede the slicing below,
  // which would run past the end of a shorter list.
  if (c.size() != 768) return fail("Histogram payload length mismatch: expected 768, got " + std::to_string(c.size()));
  return PyramidHistogramResponse{{c.begin(), c.begin() + 256}, {c.begin() + 256, c.begin() + 512}, {c.begin() + 512, c.end()}};
}

Expected<FullResolutionImage> PyramidStore::read_full_resolution(const std::string& image_id) {
  return read(image_id, [](uint64_t h) {
    // The size and the pixels are taken under one lock, so they describe the same pyramid even if
    // the id is replaced meanwhile.
    const PyramidMeta m = engine::get_pyramid_meta(h);
    return FullResolutionImage{engine::reassemble_pyramid(h), m.original_width, m.original_height};
  });
}

// --- asynchronous bodies ----------------------------------------------------------------------

void create_pyramid_for_id(std::string image_id, std::vector<uint8_t> pixels, uint32_t width, uint32_t height,
                           uint32_t channels, uint32_t tile_size, Reply reply) {
  // Bad arguments are answered here, before a job is started.
  if (image_id.empty()) return reply(Answer::error("image_id is empty"));
  if (width == 0 || height == 0 || (channels != 3 && channels != 4)) return reply(Answer::error("Invalid parameters"));
  if (!tile_size_ok(tile_size)) return reply(Answer::error("Invalid parameters"));
  auto expected = checked_pixel_buffer_len(width, height, channels);
  if (!expected) return reply(Answer::error(expected.error()));
  // The engine gets the dimensions separately from the buffer, so the length has to match them
  // exactly, with neither missing nor extra bytes.
  if (pixels.size() != *expected)
    return reply(Answer::error("Buffer size mismatch: expected " + std::to_string(*expected) + " bytes, got " +
                               std::to_string(pixels.size())));
  run_blocking(reply, "Spawn error: ",
               [image_id = std::move(image_id), pixels = std::move(pixels), width, height, channels, tile_size]() mutable {
                 // The tiles and the build's strips are taken from the budget before they exist.
                 const PyramidMemory need = engine::pyramid_memory_for_pixels(width, height, channels, tile_size);
                 // Reserves the build's peak, which is more than the finished pyramid may need.
                 // The lease is local to the job, so a failing return below also ends the
                 // reservation.
                 Expected<MemoryLease> memory = reserve_decoded_memory(need.peak_bytes);
                 if (!memory) return Answer::error("Pyramid creation failed (" + memory.error() + ")");
                 const uint64_t handle = engine::create_pyramid(pixels, width, height, channels, tile_size);
                 // Swapping with an empty vector gives the memory back at once, which clear()
                 // would not do. It happens before the result is checked, so both outcomes free
                 // the input.
                 std::vector<uint8_t>().swap(pixels);  // the engine keeps its own tiles
                 if (handle == 0) return Answer::error("Pyramid creation failed");
                 // From here only the finished tiles are charged, and the lease moves into the
                 // store to live as long as its entry.
                 memory->shrink_to(need.held_bytes);
                 return store_new_pyramid(image_id, handle, std::move(*memory));
               });
}

void create_pyramid_from_path_for_id(std::string image_id, std::string file_path, uint32_t tile_size, Reply reply) {
  if (image_id.empty()) return reply(Answer::error("image_id is empty"));
  if (file_path.empty()) return reply(Answer::error("Invalid parameters"));
  if (!tile_size_ok(tile_size)) return reply(Answer::error("Invalid parameters"));
  auto opened = open_read_scope(file_path);
  if (!opened) return reply(Answer::error(opened.error()));
  // The engine opens the checked file again through its descriptor, never by the given name.
  auto file = std::make_shared<ScopedFile>(std::move(*opened));
  // The job shares ownership of the open file, since its descriptor path is used for both sizing
  // and building. The `path` text serves only for error messages.
  run_blocking(reply, "Spawn error: ", [image_id = std::move(image_id), file, path = file->path().string(), tile_size] {
    // Puts the path in each failure message and adds the reason in parentheses only if there is
    // one.
    auto refused = [&](const std::string& reason) {
      return Answer::error("Pyramid creation from path failed: " + path + (reason.empty() ? "" : " (" + reason + ")"));
    };
    // The decode and the levels are taken from the budget, as the header sizes them, before any
    // of it is allocated; the build refuses a file that would take more than that.
    std::string reason;
    PyramidMemory need;
    // Sizing comes first, because the reservation and the build's limit both depend on `need`.
    if (!engine::pyramid_memory_for_file(file->proc_path(), tile_size, need, &reason)) return refused(reason);
    Expected<MemoryLease> memory = reserve_decoded_memory(need.peak_bytes);
    if (!memory) return refused(memory.error());
    const uint64_t handle = engine::create_pyramid_from_file(file->proc_path(), tile_size, &reason, need.peak_bytes);
    if (handle == 0) return refused(reason);
    memory->shrink_to(need.held_bytes);
    return store_new_pyramid(image_id, handle, std::move(*memory));
  });
}

void compute_pyramid_histogram_for_id(std::string image_id, uint32_t downsample, Reply reply) {
  // The count runs in a blocking job, but it holds the store's shared lock throughout, so a
  // pending insert or removal waits for it.
  run_blocking(reply, "Spawn error: ", [image_id = std::move(image_id), downsample] {
    auto hist = pyramid_store().read_pyramid_histogram(image_id, downsample);
    if (!hist) return Answer::error(hist.error());
    return Answer::json_text(hist->to_json());
  });
}

// --- commands ---------------------------------------------------------------------------------

namespace {

Answer tile_answer(const std::string& image_id, Args& a) {
  auto tile = pyramid_store().read_tile(image_id, a.u32("level"), a.u32("col"), a.u32("row"));
  if (!tile) return Answer::error(tile.error());
  // Tiles are sent as raw bytes, while the metadata answers below are JSON text.
  return Answer::bytes(std::move(*tile));
}

Answer pyramid_meta_answer(const std::string& image_id) {
  auto meta = pyramid_store().read_pyramid_meta(image_id);
  if (!meta) return Answer::error(meta.error());
  return Answer::json_text(meta->to_json());
}

Answer level_meta_answer(const std::string& image_id, uint32_t level) {
  auto meta = pyramid_store().read_level_meta(image_id, level);
  if (!meta) return Answer::error(meta.error());
  return Answer::json_text(meta->to_json());
}

Answer drop_answer(const std::string& image_id) {
  auto done = pyramid_store().remove(image_id);
  if (!done) return Answer::error(done.error());
  // The answer is null whether or not the id had a pyramid, because the store accepts unknown ids.
  return Answer::null();
}

}  // namespace

// Each command without an id acts on kDefaultImageId, so a new image created this way replaces the
// previous default one. The variants with an id read it from "imageId", and the create functions
// refuse it when empty.
void create_pyramid_command(Args a, Reply reply) {
  create_pyramid_for_id(kDefaultImageId, a.take_bytes("pixels"), a.u32("width"), a.u32("height"), a.u32("channels"),
                        a.u32("tileSize"), std::move(reply));
}

void create_pyramid_with_id_command(Args a, Reply reply) {
  create_pyramid_for_id(a.text("imageId"), a.take_bytes("pixels"), a.u32("width"), a.u32("height"), a.u32("channels"),
                        a.u32("tileSize"), std::move(reply));
}

void create_pyramid_from_path_command(Args a, Reply reply) {
  create_pyramid_from_path_for_id(kDefaultImageId, a.text("filePath"), a.u32("tileSize"), std::move(reply));
}

void create_pyramid_from_path_with_id_command(Args a, Reply reply) {
  create_pyramid_from_path_for_id(a.text("imageId"), a.text("filePath"), a.u32("tileSize"), std::move(reply));
}

void compute_pyramid_histogram_command(Args a, Reply reply) {
  compute_pyramid_histogram_for_id(kDefaultImageId, a.u32("downsample"), std::move(reply));
}

void compute_pyramid_histogram_with_id_command(Args a, Reply reply) {
  compute_pyramid_histogram_for_id(a.text("imageId"), a.u32("downsample"), std::move(reply));
}

// These commands return their answer directly instead of through a Reply, so the calling thread
// does the engine work itself and may wait for the store's lock.
Answer get_tile(Args& a) { return tile_answer(kDefaultImageId, a); }
Answer get_tile_with_id_command(Args& a) { return tile_answer(a.text("imageId"), a); }
Answer get_pyramid_meta(Args&) { return pyramid_meta_answer(kDefaultImageId); }
Answer get_pyramid_meta_with_id_command(Args& a) { return pyramid_meta_answer(a.text("imageId")); }
Answer get_level_meta(Args& a) { return level_meta_answer(kDefaultImageId, a.u32("level")); }
Answer get_level_meta_with_id_command(Args& a) { return level_meta_answer(a.text("imageId"), a.u32("level")); }
Answer drop_pyramid(Args&) { return drop_answer(kDefaultImageId); }
Answer drop_pyramid_with_id_command(Args& a) { return drop_answer(a.text("imageId")); }

}  // namespace orvelo::cmd
