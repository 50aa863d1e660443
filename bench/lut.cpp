// LUT application on a 24 MP image, ours (in-process, all cores) against ffmpeg's lut3d (trilinear), alternating.
// ffmpeg's filter time is the run with lut3d minus the same run with the null filter, per frame.
// Prints "name ours peer ratio" lines (milliseconds; ratio = ours / peer).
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

#include "orvelo/lut.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Wall time of the whole command, with shell and process start included; filter_ms cancels that
// share by subtraction. A nonzero status ends the benchmark.
double run_ms(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return ms_since(t0);
}

// Builds n x n x n RGBA entries, 35,937 of them for n = 33. The fixed seed gives the same table on
// every run, and alpha bytes draw nothing from the generator.
std::vector<uint8_t> random_table(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> t(size_t(n) * n * n * 4);
  for (size_t i = 0; i < t.size(); ++i) t[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
  return t;
}

// Writes the table as .cube text so that ffmpeg applies the same LUT as ours. Entries keep their
// table order and lose their alpha.
void write_cube(const std::string& path, const std::vector<uint8_t>& t, int n) {
  std::ofstream f(path);
  f << "LUT_3D_SIZE " << n << "\n";
  char buf[64];
  for (size_t i = 0; i < t.size(); i += 4) {
    // Bytes become fractions of one, 128 giving 0.501961; six decimals are fine enough to tell
    // neighbouring byte values apart.
    std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", t[i] / 255.0, t[i + 1] / 255.0, t[i + 2] / 255.0);
    f << buf;
  }
}

template <class T>
void write_raw(const std::string& path, const std::vector<T>& v) {
  // Samples go out in the machine's byte order, so the rgb48le input relies on a little-endian
  // host. The temporary stream closes here, before ffmpeg reads the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

struct Peer {
  std::string dir, cube;
  int w, h, frames;
  // Filter time per frame: the lut3d run minus the null-filter run over the same frames.
  double filter_ms(const char* pix_fmt, const std::string& raw) const {
    // The raw file holds a single frame, and -stream_loop counts the extra passes: 3 for 4 frames.
    const std::string base = "ffmpeg -hide_banner -loglevel error -nostdin -stream_loop " + std::to_string(frames - 1) +
                             " -f rawvideo -pix_fmt " + pix_fmt + " -s " + std::to_string(w) + "x" + std::to_string(h) + " -i " +
                             raw + " -vf ";
    const std::string tail = std::string(" -pix_fmt ") + pix_fmt + " -f null -";
    const double with = run_ms(base + "lut3d=file=" + cube + ":interp=trilinear" + tail);
    const double without = run_ms(base + "null" + tail);
    // With 500 ms against 300 ms over 4 frames the filter costs 50 ms a frame. Timing noise can
    // make the null run the slower one, hence the floor at zero.
    return std::max(with - without, 0.0) / frames;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const int w = 6000, h = 4000, n = 33;
  char tmpl[] = "/tmp/orvelo-bench-lut-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::vector<uint8_t> table = random_table(n, 7);
  const std::string cube = dir + "/t.cube";
  write_cube(cube, table, n);

  std::mt19937 rng(1);
  std::vector<uint16_t> rgb16(size_t(w) * h * 3);
  for (auto& s : rgb16) s = uint16_t(rng());
  std::vector<uint8_t> rgba8(size_t(w) * h * 4);
  for (auto& b : rgba8) b = uint8_t(rng());
  write_raw(dir + "/in48.raw", rgb16);
  write_raw(dir + "/in32.raw", rgba8);
  // Four frames per ffmpeg run spread the timing noise of the two process runs over more filter
  // work.
  const Peer peer{dir, cube, w, h, 4};

  std::vector<double> ours16, peer16, ours8, peer8;
  std::vector<uint16_t> work16;
  std::vector<uint8_t> work8;
  for (int r = 0; r < reps; ++r) {
    // Each repetition starts from the untouched samples, and the copy is made before the clock
    // starts so that it is not counted.
    work16 = rgb16;
    auto t0 = Clock::now();
    orvelo::engine::apply_lut_rgb16(work16, table, n, 1.0f);
    ours16.push_back(ms_since(t0));
    // Each call launches ffmpeg twice, so the default 5 repetitions over both formats make 20
    // runs.
    peer16.push_back(peer.filter_ms("rgb48le", dir + "/in48.raw"));

    work8 = rgba8;
    t0 = Clock::now();
    orvelo::engine::apply_lut_to_pixels_cmd(table, n, work8, 4);
    ours8.push_back(ms_since(t0));
    peer8.push_back(peer.filter_ms("rgba", dir + "/in32.raw"));
  }
  std::filesystem::remove_all(dir);
  const double o16 = median(ours16), p16 = median(peer16), o8 = median(ours8), p8 = median(peer8);
  // A ratio below 1 means ours took less time than the peer's filter.
  std::printf("lut_rgb16_24mp_33pt %.1fms %.1fms %.2f\n", o16, p16, o16 / p16);
  std::printf("lut_rgba8_24mp_33pt %.1fms %.1fms %.2f\n", o8, p8, o8 / p8);
  return 0;
}
