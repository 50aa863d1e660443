#pragma once
// Image fixtures for engine tests: real encoders (libpng, libjpeg-turbo, ImageMagick) writing into
// a temporary folder that is removed afterwards.
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvelo-engine-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Pixels where every sample tells its position: R = x, G = y, B = x + y (mod 256).
inline std::vector<uint8_t> position_pattern(uint32_t w, uint32_t h, uint32_t ch) {
  std::vector<uint8_t> px(size_t(w) * h * ch);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * ch];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t(x + y);
      if (ch == 4) p[3] = uint8_t(255 - ((x * 7 + y * 3) & 0x7F));
    }
  return px;
}

inline void write_png(const std::string& path, uint32_t w, uint32_t h, uint32_t ch, const std::vector<uint8_t>& px) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = ch == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr))
    throw std::runtime_error("png write failed: " + std::string(img.message));
}

inline void write_jpeg(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), int(w), 0, int(h), TJPF_RGB, &out, &size, TJSAMP_444, quality, 0) != 0)
    throw std::runtime_error("jpeg write failed");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(out, 1, size, f);
  std::fclose(f);
  tjFree(out);
  tjDestroy(tj);
}

// libjpeg-turbo's own RGB decoding of a JPEG file, as the peer for the decoder.
inline std::vector<uint8_t> turbo_decode_rgb(const std::string& path, int& w, int& h) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> data;
  for (int c; (c = std::fgetc(f)) != EOF;) data.push_back(uint8_t(c));
  std::fclose(f);
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &sub, &cs);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  tjDecompress2(tj, data.data(), data.size(), rgb.data(), w, 0, h, TJPF_RGB, TJFLAG_ACCURATEDCT);
  tjDestroy(tj);
  return rgb;
}

inline uint32_t png_crc(const std::vector<uint8_t>& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG that ends after its IHDR chunk: header probes see the size, decoders find no pixels.
inline void write_png_header_only(const std::string& path, uint32_t w, uint32_t h) {
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
  };
  std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
  be32(chunk, w);
  be32(chunk, h);
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  be32(f, 13);
  f.insert(f.end(), chunk.begin(), chunk.end());
  be32(f, png_crc(chunk));
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(f.data(), 1, f.size(), out);
  std::fclose(out);
}

// ImageMagick's convert; the format follows the destination's extension (or a "fmt:" prefix).
inline void convert(const std::string& src, const std::string& dst, const std::string& options = "") {
  const std::string cmd = "convert '" + src + "' " + options + " '" + dst + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("convert failed: " + cmd);
}

}  // namespace fixtures
