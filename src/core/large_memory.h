#pragma once
// Large buffers on virtual machines: faulting fresh memory in 4 KiB pages, and handing it back
// (unmapping, with a TLB flush on every core), each cost about a second per GiB.
#include <cstddef>
#include <memory>
#include <utility>

#include "core/runtime.h"

namespace orvelo {

// Asks for huge pages over the 2 MiB-aligned inside of a buffer of `bytes` not yet touched; a
// no-op below a few MiB.
void prefer_huge_pages(void* data, size_t bytes);

// Destroys `value` on the blocking pool, so that returning its memory is off the caller's path.
template <class T>
void free_in_background(T&& value) {
  auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
  runtime::spawn_blocking([held]() mutable { held.reset(); });
}

}  // namespace orvelo
