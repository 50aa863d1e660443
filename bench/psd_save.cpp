// Saves five 4000 x 3000 RGBA layers with our PSD writer (codec alone: encode and write the
// file); prints the milliseconds. scripts/bench runs it beside ag-psd's writer.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "commands/psd_codec.h"

using namespace orvelo;

int main(int argc, char** argv) {
  const char* out = argc > 1 ? argv[1] : "/tmp/orvelo-bench.psd";
  constexpr uint32_t W = 4000, H = 3000, kLayers = 5;
  psd::WriteDocument doc;
  doc.width = W, doc.height = H;
  for (uint32_t l = 0; l < kLayers; ++l) {
    psd::WriteLayer layer;
    layer.name = "Layer " + std::to_string(l + 1);
    layer.right = int32_t(W), layer.bottom = int32_t(H);
    layer.opacity = l == 0 ? 1.0 : 0.6;
    layer.blend = l % 3 == 1 ? psd::Blend::Multiply : l % 3 == 2 ? psd::Blend::Screen : psd::Blend::Normal;
    psd::RgbaImage img{W, H, std::vector<uint8_t>(size_t(W) * H * 4)};
    // The same photo-like content as the peer script: gradients plus a little noise.
    uint32_t seed = 12345 + l;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t n = (seed >> 24) & 7;
        uint8_t* p = &img.rgba[(size_t(y) * W + x) * 4];
        p[0] = uint8_t((x * 255 / W + n) & 255);
        p[1] = uint8_t((y * 255 / H + n) & 255);
        p[2] = uint8_t(((x + y + l * 40) / 16 + n) & 255);
        p[3] = l == 0 ? 255 : uint8_t(x < W / 2 ? 255 : 128);
      }
    layer.image = std::move(img);
    doc.layers.push_back(std::move(layer));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto enc = psd::write_psd(std::move(doc));
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().c_str());
    return 1;
  }
  std::ofstream f(out, std::ios::binary);
  for (const auto& part : enc->parts) f.write(reinterpret_cast<const char*>(part.data()), std::streamsize(part.size()));
  f.close();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.0f\n", ms);
  return 0;
}
