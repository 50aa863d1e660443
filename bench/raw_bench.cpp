// Benchmark driver for RAW decoding and 16-bit JPEG encoding (timed from outside by bench/raw.sh,
// except the encode, which prints its own seconds so the sample generation is not counted).
//   bench_raw_bench preview FILE        half-size 8-bit preview
//   bench_raw_bench preview-json FILE   the same plus the command's JSON answer
//   bench_raw_bench rgb16 FILE          full-size 16-bit image
//   bench_raw_bench jpeg16 W H Q        encode a W x H RGB16 ramp; prints the encode's seconds
//   bench_raw_bench rgb16-raw W H FILE  writes that ramp as raw samples (the peer's input)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/json_bytes.h"
#include "orvelo/jpeg16.h"
#include "orvelo/raw.h"
#include "platform/process_memory.h"

namespace {

std::vector<uint16_t> ramp(uint32_t w, uint32_t h) {
  std::vector<uint16_t> px(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    uint16_t* row = &px[size_t(y) * w * 3];
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 3] = uint16_t(x * 65535ull / w);
      row[x * 3 + 1] = uint16_t(y * 65535ull / h);
      row[x * 3 + 2] = uint16_t(((x ^ y) & 255) * 257);
    }
  }
  return px;
}

// The whole file in a buffer of exactly its size, as dcraw_emu -mem reads it (malloc and read: no
// zeroing pass before the read).
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};
bool read_file(const char* path, FileBytes& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out.size = size_t(in.tellg());
  out.data.reset(new uint8_t[out.size]);
  in.seekg(0);
  return bool(in.read(reinterpret_cast<char*>(out.data.get()), std::streamsize(out.size)));
}

int usage() {
  std::fputs("usage: bench_raw_bench preview|preview-json|rgb16 FILE | jpeg16 W H Q | rgb16-raw W H FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orvelo::platform::tune_process_memory();  // as the program starts
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "preview" || mode == "preview-json" || mode == "rgb16") {
    FileBytes file;
    if (!read_file(argv[2], file)) return std::fprintf(stderr, "cannot read %s\n", argv[2]), 1;
    const std::span<const uint8_t> bytes(file.data.get(), file.size);
    uint32_t w = 0, h = 0;
    if (mode == "rgb16") {
      auto px = orvelo::engine::decode_raw_to_rgb16(bytes, w, h);
      std::printf("%ux%u %zu samples\n", w, h, px.size());
    } else {
      auto px = orvelo::engine::decode_raw_preview(bytes, w, h);
      size_t json = 0;
      if (mode == "preview-json") {
        std::string out = "[";
        orvelo::append_byte_array(out, px);
        out += "," + std::to_string(w) + "," + std::to_string(h) + "]";
        json = out.size();
      }
      std::printf("%ux%u %zu bytes, json %zu\n", w, h, px.size(), json);
    }
    return w ? 0 : 1;
  }
  if (mode == "jpeg16" && argc == 5) {
    const uint32_t w = uint32_t(std::atoi(argv[2])), h = uint32_t(std::atoi(argv[3]));
    const auto px = ramp(w, h);
    const auto t0 = std::chrono::steady_clock::now();
    const auto jpeg = orvelo::engine::encode_rgb16_to_jpeg(px, w, h, std::atoi(argv[4]));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f\n", s);
    std::fprintf(stderr, "%zu bytes\n", jpeg.size());
    return jpeg.empty();
  }
  if (mode == "rgb16-raw" && argc == 5) {
    const auto px = ramp(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])));
    std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size() * 2));
    return 0;
  }
  return usage();
}
