#pragma once
// One budget for the decoded pixel memory the whole process holds (PSD layers and decoded images
// of every call at once), so that a small file, or many calls together, cannot make the program
// allocate without bound. Memory is counted before it is allocated and given back by the lease.
#include <cstdint>
#include <string>

#include "orvelo/expected.h"

namespace orvelo {

inline constexpr uint64_t kDefaultDecodedMemoryLimit = uint64_t(2) << 30;

// Bytes taken from the budget; they go back when the lease is dropped.
class MemoryLease {
 public:
  MemoryLease() = default;
  MemoryLease(MemoryLease&& other) noexcept;
  MemoryLease& operator=(MemoryLease&& other) noexcept;
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;
  ~MemoryLease();

  uint64_t bytes() const { return bytes_; }
  // Gives back what is held beyond `bytes`.
  void shrink_to(uint64_t bytes);

 private:
  friend Expected<MemoryLease> reserve_decoded_memory(uint64_t bytes);
  explicit MemoryLease(uint64_t bytes) : bytes_(bytes) {}
  uint64_t bytes_ = 0;
};

// Takes `bytes` from the budget, or fails with a sentence that names the limit.
Expected<MemoryLease> reserve_decoded_memory(uint64_t bytes);

uint64_t decoded_memory_in_use();
uint64_t decoded_memory_limit();
void set_decoded_memory_limit(uint64_t bytes);

// "2 GiB", "300 MiB", "1500 bytes": the shortest exact form.
std::string memory_size_text(uint64_t bytes);

}  // namespace orvelo
