#pragma once
// Shared memory for byte answers between the program and the bridge's web extension: a sealed
// memory file mapped once on each side, a page of slot states, then fixed-size slots. The program
// fills a free slot and names it in the reply; the extension copies the bytes out and frees the
// slot. Reusing the same pages keeps each answer to two plain copies.
#include <cstddef>
#include <cstdint>

namespace orvelo::platform::ring {

constexpr uint32_t kSlots = 16;
constexpr size_t kSlotBytes = size_t(4) << 20;  // a 1024-pixel RGBA tile
constexpr size_t kHeaderBytes = 4096;           // uint32_t state per slot: 0 free, 1 filled
constexpr size_t kTotalBytes = kHeaderBytes + kSlots * kSlotBytes;

inline uint32_t* slot_state(void* base, uint32_t slot) { return static_cast<uint32_t*>(base) + slot; }
inline char* slot_data(void* base, uint32_t slot) { return static_cast<char*>(base) + kHeaderBytes + slot * kSlotBytes; }

}  // namespace orvelo::platform::ring
