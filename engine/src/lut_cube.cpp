// .cube text -> CubeLut -> table bytes, and the load entry that ties them together.
#include "lut_cube.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <stdexcept>

#include <sys/stat.h>

#include "orvelo/file_read.h"
#include "orvelo/lut.h"

namespace orvelo::engine {
namespace {

bool is_edge_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_edge_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_edge_blank(s.back())) s.remove_suffix(1);
  return s;
}

void split_tokens(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
}

// The token as a NUL-terminated string for the C number readers; short tokens stay on the stack.
class CToken {
 public:
  explicit CToken(std::string_view t) {
    if (t.size() < sizeof small_) {
      t.copy(small_, t.size());
      small_[t.size()] = '\0';
      p_ = small_;
    } else {
      big_.assign(t);
      p_ = big_.c_str();
    }
  }
  const char* c_str() const { return p_; }

 private:
  char small_[48];
  std::string big_;
  const char* p_;
};

// Number parsing must not follow the process locale (the desktop toolkit sets it from the environment).
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

// Decimal int32 from the leading part of the token, as std::stoi reads it.
int32_t to_i32(std::string_view token) {
  const CToken t(token);
  char* end = nullptr;
  errno = 0;
  const long v = strtol_l(t.c_str(), &end, 10, c_locale());
  if (end == t.c_str()) throw std::runtime_error("invalid stoi argument");
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) throw std::runtime_error("stoi argument out of range");
  return int32_t(v);
}

// float from the longest leading part that forms a number, as std::stof reads it.
float strtof_like_stof(std::string_view token) {
  const CToken t(token);
  char* end = nullptr;
  errno = 0;
  const float v = strtof_l(t.c_str(), &end, c_locale());
  if (end == t.c_str()) throw std::runtime_error("invalid stof argument");
  if (errno == ERANGE) throw std::runtime_error("stof argument out of range");
  return v;
}

bool only_zero_digits(std::string_view token) {
  for (char c : token) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

// Both readers round correctly, so where from_chars takes the whole token and the value is neither tiny nor out
// of range (where stof would refuse it) their values agree; every other token goes through strtof.
float to_f32(std::string_view token) {
  float v = 0.0f;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec == std::errc() && ptr == token.data() + token.size() &&
      (std::isnan(v) || std::fabs(v) > FLT_MIN || (v == 0.0f && only_zero_digits(token))))
    return v;
  return strtof_like_stof(token);
}

std::string join_tokens(const std::vector<std::string_view>& tokens, size_t from) {
  std::string out;
  for (size_t i = from; i < tokens.size(); ++i) {
    if (i > from) out += ' ';
    out += tokens[i];
  }
  return out;
}

// A line as it goes into a message: long ones cut (at a character boundary) to keep the log small.
std::string quoted_line(std::string_view line) {
  constexpr size_t kShown = 200;
  if (line.size() <= kShown) return std::string(line);
  size_t n = kShown;
  while (n > 0 && (uint8_t(line[n]) & 0xC0) == 0x80) --n;
  return std::string(line.substr(0, n)) + "... (" + std::to_string(line.size()) + " bytes)";
}

void parse_line(std::string_view line, CubeLut& lut, std::vector<std::string_view>& tok) {
  split_tokens(line, tok);
  // A line of only form feeds or vertical tabs is not trimmed away but has no token: a malformed data line.
  const std::string_view key = tok.empty() ? std::string_view() : tok[0];
  if (key == "TITLE") {
    std::string title = join_tokens(tok, 1);
    if (title.size() > 1 && title.front() == '"' && title.back() == '"') title = title.substr(1, title.size() - 2);
    lut.title = std::move(title);
  } else if (key == "LUT_3D_SIZE") {
    if (tok.size() < 2) throw std::runtime_error("LUT_3D_SIZE missing value");
    lut.size = to_i32(tok[1]);
  } else if (key == "LUT_1D_SIZE") {
    throw std::runtime_error("LUT_1D_SIZE is not supported: only 3D LUTs can be loaded");
  } else if (key == "DOMAIN_MIN" || key == "DOMAIN_MAX") {
    if (tok.size() < 4) throw std::runtime_error(std::string(key) + " needs 3 values");
    std::array<float, 3>& bound = key == "DOMAIN_MIN" ? lut.domain_min : lut.domain_max;
    for (int c = 0; c < 3; ++c) bound[c] = to_f32(tok[1 + c]);
  } else {
    if (tok.size() != 3) throw std::runtime_error("LUT data line must have exactly 3 floats: " + quoted_line(line));
    float v[3];
    try {
      for (int c = 0; c < 3; ++c) v[c] = to_f32(tok[c]);
    } catch (const std::runtime_error&) {
      throw std::runtime_error("Invalid float in LUT data: " + quoted_line(line));
    }
    lut.values.insert(lut.values.end(), v, v + 3);
  }
}

}  // namespace

