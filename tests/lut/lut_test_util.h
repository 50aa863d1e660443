#pragma once
// Temporary folders, .cube texts and a random source shared by the LUT tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

namespace lut_test {

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvelo-lut-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// The data lines of a table (three values per entry, red fastest), each value printed with `decimals`.
inline std::string cube_data(const std::vector<float>& values, int decimals = 6) {
  std::string out;
  char buf[64];
  for (size_t i = 0; i < values.size(); i += 3) {
    std::snprintf(buf, sizeof buf, "%.*f %.*f %.*f\n", decimals, values[i], decimals, values[i + 1], decimals, values[i + 2]);
    out += buf;
  }
  return out;
}

// Identity grid values for edge n.
inline std::vector<float> identity_values(int n) {
  std::vector<float> v;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) v.insert(v.end(), {float(r) / (n - 1), float(g) / (n - 1), float(b) / (n - 1)});
  return v;
}

// A random byte table of edge n (alpha 255).
inline std::vector<uint8_t> random_table(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> t(size_t(n) * n * n * 4);
  for (size_t i = 0; i < t.size(); ++i) t[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
  return t;
}

}  // namespace lut_test
