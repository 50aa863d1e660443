// Fuzz target: the PSD reader on arbitrary bytes. Every result must be a document whose images
// match their sizes, or an error sentence; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "commands/psd_codec.h"

namespace {

void walk(const std::vector<orvelo::psd::Layer>& layers) {
  for (const auto& l : layers) {
    if (l.image && l.image->rgba.size() != size_t(l.image->width) * l.image->height * 4) std::abort();
    if (l.children) walk(*l.children);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvelo::psd::ReadLimits limits;
  limits.max_decoded_bytes = 64u << 20;
  auto doc = orvelo::psd::read_psd({data, size}, limits);
  if (doc && doc->layers) walk(*doc->layers);
  if (!doc && doc.error().empty()) std::abort();
  return 0;
}
