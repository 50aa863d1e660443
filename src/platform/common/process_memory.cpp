#include "platform/process_memory.h"

#include <malloc.h>

namespace orvelo::platform {

namespace {
constexpr int kMmapThresholdBytes = 32 << 20;
// Free memory kept at the heap's top before it is given back: twice the largest heap block.
constexpr int kTrimThresholdBytes = 64 << 20;
}  // namespace

void tune_process_memory() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace orvelo::platform
