#include "image_decode.h"

#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include <stb_image.h>

#include "orvelo/file_read.h"
#include "orvelo/codec.h"

#include "pyramid_memory.h"

namespace orvelo::engine {
namespace {

struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

bool header_size(std::FILE* f, int& width, int& height) {
  int comp = 0;
  width = height = 0;
  return stbi_info_from_file(f, &width, &height, &comp) == 1 && width > 0 && height > 0;
}

// Expands 1 to 3 channel pixels (grey, grey + alpha, RGB) to RGBA the way the decoder does.
DecoderBuffer expand_to_rgba(DecoderBuffer native, int w, int h, int n) {
  if (n == 4) return native;
  const size_t count = size_t(w) * size_t(h);
  DecoderBuffer out(static_cast<uint8_t*>(decoder_malloc(count * 4)));
  if (!out) return nullptr;
  const uint8_t* s = native.get();
  uint8_t* d = out.get();
  for (size_t i = 0; i < count; ++i, s += n, d += 4) {
    const bool grey = n < 3;
    d[0] = s[0];
    d[1] = grey ? s[0] : s[1];
    d[2] = grey ? s[0] : s[2];
    d[3] = n == 2 ? s[1] : 255;
  }
  return out;
}

// Radiance files, as the decoder recognises them.
bool is_radiance(std::FILE* f) {
  char head[11] = {};
  const long pos = std::ftell(f);
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fseek(f, pos, SEEK_SET);
  return (n >= 11 && std::memcmp(head, "#?RADIANCE\n", 11) == 0) || (n >= 7 && std::memcmp(head, "#?RGBE\n", 7) == 0);
}

// The decoder's run-length reader for Radiance scanlines makes no progress on a zero count, and
// past the end of the file it reads zeros forever, so a truncated file would never finish. Read
// through callbacks that continue with line feeds instead: each one ends a header line the way the
// end of the file does, and as a run length it always advances.
DecoderBuffer load_radiance(std::FILE* f, int& w, int& h, int& comp) {
  struct Reader {
    std::FILE* f;
    bool ended = false;
  } reader{f};
  stbi_io_callbacks io{};
  io.read = [](void* user, char* data, int size) -> int {
    auto* r = static_cast<Reader*>(user);
    const size_t got = r->ended ? 0 : std::fread(data, 1, size_t(size), r->f);
    if (got < size_t(size)) {
      r->ended = true;
      std::memset(data + got, '\n', size_t(size) - got);
    }
    return size;
  };
  io.skip = [](void* user, int n) {
    auto* r = static_cast<Reader*>(user);
    if (!r->ended) std::fseek(r->f, n, SEEK_CUR);
  };
  io.eof = [](void* user) -> int { return static_cast<Reader*>(user)->ended ? 1 : 0; };
  return DecoderBuffer(stbi_load_from_callbacks(&io, &reader, &w, &h, &comp, 4));
}

// The whole rest of the file from the current position; false when it cannot be read.
bool read_rest(std::FILE* f, std::vector<uint8_t>& out) {
  const long pos = std::ftell(f);
  if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(f);
  if (end < pos || std::fseek(f, pos, SEEK_SET) != 0) return false;
  out.resize(size_t(end - pos));
  return std::fread(out.data(), 1, out.size(), f) == out.size();
}

enum class Outcome { Decoded, Refused, NotMine };

// JPEG and PNG files through the program's codec, with the budget checked on the header first.
// A file the codec cannot read goes to stb_image as before (NotMine), so the accepted set stays.
// Why an image is over the decode budget, for the caller's error sentence.
std::string budget_reason(uint64_t width, uint64_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width > kDecodeMaxEdge || height > kDecodeMaxEdge)
    return size + " exceeds the edge limit of " + std::to_string(kDecodeMaxEdge) + " pixels";
  return size + " (" + std::to_string(width * height / 1'000'000) + " MP) exceeds the limit of " +
         std::to_string(kDecodeBudgetPixels / 1'000'000) + " MP";
}

void set_reason(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
}

Outcome decode_with_codec(std::FILE* f, DecodedImage& out, std::string* reason) {
  unsigned char head[8] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  const std::span<const uint8_t> sig(head, n);
  const bool jpeg = codec::is_jpeg(sig), png = codec::is_png(sig);
  if (!jpeg && !png) return Outcome::NotMine;
  std::vector<uint8_t> bytes;
  if (!read_rest(f, bytes)) {
    std::rewind(f);
    return Outcome::NotMine;
  }
  std::rewind(f);
  uint32_t width = 0, height = 0;
  std::string error;
  if (!(jpeg ? codec::jpeg_size(bytes, width, height, error) : codec::png_size(bytes, width, height, error)))
    return Outcome::NotMine;
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  if (width > kDecodeMaxEdge || height > kDecodeMaxEdge || pixels > kDecodeBudgetPixels) {
    std::fprintf(stderr, "[quill_image_io] Image exceeds decode budget: %ux%u (%llu MP, max %llu MP)\n", width, height,
                 static_cast<unsigned long long>(pixels / 1'000'000),
                 static_cast<unsigned long long>(kDecodeBudgetPixels / 1'000'000));
    set_reason(reason, budget_reason(width, height));
    return Outcome::Refused;
  }
  DecoderBuffer data(static_cast<uint8_t*>(decoder_malloc(size_t(pixels) * 4)));
  if (!data) throw std::bad_alloc();
  const bool ok = jpeg ? codec::decode_jpeg(bytes, 4, data.get(), error) : codec::decode_png_rgba8(bytes, data.get(), error);
  if (!ok) return Outcome::NotMine;
  out = DecodedImage{std::move(data), width, height, 4};
  return Outcome::Decoded;
}

}  // namespace

