// Fuzz target: any text either parses to a whole table or is refused with a runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "lut_cube.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelo::engine;
  CubeLut lut;
  // Only runtime_error counts as a refusal. Another exception type leaves this function uncaught
  // and is reported as a crash.
  try {
    lut = parse_cube_lut(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const size_t n = size_t(lut.size);
  if (lut.size < 2 || lut.size > 65 || lut.values.size() != n * n * n * 3) __builtin_trap();
  const std::vector<uint8_t> bytes = lut_to_rgba8(lut);
  if (bytes.size() != n * n * n * 4) __builtin_trap();
  for (size_t i = 3; i < bytes.size(); i += 4)
    if (bytes[i] != 255) __builtin_trap();
  // Coordinates below, above and far beyond 0..1 exercise the sampler's index limits. The colours
  // are not compared, since a parsed table may hold NaN or infinity.
  const Rgb probe[] = {sample_lut_trilinear(lut, 0.5f, -1.0f, 2.0f), sample_lut_trilinear(lut, 1e30f, 0.0f, 0.999f)};
  (void)probe;
  return 0;
}
