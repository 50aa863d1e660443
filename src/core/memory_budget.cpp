/*
 * Keeps one process-wide count of reserved bytes and allocates nothing itself.
 * reserve_decoded_memory adds to the count and returns a lease; the lease subtracts its share when
 * it is shrunk, overwritten or destroyed. The atomics guard no other data, so relaxed order is
 * enough.
 */
#include "core/memory_budget.h"

#include <atomic>

namespace orvelo {
namespace {

std::atomic<uint64_t> g_in_use{0};
std::atomic<uint64_t> g_limit{kDefaultDecodedMemoryLimit};

void give_back(uint64_t bytes) {
  if (bytes) g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace

// The source is left at zero, or both destructors would give back the same bytes.
MemoryLease::MemoryLease(MemoryLease&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }

MemoryLease& MemoryLease::operator=(MemoryLease&& other) noexcept {
  if (this != &other) {
    give_back(bytes_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

MemoryLease::~MemoryLease() { give_back(bytes_); }

void MemoryLease::shrink_to(uint64_t bytes) {
  if (bytes >= bytes_) return;
  give_back(bytes_ - bytes);
  bytes_ = bytes;
}

Expected<MemoryLease> reserve_decoded_memory(uint64_t bytes) {
  const uint64_t limit = g_limit.load(std::memory_order_relaxed);
  uint64_t used = g_in_use.load(std::memory_order_relaxed);
  // A failed exchange reloads `used`, so the limit is tested again against the new count.
  do {
    // Ordered so that nothing wraps: with a limit of 100 and 70 in use, a request for 40 fails
    // because 70 > 60.
    if (bytes > limit || used > limit - bytes)
      return fail("decoded images may hold at most " + memory_size_text(limit) + " of memory at once; this needs " +
                  memory_size_text(bytes) + " more, with " + memory_size_text(used) + " in use");
  } while (!g_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return MemoryLease(bytes);
}

uint64_t decoded_memory_in_use() { return g_in_use.load(std::memory_order_relaxed); }
uint64_t decoded_memory_limit() { return g_limit.load(std::memory_order_relaxed); }
void set_decoded_memory_limit(uint64_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

std::string memory_size_text(uint64_t bytes) {
  // Only exact multiples use a unit, so 1.5 GiB reads "1536 MiB".
  if (bytes >= (uint64_t(1) << 30) && bytes % (uint64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (uint64_t(1) << 20) && bytes % (uint64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace orvelo
