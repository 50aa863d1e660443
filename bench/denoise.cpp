// Denoise of a 12 MP image, ours (RGBA, all cores) against OpenCV's bilateralFilter (RGB, all cores) at the same
// radius and sigmas, alternating. Prints "name ours peer ratio" lines (milliseconds; ratio = ours / peer).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

#include "orvelo/denoise.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's run order alone. With an even count it picks
// the upper middle value: four runs give index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Returns the first number the command prints, not the wall time of the process. A failed start,
// output without a number or a nonzero exit status ends the whole benchmark, so a bad peer run
// never enters a median.
double peer_ms(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  double ms = -1;
  if (!p || std::fscanf(p, "%lf", &ms) != 1 || pclose(p) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string peer_script = argc > 2 ? argv[2] : "bench/denoise_peer.py";
  const uint32_t w = 4000, h = 3000;
  char tmpl[] = "/tmp/orvelo-bench-denoise-XXXXXX";
  // mkdtemp fills in the X's in place, which is why the template is a writable array.
  const std::string dir = mkdtemp(tmpl);

  // A smooth gradient with noise, like a photo that needs the filter.
  std::mt19937 rng(3);
  std::vector<uint8_t> rgba(size_t(w) * h * 4), rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // The noise spans -12 to 12. At x = 160, y = 120, c = 1 the base is 10 + 10 + 50 = 70, so
        // the sample lands in 58..82; the clamp matters near 0 and 255.
        const int v = std::clamp(int((x / 16 + y / 12 + c * 50) % 256) + int(rng() % 25) - 12, 0, 255);
        rgba[(size_t(y) * w + x) * 4 + c] = rgb[(size_t(y) * w + x) * 3 + c] = uint8_t(v);
        rgba[(size_t(y) * w + x) * 4 + 3] = 255;
      }
  const std::string raw = dir + "/in.rgb";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // peer process opens it.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));

  struct Strength {
    const char* name;
    float ss, sr;
    uint32_t r;
  } strengths[] = {{"denoise_12mp_light_r1", 1.5f, 18.0f, 1}, {"denoise_12mp_normal_r2", 3.0f, 25.0f, 2}, {"denoise_12mp_strong_r3", 5.0f, 35.0f, 3}};
  for (const Strength& s : strengths) {
    std::vector<double> ours, peer;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = Clock::now();
      std::vector<uint8_t> out = orvelo::engine::magic_denoise(rgba, w, h, s.ss, s.sr, s.r);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // The peer takes a diameter where ours takes a radius: r = 2 becomes 5. The sigmas also swap
      // places, sr before ss here but ss before sr in magic_denoise.
      peer.push_back(peer_ms("/usr/bin/python3 " + peer_script + " " + raw + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                             std::to_string(2 * s.r + 1) + " " + std::to_string(s.sr) + " " + std::to_string(s.ss) + " 1"));
    }
    const double o = median(ours), p = median(peer);
    std::printf("%s %.1fms %.1fms %.2f\n", s.name, o, p, o / p);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
