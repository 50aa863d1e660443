// Benchmark driver for ICC conversion: converts a W x H RGBA8 ramp in place from PROFILE to sRGB
// and prints the conversion's seconds; with OUT.tif it only writes the ramp as the peer's input.
//   bench_icc_bench PROFILE W H [OUT.tif]
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "orvelo/icc.h"

int main(int argc, char** argv) {
  if (argc < 4) return std::fputs("usage: bench_icc_bench PROFILE W H [OUT.tif]\n", stderr), 2;
  std::vector<uint8_t> profile;
  std::string err;
  if (!orvelo::read_whole_file(argv[1], profile, err)) return std::fprintf(stderr, "%s\n", err.c_str()), 1;
  const uint32_t w = uint32_t(std::atoi(argv[2])), h = uint32_t(std::atoi(argv[3]));
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x * 7 + y * 3) & 255);
      p[3] = 255;
    }
  if (argc == 5) {
    TIFF* t = TIFFOpen(argv[4], "w");
    if (!t) return 1;
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, &px[size_t(y) * w * 4], y, 0);
    TIFFClose(t);
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  orvelo::engine::apply_icc_transform(px, w, h, profile);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\n", s);
  return 0;
}
