/*
 * Advises the kernel to back big buffers with huge pages; a refusal is ignored.
 */
#include "core/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace orvelo {

void prefer_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (!data || bytes < 4 * kHuge) return;
  const auto p = reinterpret_cast<uintptr_t>(data);
  // Rounds inwards, so partial pages at either edge, perhaps shared with other data, get no
  // advice.
  const uintptr_t begin = (p + kHuge - 1) & ~(kHuge - 1), end = (p + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace orvelo
