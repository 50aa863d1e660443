// Times one library operation on a folder, the way the commands run it (sidecars included).
// usage: bench_dam (list|search) DIR
// prints: <milliseconds> <entries answered>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "commands/dam_listing.h"
#include "commands/dam_search.h"
#include "platform/process_memory.h"

int main(int argc, char** argv) {
  orvelo::platform::tune_process_memory();  // as the program starts
  if (argc != 3 || (std::strcmp(argv[1], "list") != 0 && std::strcmp(argv[1], "search") != 0)) {
    std::fprintf(stderr, "usage: bench_dam (list|search) DIR\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t count = 0;
  if (std::strcmp(argv[1], "list") == 0) {
    auto entries = orvelo::dam::list_folder(argv[2], true);
    if (!entries) return std::fprintf(stderr, "%s\n", entries.error().c_str()), 1;
    count = entries->size();
  } else {
    orvelo::dam::ExifSearch s;
    s.folder = argv[2];
    auto hits = orvelo::dam::search_exif(s);
    if (!hits) return std::fprintf(stderr, "%s\n", hits.error().c_str()), 1;
    count = hits->size();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f %zu\n", ms, count);
  return 0;
}