void DecoderBufferFree::operator()(uint8_t* p) const noexcept { stbi_image_free(p); }

bool probe_image_file(const std::string& path, int& width, int& height) {
  std::string err;
  File f(open_regular_stream(path.c_str(), err));
  return f && header_size(f.get(), width, height);
}

namespace {
// Callers may hand over an already opened file as /proc/self/fd/N; log lines name the file itself.
std::string logged_name(const std::string& path) {
  if (path.rfind("/proc/self/fd/", 0) != 0) return path;
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : path;
}
}  // namespace

DecodedImage quill_image_io(std::string_view path_text, std::string* reason) {
  const std::string path(path_text);
  // One open serves probe and decode, so the file that passed the budget is the file decoded.
  std::string err;
  File f(open_regular_stream(path.c_str(), err));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 18);
  if (f) {
    DecodedImage image;
    switch (decode_with_codec(f.get(), image, reason)) {
      case Outcome::Decoded: return image;
      case Outcome::Refused: return {};
      case Outcome::NotMine: break;
    }
  }
  int width = 0, height = 0;
  if (!f || !header_size(f.get(), width, height)) {
    std::fprintf(stderr, "[quill_image_io] Failed to read image header: %s\n", logged_name(path).c_str());
    set_reason(reason, "the file is not an image this decoder reads");
    return {};
  }
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  if (uint64_t(width) > kDecodeMaxEdge || uint64_t(height) > kDecodeMaxEdge || pixels > kDecodeBudgetPixels) {
    std::fprintf(stderr, "[quill_image_io] Image exceeds decode budget: %dx%d (%llu MP, max %llu MP)\n", width, height,
                 static_cast<unsigned long long>(pixels / 1'000'000),
                 static_cast<unsigned long long>(kDecodeBudgetPixels / 1'000'000));
    set_reason(reason, budget_reason(uint64_t(width), uint64_t(height)));
    return {};
  }
  int w = 0, h = 0, comp = 0;
  DecoderBuffer data;
  if (stbi_is_16_bit_from_file(f.get())) {
    // The decoder's own channel conversion of 16-bit PNM files reads past its buffer, so 16-bit
    // files are decoded with their native channels and widened here.
    data.reset(stbi_load_from_file(f.get(), &w, &h, &comp, 0));
    if (data && (comp < 1 || comp > 4)) data.reset();
    if (data) data = expand_to_rgba(std::move(data), w, h, comp);
  } else if (is_radiance(f.get())) {
    data = load_radiance(f.get(), w, h, comp);
  } else {
    data.reset(stbi_load_from_file(f.get(), &w, &h, &comp, 4));
  }
  if (!data || w <= 0 || h <= 0 || w != width || h != height) {
    std::fprintf(stderr, "[quill_image_io] Failed to load image: %s\n", logged_name(path).c_str());
    set_reason(reason, "the image data could not be decoded");
    return {};
  }
  return DecodedImage{std::move(data), uint32_t(w), uint32_t(h), 4};
}

}  // namespace orvelo::engine
