#include "image_decode.h"

#include <sys/stat.h>

#include <algorithm>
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

uint64_t file_size(std::FILE* f) {
  struct stat st;
  return ::fstat(::fileno(f), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

enum class Format { Jpeg, Png, Other };

Format sniff(std::FILE* f) {
  unsigned char head[8] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  const std::span<const uint8_t> sig(head, n);
  return codec::is_jpeg(sig) ? Format::Jpeg : codec::is_png(sig) ? Format::Png : Format::Other;
}

// The largest file of each format an image within the decode budget needs, with room to spare:
// libjpeg-turbo's worst case for a 150 MP JPEG without subsampling is about 900 MB, and 150 MP of
// uncompressed 16-bit RGBA (PNG, PSD) 1.2 GB. Larger files are refused before anything is read.
struct FileCap {
  const char* format;
  uint64_t bytes;
};

FileCap file_cap(Format format) {
  if (format == Format::Jpeg) return {"JPEG", uint64_t(1) << 30};
  return {format == Format::Png ? "PNG" : "image", uint64_t(1536) << 20};
}

std::string cap_text(uint64_t bytes) {
  return bytes % (uint64_t(1) << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : std::to_string(bytes >> 20) + " MiB";
}

// False, after the refusal line and with its reason, for a file above its format's cap.
bool within_file_cap(std::FILE* f, const std::string& path, std::string* reason) {
  const FileCap cap = file_cap(sniff(f));
  const uint64_t size = file_size(f);
  if (size <= cap.bytes) return true;
  std::fprintf(stderr, "[quill_image_io] File exceeds decode budget: %s (%llu bytes, max %s for a %s file)\n",
               shown_path(path).c_str(), static_cast<unsigned long long>(size), cap_text(cap.bytes).c_str(), cap.format);
  set_reason(reason, "the file's " + std::to_string(size) + " bytes exceed the " + cap_text(cap.bytes) + " limit for " +
                         cap.format + " files");
  return false;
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

bool starts_as_jpeg(std::FILE* f) { return sniff(f) == Format::Jpeg; }

// How much a build may take: a path whose peak for this header would pass the limit is refused
// before it allocates. No tile size: no limit (a plain decode).
struct Allowance {
  uint32_t tile_size = 0;
  uint64_t limit = UINT64_MAX;

  uint64_t need(uint64_t width, uint64_t height, uint64_t extra) const {
    return pyramid_tile_bytes(uint32_t(width), uint32_t(height), tile_size) + extra;
  }
  bool allows(uint64_t width, uint64_t height, uint64_t extra) const {
    return tile_size == 0 || limit == UINT64_MAX || need(width, height, extra) <= limit;
  }
};

// Bytes per pixel stb_image holds besides the RGBA8 image it hands over: its decode in the file's
// own channels (16-bit samples, then their 8-bit copy), or its float samples for Radiance files.
uint64_t stb_extra_per_pixel(std::FILE* f) {
  if (is_radiance(f)) return 16;
  if (stbi_is_16_bit_from_file(f)) return 12;
  return 8;
}

// What the stb_image path takes for a header of this size, besides the tiles.
uint64_t stb_extra(std::FILE* f, uint64_t width, uint64_t height, uint32_t tile_size) {
  return stb_extra_per_pixel(f) * width * height + in_place_build_extra(uint32_t(width), uint32_t(height), tile_size);
}

// The size a PNG's IHDR chunk gives, read without libpng; false when the chunk is not there.
bool png_ihdr_size(std::FILE* f, uint32_t& width, uint32_t& height) {
  unsigned char head[24] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  if (n < sizeof head || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  auto be32 = [&](size_t at) { return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 | head[at + 3]; };
  width = be32(16);
  height = be32(20);
  return width > 0 && height > 0;
}

// JPEG and PNG files through the program's codec, read from the file as they decode, with the
// budget checked on the header first. A file the codec cannot read goes to stb_image as before
// (NotMine), so the accepted set stays.
Outcome decode_with_codec(std::FILE* f, DecodedImage& out, bool jpeg_tried, const Allowance& allowance,
                          std::string* reason) {
  const Format format = sniff(f);
  const uint32_t ts = allowance.tile_size;
  std::string error;
  if (format == Format::Jpeg && !jpeg_tried) {
    codec::JpegRowReader reader;
    if (!reader.open(f, 4, error)) {
      std::rewind(f);
      return Outcome::NotMine;
    }
    const uint32_t width = reader.width(), height = reader.height();
    if (!within_budget(width, height, reason)) return Outcome::Refused;
    if (!allowance.allows(width, height, reader.working_bytes() + in_place_build_extra(width, height, ts))) {
      std::rewind(f);
      return Outcome::NotMine;
    }
    DecoderBuffer data(static_cast<uint8_t*>(decoder_malloc(size_t(width) * height * 4)));
    if (!data) throw std::bad_alloc();
    std::vector<uint8_t*> rows(height);
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.get() + y * size_t(width) * 4;
    if (!reader.read_rows(rows.data(), height, error) || !reader.finish(error)) {
      std::rewind(f);
      return Outcome::NotMine;
    }
    out = DecodedImage{std::move(data), width, height, 4};
    return Outcome::Decoded;
  }
  if (format != Format::Png) return Outcome::NotMine;
  bool refused = false;
  DecoderBuffer data;
  uint32_t width = 0, height = 0;
  const bool ok = codec::decode_png_file(f, codec::PngDecodeOptions{}, [&](const codec::PngHeader& hd) -> uint8_t* {
    width = hd.width;
    height = hd.height;
    if (!within_budget(width, height, reason)) {
      refused = true;
      return nullptr;
    }
    if (!allowance.allows(width, height, in_place_build_extra(width, height, ts))) return nullptr;
    data.reset(static_cast<uint8_t*>(decoder_malloc(size_t(width) * height * 4)));
    if (!data) throw std::bad_alloc();
    return data.get();
  }, error);
  if (refused) return Outcome::Refused;
  std::rewind(f);
  if (!ok) return Outcome::NotMine;
  out = DecodedImage{std::move(data), width, height, 4};
  return Outcome::Decoded;
}

void header_failure(const std::string& path, std::string* reason) {
  std::fprintf(stderr, "[quill_image_io] Failed to read image header: %s\n", shown_path(path).c_str());
  set_reason(reason, "the file is not an image this decoder reads");
}

void load_failure(const std::string& path, std::string* reason) {
  std::fprintf(stderr, "[quill_image_io] Failed to load image: %s\n", shown_path(path).c_str());
  set_reason(reason, "the image data could not be decoded");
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
DecodedImage decode_open_file(std::FILE* f, const std::string& path, bool jpeg_tried, const Allowance& allowance,
                              std::string* reason) {
  if (f && !within_file_cap(f, path, reason)) return {};
  if (f) {
    DecodedImage image;
    switch (decode_with_codec(f, image, jpeg_tried, allowance, reason)) {
      case Outcome::Decoded: return image;
      case Outcome::Refused: return {};
      case Outcome::NotMine: break;
    }
  }
  int width = 0, height = 0;
  if (!f || !header_size(f, width, height)) {
    header_failure(path, reason);
    return {};
  }
  if (!within_budget(uint64_t(width), uint64_t(height), reason)) return {};
  if (!allowance.allows(uint64_t(width), uint64_t(height), stb_extra(f, uint64_t(width), uint64_t(height), allowance.tile_size))) {
    load_failure(path, reason);
    return {};
  }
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
    load_failure(path, reason);
    return {};
  }
  return DecodedImage{std::move(data), uint32_t(w), uint32_t(h), 4};
}

// A JPEG decoded a strip of rows at a time straight into the build; NotMine for a file the codec
// does not read, or that fails part way, which then takes the whole-file path as before.
Outcome stream_jpeg_pyramid(std::FILE* f, const Allowance& allowance, uint64_t& handle, std::string* reason) {
  if (!starts_as_jpeg(f)) return Outcome::NotMine;
  codec::JpegRowReader reader;
  std::string error;
  if (!reader.open(f, 4, error)) return Outcome::NotMine;
  const uint32_t width = reader.width(), height = reader.height();
  if (!within_budget(width, height, reason)) return Outcome::Refused;
  if (!allowance.allows(width, height, streamed_build_extra(width, height, 4) + reader.working_bytes())) return Outcome::NotMine;
  uint32_t rows_read = 0;
  auto pyramid = build_streamed(width, height, 4, allowance.tile_size, [&](uint8_t* const* rows, uint32_t count) {
    if (!reader.read_rows(rows, count, error)) return false;
    rows_read += count;
    return rows_read < height || reader.finish(error);
  });
  if (!pyramid) return Outcome::NotMine;
  handle = register_pyramid(std::move(pyramid));
  return Outcome::Decoded;
}

File open_image(const std::string& path) {
  std::string err;
  File f(open_regular_stream(path.c_str(), err));
  if (f) std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 18);
  return f;
}

}  // namespace

DecodedImage quill_image_io(std::string_view path_text, std::string* reason) {
  const std::string path(path_text);
  // One open serves probe and decode, so the file that passed the budget is the file decoded.
  File f = open_image(path);
  return decode_open_file(f.get(), path, false, Allowance{}, reason);
}

bool pyramid_file_memory(std::string_view path_text, uint32_t tile_size, PyramidMemory& memory, std::string* reason) {
  memory = {};
  const std::string path(path_text);
  File f = open_image(path);
  if (!f) {
    header_failure(path, reason);
    return false;
  }
  if (!within_file_cap(f.get(), path, reason)) return false;
  // The first path the build takes: a JPEG streamed, a PNG decoded by libpng into what becomes
  // the tiles of level 0, the rest through stb_image.
  uint64_t width = 0, height = 0, extra = 0;
  const Format format = sniff(f.get());
  if (format == Format::Jpeg) {
    codec::JpegRowReader reader;
    std::string error;
    if (reader.open(f.get(), 4, error)) {
      width = reader.width();
      height = reader.height();
      extra = streamed_build_extra(uint32_t(width), uint32_t(height), 4) + reader.working_bytes();
    }
    std::rewind(f.get());
  } else if (format == Format::Png) {
    uint32_t w = 0, h = 0;
    if (png_ihdr_size(f.get(), w, h)) {
      width = w;
      height = h;
      extra = in_place_build_extra(w, h, tile_size);
    }
  }
  if (width == 0) {
    int w = 0, h = 0;
    if (!header_size(f.get(), w, h)) {
      header_failure(path, reason);
      return false;
    }
    width = uint64_t(w);
    height = uint64_t(h);
    if (within_budget(width, height, nullptr)) extra = stb_extra(f.get(), width, height, tile_size);
  }
  if (!within_budget(width, height, reason)) return false;
  memory.held_bytes = pyramid_tile_bytes(uint32_t(width), uint32_t(height), tile_size);
  memory.peak_bytes = memory.held_bytes + extra;
  return true;
}

uint64_t build_pyramid_from_file(std::string_view path_text, uint32_t tile_size, std::string* reason,
                                 uint64_t memory_limit) {
  const std::string path(path_text);
  File f = open_image(path);
  const Allowance allowance{tile_size, memory_limit};
  bool jpeg_tried = false;
  if (f) {
    if (!within_file_cap(f.get(), path, reason)) return 0;
    uint64_t handle = 0;
    switch (stream_jpeg_pyramid(f.get(), allowance, handle, reason)) {
      case Outcome::Decoded: return handle;
      case Outcome::Refused: return 0;
      case Outcome::NotMine: break;
    }
    jpeg_tried = starts_as_jpeg(f.get());
  }
  DecodedImage img = decode_open_file(f.get(), path, jpeg_tried, allowance, reason);
  if (!img.pixels) return 0;
  const size_t len = size_t(img.width) * img.height * img.channels;
  return build_pyramid(LargeBuffer::adopt_decoder_block(img.pixels.release(), len), img.width, img.height, img.channels,
                       tile_size);
}

}  // namespace orvelo::engine