CubeLut parse_cube_lut(std::string_view text) {
  if (text.empty()) throw std::runtime_error("Empty LUT text");
  CubeLut lut;
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    parse_line(line, lut, tokens);
  }
  if (lut.size == 0) throw std::runtime_error("LUT_3D_SIZE not declared");
  if (lut.size < 2 || lut.size > int32_t(kMaxLutSize))
    throw std::runtime_error("LUT_3D_SIZE out of range [2, 65]: " + std::to_string(lut.size));
  const size_t expected = size_t(lut.size) * lut.size * lut.size * 3;
  if (lut.values.size() != expected)
    throw std::runtime_error("LUT data size mismatch: expected " + std::to_string(expected) + " floats, got " +
                             std::to_string(lut.values.size()));
  return lut;
}

CubeLut read_cube_lut_file(std::string_view path) {
  const std::string p = shown_path(std::string(path));
  std::string err;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(open_regular_stream(std::string(path).c_str(), err), &std::fclose);
  if (!f) throw std::runtime_error("Cannot open LUT file: " + p);
  const std::string too_large = "LUT file exceeds the 32 MiB limit (" + std::to_string(kMaxCubeFileBytes) + " bytes): " + p;
  struct stat st;
  if (::fstat(::fileno(f.get()), &st) == 0 && uint64_t(st.st_size) > kMaxCubeFileBytes) throw std::runtime_error(too_large);
  std::string text;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    if (text.size() + n > kMaxCubeFileBytes) throw std::runtime_error(too_large);
    text.append(buf, n);
  }
  if (std::ferror(f.get())) throw std::runtime_error("Cannot open LUT file: " + p);
  return parse_cube_lut(text);
}

std::vector<uint8_t> lut_to_rgba8(const CubeLut& lut) {
  const size_t entries = lut.values.size() / 3;
  std::vector<uint8_t> out(entries * 4);
  for (size_t i = 0; i < entries; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = lut.values[i * 3 + c];
      // !(v > 0) also catches NaN, whose conversion to an integer would be undefined.
      out[i * 4 + c] = !(v > 0.0f) ? 0 : v >= 1.0f ? 255 : uint8_t(v * 255.0f + 0.5f);  // rounded to the nearest byte
    }
    out[i * 4 + 3] = 255;
  }
  return out;
}

Rgb sample_lut_trilinear(const CubeLut& lut, float r, float g, float b) {
  const int32_t n = lut.size;
  if (n == 0) return {r, g, b};
  const AxisPos pr = lut_axis_position(n, lut.domain_min[0], lut.domain_max[0], r);
  const AxisPos pg = lut_axis_position(n, lut.domain_min[1], lut.domain_max[1], g);
  const AxisPos pb = lut_axis_position(n, lut.domain_min[2], lut.domain_max[2], b);
  return trilinear_sum(lut.values.data(), n, pr, pg, pb);
}

std::vector<uint8_t> load_lut_from_path(std::string_view path, int32_t& out_size, LutFileInfo& out_info, std::string* out_reason) {
  out_size = 0;
  std::memset(&out_info, 0, sizeof out_info);
  try {
    const CubeLut lut = read_cube_lut_file(path);
    std::vector<uint8_t> table = lut_to_rgba8(lut);
    out_size = lut.size;
    out_info.size = lut.size;
    out_info.has_title = !lut.title.empty();
    const size_t n = std::min(lut.title.size(), sizeof out_info.title - 1);
    std::memcpy(out_info.title, lut.title.data(), n);
    return table;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[load_lut_from_path] error: %s\n", e.what());
    if (out_reason) *out_reason = e.what();
  } catch (...) {
    std::fprintf(stderr, "[load_lut_from_path] error: unknown exception\n");
    if (out_reason) *out_reason = "unknown exception";
  }
  out_size = 0;
  std::memset(&out_info, 0, sizeof out_info);
  return {};
}

}  // namespace orvelo::engine
