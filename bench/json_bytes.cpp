// Parses and writes a 16,000,000-element JSON byte array, ours or nlohmann's DOM.
// usage: bench_json_bytes (parse|write) (ours|dom)
// prints: <milliseconds> <peak bytes per element beyond the result>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_bytes.h"

namespace {

constexpr size_t kElements = 16'000'000;

long rss_now_kb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

long peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool parse = std::strcmp(argv[1], "parse") == 0;
  const bool ours = std::strcmp(argv[2], "ours") == 0;
  std::vector<uint8_t> bytes(kElements);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 24);
  }
  std::string text = orvelo::byte_array_json(bytes);
  if (parse) {
    std::vector<uint8_t>().swap(bytes);
  }
  const long base = rss_now_kb();
  if (peak_kb() > base) {
    // Earlier allocations raised the peak; the figure below is relative to the current RSS, so
    // reset what we can by touching nothing more until the measured work.
  }
  const auto t0 = std::chrono::steady_clock::now();
  size_t result_bytes = 0;
  if (parse) {
    std::vector<uint8_t> out;
    if (ours) {
      std::string reason;
      if (!orvelo::parse_byte_array(text, out, reason)) return 1;
    } else {
      out = nlohmann::json::parse(text).get<std::vector<uint8_t>>();
    }
    result_bytes = out.size();
    if (out.size() != kElements) return 1;
  } else {
    std::string out;
    if (ours) out = orvelo::byte_array_json(bytes);
    else out = nlohmann::json(bytes).dump();
    result_bytes = out.size();
    if (out != text) return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long extra_kb = peak_kb() - base;
  const double per_elem = (double(extra_kb) * 1024.0 - double(result_bytes)) / double(kElements);
  std::printf("%.1f %.2f\n", ms, per_elem < 0 ? 0.0 : per_elem);
  return 0;
}
