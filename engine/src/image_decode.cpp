#include "image_decode.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include <stb_image.h>

#include "orvelo/file_read.h"
#include "orvelo/codec.h"

#include "pyramid_internal.h"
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

// False, after the refusal line and with its reason, for a size past the decode budget.
bool within_budget(uint64_t width, uint64_t height, std::string* reason) {
  const uint64_t pixels = width * height;
  if (width <= kDecodeMaxEdge && height <= kDecodeMaxEdge && pixels <= kDecodeBudgetPixels) return true;
  std::fprintf(stderr, "[quill_image_io] Image exceeds decode budget: %llux%llu (%llu MP, max %llu MP)\n",
               static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
               static_cast<unsigned long long>(pixels / 1'000'000),
               static_cast<unsigned long long>(kDecodeBudgetPixels / 1'000'000));
  set_reason(reason, budget_reason(width, height));
  return false;
}

bool starts_as_jpeg(std::FILE* f) {
  unsigned char head[3] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  return codec::is_jpeg(std::span<const uint8_t>(head, n));
}

// JPEG and PNG files through the program's codec, with the budget checked on the header first.
// A file the codec cannot read goes to stb_image as before (NotMine), so the accepted set stays.
Outcome decode_with_codec(std::FILE* f, DecodedImage& out, bool jpeg_tried, std::string* reason) {
  unsigned char head[8] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  const std::span<const uint8_t> sig(head, n);
  const bool jpeg = codec::is_jpeg(sig) && !jpeg_tried, png = codec::is_png(sig);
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
  if (!within_budget(width, height, reason)) return Outcome::Refused;
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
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

// The file's pixels: JPEG and PNG through the codec (unless the JPEG path was already tried), the
// rest through stb_image. `f` may be null when the open failed.
DecodedImage decode_open_file(std::FILE* f, const std::string& path, bool jpeg_tried, std::string* reason) {
  if (f) {
    DecodedImage image;
    switch (decode_with_codec(f, image, jpeg_tried, reason)) {
      case Outcome::Decoded: return image;
      case Outcome::Refused: return {};
      case Outcome::NotMine: break;
    }
  }
  int width = 0, height = 0;
  if (!f || !header_size(f, width, height)) {
    std::fprintf(stderr, "[quill_image_io] Failed to read image header: %s\n", shown_path(path).c_str());
    set_reason(reason, "the file is not an image this decoder reads");
    return {};
  }
  if (!within_budget(uint64_t(width), uint64_t(height), reason)) return {};
  int w = 0, h = 0, comp = 0;
  DecoderBuffer data;
  if (stbi_is_16_bit_from_file(f)) {
    // The decoder's own channel conversion of 16-bit PNM files reads past its buffer, so 16-bit
    // files are decoded with their native channels and widened here.
    data.reset(stbi_load_from_file(f, &w, &h, &comp, 0));
    if (data && (comp < 1 || comp > 4)) data.reset();
    if (data) data = expand_to_rgba(std::move(data), w, h, comp);
  } else if (is_radiance(f)) {
    data = load_radiance(f, w, h, comp);
  } else {
    data.reset(stbi_load_from_file(f, &w, &h, &comp, 4));
  }
  if (!data || w <= 0 || h <= 0 || w != width || h != height) {
    std::fprintf(stderr, "[quill_image_io] Failed to load image: %s\n", shown_path(path).c_str());
    set_reason(reason, "the image data could not be decoded");
    return {};
  }
  return DecodedImage{std::move(data), uint32_t(w), uint32_t(h), 4};
}

// A JPEG decoded a strip of rows at a time straight into the build; NotMine for a file the codec
// does not read, or that fails part way, which then takes the whole-file path as before.
Outcome stream_jpeg_pyramid(std::FILE* f, uint32_t tile_size, uint64_t& handle, std::string* reason) {
  if (!starts_as_jpeg(f)) return Outcome::NotMine;
  codec::JpegRowReader reader;
  std::string error;
  if (!reader.open(f, 4, error)) return Outcome::NotMine;
  const uint32_t width = reader.width(), height = reader.height();
  if (!within_budget(width, height, reason)) return Outcome::Refused;
  uint32_t rows_read = 0;
  auto pyramid = build_streamed(width, height, 4, tile_size, [&](uint8_t* const* rows, uint32_t count) {
    if (!reader.read_rows(rows, count, error)) return false;
    rows_read += count;
    return rows_read < height || reader.finish(error);
  });
  if (!pyramid) return Outcome::NotMine;
  handle = register_pyramid(std::move(pyramid));
  return Outcome::Decoded;
}

}  // namespace

DecodedImage quill_image_io(std::string_view path_text, std::string* reason) {
  const std::string path(path_text);
  // One open serves probe and decode, so the file that passed the budget is the file decoded.
  std::string err;
  File f(open_regular_stream(path.c_str(), err));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 18);
  return decode_open_file(f.get(), path, false, reason);
}

uint64_t build_pyramid_from_file(std::string_view path_text, uint32_t tile_size, std::string* reason) {
  const std::string path(path_text);
  std::string err;
  File f(open_regular_stream(path.c_str(), err));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 18);
  bool jpeg_tried = false;
  if (f) {
    uint64_t handle = 0;
    switch (stream_jpeg_pyramid(f.get(), tile_size, handle, reason)) {
      case Outcome::Decoded: return handle;
      case Outcome::Refused: return 0;
      case Outcome::NotMine: break;
    }
    jpeg_tried = starts_as_jpeg(f.get());
  }
  DecodedImage img = decode_open_file(f.get(), path, jpeg_tried, reason);
  if (!img.pixels) return 0;
  const size_t len = size_t(img.width) * img.height * img.channels;
  return build_pyramid(LargeBuffer::adopt_decoder_block(img.pixels.release(), len), img.width, img.height, img.channels,
                       tile_size);
}

}  // namespace orvelo::engine
