#pragma once
// Allocator settings the process takes once at start, before its threads exist.
namespace orvelo::platform {

// Keeps buffers of a few MB (command answers, tile copies) in the heap instead of fresh mappings
// whose every page faults in again on each call; glibc only learns this by itself from an early
// large free. Buffers of tens of MB and up (images, levels) are still mapped and given back.
void tune_process_memory();

}  // namespace orvelo::platform
