/*
 * Turns the bytes of a JPEG, PNG, TIFF or WebP image into 8-bit or 16-bit pixels, and reads an
 * image's size without decoding it. The leading bytes pick the decoder, which reads the header,
 * checks the limits before it allocates the pixels, decodes, and applies the stored orientation
 * where the format's path reads one. The 16-bit entry point first tries a banded JPEG path that
 * can report rows as they are finished, then falls back to the 8-bit decoders and widens their
 * result. Failures travel as Expected values carrying a message.
 */
#include "export/decode.h"

#include <emmintrin.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <tiffio.h>
#include <webp/decode.h>

#include "core/large_memory.h"
#include "export/jpeg_segments.h"
#include "orvelo/file_read.h"
#include "orvelo/codec.h"

namespace orvelo {
namespace {

enum class Format { Unknown, Jpeg, Png, Tiff, WebP };

// Judges by the leading bytes alone; a file name plays no part. Each size test precedes its
// comparison, so short or empty input ends as Unknown.
Format sniff(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
  if (b.size() >= 4 && (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0))
    return Format::Tiff;
  // RIFF is a container that also holds other media such as WAV, so the form type at offset 8 must
  // match too.
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return Format::WebP;
  return Format::Unknown;
}

constexpr const char* kUnknownFormat = "The image format could not be determined";

// The decoder limits, checked from the header: each side, and the decoder's own buffer.
Expected<bool> check_limits(uint32_t w, uint32_t h, uint64_t bytes_per_pixel) {
  if (w == 0 || h == 0) return fail("image has a zero dimension");
  if (w > kDecodeMaxEdge || h > kDecodeMaxEdge)
    return fail("image of " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the limit of " +
                std::to_string(kDecodeMaxEdge) + " pixels per side");
  // The product is taken in 64 bits, after the side limit has bounded both factors. A 6000x4000
  // image at 4 bytes per pixel counts as 96,000,000 bytes.
  if (uint64_t(w) * h * bytes_per_pixel > kDecodeMaxAllocBytes)
    return fail("image of " + std::to_string(w) + "x" + std::to_string(h) + " needs more than " +
                std::to_string(kDecodeMaxAllocBytes) + " bytes");
  return true;
}

// ---- orientation ----------------------------------------------------------------------------

uint16_t tiff_orientation(std::span<const uint8_t> t) {
  // Reads a TIFF block, such as the Exif data of a JPEG or PNG. Whatever is missing or malformed
  // gives 1, the upright orientation, so bad metadata never fails a decode.
  if (t.size() < 8) return 1;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return 1;
  // These readers do no bounds checks; the code around them tests the range before each read. The
  // bytes 12 01 read as 0x0112 in little-endian order and as 0x1201 in big-endian order.
  auto u16 = [&](size_t o) -> uint32_t { return le ? t[o] | (t[o + 1] << 8) : (t[o] << 8) | t[o + 1]; };
  auto u32 = [&](size_t o) -> uint32_t { return le ? u16(o) | (u16(o + 2) << 16) : (u16(o) << 16) | u16(o + 2); };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  const size_t n = u16(ifd);
  for (size_t e = 0; e < n; ++e) {
    // A directory is a 2-byte count followed by 12-byte entries: with ifd at 8, entry 1 starts at
    // 8 + 2 + 12 = 22. A count that runs past the block ends the search instead of reading beyond
    // it.
    const size_t o = ifd + 2 + e * 12;
    if (o + 12 > t.size()) break;
    // Tag 0x0112 is the orientation and type 3 a 16-bit value. Such a value sits in the first two
    // bytes of the entry's value field in either byte order, hence u16 at offset 8.
    if (u16(o) == 0x0112 && u16(o + 2) == 3) {
      const uint32_t v = u16(o + 8);
      return v >= 1 && v <= 8 ? uint16_t(v) : 1;
    }
  }
  return 1;
}

}  // namespace

// Moves each pixel to its upright place in a second buffer of the same size, so both exist until
// the end. Values 1 and out of range leave the image untouched.
void apply_orientation(Image8& img, uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return;
  const uint32_t W = img.width, H = img.height, C = img.channels;
  // Orientations 5 to 8 exchange rows and columns, so width and height change places.
  const bool swap = orientation >= 5;
  const uint32_t W2 = swap ? H : W, H2 = swap ? W : H;
  std::vector<uint8_t> out(img.pixels.size());
  for (uint32_t y = 0; y < H; ++y) {
    const uint8_t* src = img.pixels.data() + size_t(y) * W * C;
    for (uint32_t x = 0; x < W; ++x) {
      uint32_t dx = x, dy = y;
      // Maps a stored position to its upright one. For orientation 6 and a 3x2 image, pixel (0,0)
      // goes to dx = 2 - 1 - 0 = 1, dy = 0, the top right corner of the 2x3 result: a quarter turn
      // clockwise.
      switch (orientation) {
        case 2: dx = W - 1 - x; break;
        case 3: dx = W - 1 - x, dy = H - 1 - y; break;
        case 4: dy = H - 1 - y; break;
        case 5: dx = y, dy = x; break;
        case 6: dx = H - 1 - y, dy = x; break;
        case 7: dx = H - 1 - y, dy = W - 1 - x; break;
        case 8: dx = y, dy = W - 1 - x; break;
      }
      std::memcpy(out.data() + (size_t(dy) * W2 + dx) * C, src + size_t(x) * C, C);
    }
  }
  img.pixels = std::move(out);
  img.width = W2;
  img.height = H2;
}

namespace {

// ---- JPEG -----------------------------------------------------------------------------------

Expected<Image8> decode_jpeg(std::span<const uint8_t> b, uint32_t channels) {
  uint32_t w = 0, h = 0;
  std::string error;
  if (!codec::jpeg_size(b, w, h, error)) return fail(error);
  auto lim = check_limits(w, h, 3);
  if (!lim) return fail(lim.error());
  Image8 img{w, h, channels, {}};
  img.pixels.resize(size_t(w) * size_t(h) * channels);
  if (!codec::decode_jpeg(b, channels, img.pixels.data(), error)) return fail(error);
  // Comes last because w, h and the decoder's row layout describe the image as stored; this step
  // may swap the sides.
  apply_orientation(img, jpeg_orientation(b));
  return img;
}

// ---- PNG ------------------------------------------------------------------------------------

// 16-bit samples are reduced with rounding, like every other input here.
Expected<Image8> decode_png(std::span<const uint8_t> b, uint32_t channels) {
  codec::PngHeader hd;
  std::string error;
  if (!codec::png_header(b, hd, error)) return fail(error);
  // Counts four channels whatever the caller asked for, at two bytes each for 16-bit files:
  // 1000x1000 at 16 bits counts as 8,000,000 bytes.
  auto lim = check_limits(hd.width, hd.height, uint64_t(hd.bit_depth == 16 ? 2 : 1) * 4);
  if (!lim) return fail(lim.error());
  Image8 img{hd.width, hd.height, channels, std::vector<uint8_t>(size_t(hd.width) * hd.height * channels)};
  std::vector<uint8_t> exif;
  // The decoder fills exif through this pointer, so the orientation can be looked up only after
  // decode_png has returned.
  const codec::PngDecodeOptions opt{channels, codec::Png16::Rounded, &exif};
  if (!codec::decode_png(b, img.pixels.data(), opt, error)) return fail(error);
  if (!exif.empty()) apply_orientation(img, tiff_orientation(exif));
  return img;
}

// ---- TIFF -----------------------------------------------------------------------------------

struct TiffMem {
  // A view, not a copy: the caller's bytes must outlive the TIFF handle.
  std::span<const uint8_t> data;
  toff_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  // A seek may leave pos beyond the end; this test keeps the subtraction below from wrapping
  // around.
  if (m->pos >= m->data.size()) return 0;
  const tsize_t k = tsize_t(std::min<uint64_t>(uint64_t(n), m->data.size() - m->pos));
  std::memcpy(buf, m->data.data() + m->pos, size_t(k));
  m->pos += toff_t(k);
  return k;
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  if (whence == SEEK_SET) m->pos = off;
  else if (whence == SEEK_CUR) m->pos += off;
  else m->pos = m->data.size() + off;
  return m->pos;
}
// Closes nothing, because the memory view or FILE behind the handle belongs to the caller. Both
// the in-memory and the file-backed open rely on this.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMem*>(h)->data.size(); }
// Returning 0 tells libtiff that mapping is unavailable, so it goes through the read callback.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// Keeps the first message, cut to 511 characters, and ignores later ones. The nonzero return stops
// libtiff from passing the message on to its global handler.
int tiff_ext_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* error = static_cast<std::string*>(user);
  if (error->empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *error = buf;
  }
  return 1;
}
int tiff_ext_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns an open in-memory TIFF. libtiff holds the addresses of mem and error, so an object must
// stay where it was built and not be copied or moved. The destructor closes the handle while both
// members are still alive.
struct TiffFile {
  TIFF* t = nullptr;
  std::string error;
  TiffMem mem;
  explicit TiffFile(std::span<const uint8_t> b) : mem{b, 0} {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_ext_error, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_ext_warning, nullptr);
    t = TIFFClientOpenExt("memory", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                          tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
  }
  ~TiffFile() {
    if (t) TIFFClose(t);
  }
  std::string why(const char* fallback) const { return error.empty() ? fallback : error; }
};

// The header and first directory of a TIFF file, read from the open file as libtiff asks.
tsize_t tiff_file_read(thandle_t h, tdata_t buf, tsize_t n) {
  return tsize_t(std::fread(buf, 1, size_t(n), static_cast<std::FILE*>(h)));
}
toff_t tiff_file_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<std::FILE*>(h);
  if (::fseeko(f, off_t(off), whence) != 0) return toff_t(-1);
  return toff_t(::ftello(f));
}
toff_t tiff_file_size(thandle_t h) {
  struct stat st;
  return ::fstat(::fileno(static_cast<std::FILE*>(h)), &st) == 0 ? toff_t(st.st_size) : 0;
}

Expected<ImageSize> probe_tiff_header(std::FILE* f) {
  std::string error;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_ext_error, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_ext_warning, nullptr);
  // The caller has already read the first bytes, and libtiff reads the header from the stream's
  // current position.
  std::rewind(f);
  TIFF* t = TIFFClientOpenExt("file", "rm", f, tiff_file_read, tiff_write, tiff_file_seek, tiff_close, tiff_file_size,
                              tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return fail(error.empty() ? "TIFF open failed" : error);
  ImageSize size;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &size.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &size.height);
  TIFFClose(t);
  return size;
}

Expected<Image8> decode_tiff(std::span<const uint8_t> b, uint32_t channels) {
  TiffFile f(b);
  if (!f.t) return fail(f.why("TIFF open failed"));
  uint32_t w = 0, h = 0;
  uint16_t bps = 8, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_RGB;
  // TIFFGetField leaves its target alone when a tag is absent: a missing width or height stays 0
  // and is refused by check_limits, and a missing photometric counts as RGB.
  TIFFGetField(f.t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(f.t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(f.t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(f.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(f.t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(f.t, TIFFTAG_PHOTOMETRIC, &photometric);
  auto lim = check_limits(w, h, 4);
  if (!lim) return fail(lim.error());
  Image8 img{w, h, channels, std::vector<uint8_t>(size_t(w) * h * channels)};

  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(f.t, TIFFTAG_ORIENTATION, &orientation);
  const bool gray = photometric == PHOTOMETRIC_MINISBLACK;
  // Layouts whose rows can be copied sample by sample. Palettes, tiles, separate planes, other bit
  // depths and other colour models take the libtiff RGBA route further down.
  const bool plain = (bps == 8 || bps == 16) && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(f.t) &&
                     ((photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4)) || (gray && (spp == 1 || spp == 2)));
  if (plain) {
    // Stored order, then turned upright; 16-bit samples reduced with rounding like every other input.
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(f.t)) + 8);
    const bool has_alpha = gray ? spp == 2 : spp == 4;
    const uint32_t ai = gray ? 1 : 3;
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(f.t, line.data(), y, 0) < 0) return fail(f.why("TIFF read failed"));
      uint8_t* out = img.pixels.data() + size_t(y) * w * channels;
      // libtiff has already put 16-bit samples into the machine's byte order, so the row can be
      // read directly.
      const uint16_t* s16 = reinterpret_cast<const uint16_t*>(line.data());
      auto sample = [&](uint32_t x, uint32_t c) -> uint8_t {
        const size_t i = size_t(x) * spp + c;
        // Dividing by 257 maps 0..65535 onto 0..255, and adding 128 rounds to nearest: 128 gives
        // 256 / 257 = 0, 129 gives 257 / 257 = 1, and 65535 gives 255.
        return bps == 8 ? line[i] : uint8_t((uint32_t(s16[i]) + 128u) / 257u);
      };
      for (uint32_t x = 0; x < w; ++x) {
        out[0] = sample(x, 0);
        // Gray input repeats its one sample in all three colours; its alpha, if present, is sample
        // 1 rather than 3.
        out[1] = sample(x, gray ? 0 : 1);
        out[2] = sample(x, gray ? 0 : 2);
        if (channels == 4) out[3] = has_alpha ? sample(x, ai) : 255;
        out += channels;
      }
    }
    // TIFFReadScanline delivers rows as stored, so the turn is made here.
    apply_orientation(img, orientation);
    return img;
  }
  // One packed 32-bit value per pixel, held next to the output buffer until the copy is done.
  std::vector<uint32_t> raster(size_t(w) * h);
  // The final 0 asks libtiff to carry on past errors and deliver what it can, unlike the row loop
  // above, which fails on the first bad row.
  if (!TIFFReadRGBAImageOriented(f.t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return fail(f.why("TIFF read failed"));
  uint8_t* out = img.pixels.data();
  for (uint32_t p : raster) {
    out[0] = uint8_t(TIFFGetR(p));
    out[1] = uint8_t(TIFFGetG(p));
    out[2] = uint8_t(TIFFGetB(p));
    if (channels == 4) out[3] = uint8_t(TIFFGetA(p));
    out += channels;
  }
  return img;
}

// ---- WebP -----------------------------------------------------------------------------------

Expected<Image8> decode_webp(std::span<const uint8_t> b, uint32_t channels) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return fail("WebP header is invalid");
  auto lim = check_limits(uint32_t(w), uint32_t(h), 4);
  if (!lim) return fail(lim.error());
  Image8 img{uint32_t(w), uint32_t(h), channels, std::vector<uint8_t>(size_t(w) * h * channels)};
  const size_t stride = size_t(w) * channels;
  // The decoder is given the buffer size and row stride, so it refuses to write past the end; it
  // returns null on failure.
  const uint8_t* ok = channels == 4 ? WebPDecodeRGBAInto(b.data(), b.size(), img.pixels.data(), img.pixels.size(), int(stride))
                                    : WebPDecodeRGBInto(b.data(), b.size(), img.pixels.data(), img.pixels.size(), int(stride));
  if (!ok) return fail("WebP decode failed");
  return img;
}

}  // namespace

// An Exif block shorter than eight bytes, an empty one included, yields 1.
uint16_t jpeg_orientation(std::span<const uint8_t> bytes) { return tiff_orientation(jpeg_exif_block(bytes)); }

// Finds the size from the headers without decoding pixels. The sides are as stored: a JPEG with
// orientation 6 is reported unturned, while decode_standard_image returns it with the sides
// swapped.
Expected<ImageSize> probe_image_file(const std::filesystem::path& path) {
  std::string err;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(open_regular_stream(path.c_str(), err), std::fclose);
  if (!f) return fail(err);
  uint8_t head[64] = {};
  const size_t n = std::fread(head, 1, sizeof head, f.get());
  std::span<const uint8_t> h(head, n);
  auto be16 = [](const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; };
  ImageSize size;
  switch (sniff(h)) {
    case Format::Jpeg: {
      // Walk the markers up to the frame header without reading the segments in between.
      long pos = 2;
      for (;;) {
        uint8_t m[9];
        if (std::fseek(f.get(), pos, SEEK_SET) != 0 || std::fread(m, 1, 4, f.get()) != 4 || m[0] != 0xFF)
          return fail("JPEG frame header not found");
        const uint8_t marker = m[1];
        // A marker may be preceded by extra 0xFF fill bytes, so the walk moves on one byte and
        // looks again.
        if (marker == 0xFF) {
          ++pos;
          continue;
        }
        const uint32_t len = be16(m + 2);
        // Frame headers use 0xC0 to 0xCF, except C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic coding conditioning), which share the range.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
          if (std::fread(m + 4, 1, 5, f.get()) != 5) return fail("JPEG frame header is truncated");
          // After the length come one byte of precision, then height at m[5], then width at m[7];
          // the file's order is the reverse of ImageSize's.
          size = {be16(m + 7), be16(m + 5)};
          break;
        }
        // End of image or start of scan before a frame header means there is none to find. The
        // length counts its own two bytes, so less than 2 is invalid.
        if (marker == 0xD9 || marker == 0xDA || len < 2) return fail("JPEG frame header not found");
        // The length leaves out the two marker bytes: a segment at 2 with length 1000 puts the
        // next marker at 1004.
        pos += 2 + long(len);
      }
      break;
    }
    case Format::Png:
      if (n < 24) return fail("PNG header is truncated");
      // Width occupies bytes 16 to 19 and height 20 to 23, both big-endian: 00 00 07 80 gives 0 <<
      // 16 | 0x0780 = 1920.
      size = {uint32_t(be16(head + 16)) << 16 | be16(head + 18), uint32_t(be16(head + 20)) << 16 | be16(head + 22)};
      break;
    case Format::WebP: {
      int w = 0, hh = 0;
      if (!WebPGetInfo(head, n, &w, &hh)) return fail("WebP header is invalid");
      size = {uint32_t(w), uint32_t(hh)};
      break;
    }
    case Format::Tiff: {
      auto probed = probe_tiff_header(f.get());
      if (!probed) return fail(probed.error());
      size = *probed;
      break;
    }
    case Format::Unknown: return fail(kUnknownFormat);
  }
  // Counts one byte per pixel, the lowest cost, so an image accepted here can still be refused by
  // a decoder that counts 3, 4 or 8.
  auto lim = check_limits(size.width, size.height, 1);
  if (!lim) return fail(lim.error());
  return size;
}

Expected<ImageSize> probe_jpeg_frame(std::span<const uint8_t> bytes) {
  if (sniff(bytes) != Format::Jpeg) return fail("not a JPEG header");
  ImageSize size;
  std::string error;
  if (!codec::jpeg_size(bytes, size.width, size.height, error)) return fail("JPEG header unreadable");
  return size;
}

// channels is 3 for RGB or 4 for RGBA. It must not be less than 3, since the TIFF loops write
// three samples for each pixel.
Expected<Image8> decode_standard_image(std::span<const uint8_t> bytes, uint32_t channels) {
  switch (sniff(bytes)) {
    case Format::Jpeg: return decode_jpeg(bytes, channels);
    case Format::Png: return decode_png(bytes, channels);
    case Format::Tiff: return decode_tiff(bytes, channels);
    case Format::WebP: return decode_webp(bytes, channels);
    case Format::Unknown: break;
  }
  return fail(kUnknownFormat);
}

// Eight-bit samples times 257: each byte next to itself.
void widen_to_16(const uint8_t* s, size_t n, uint16_t* d) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Interleaving a register with itself puts each byte in both halves of a 16-bit lane, which
    // equals times 257: 0xAB becomes 0xABAB. The low half yields the first eight samples, the high
    // half the next eight.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_unpacklo_epi8(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 8), _mm_unpackhi_epi8(v, v));
  }
  // Takes the remainder: of 20 samples, 16 go through the vector loop and 4 through this one.
  for (; i < n; ++i) d[i] = uint16_t(s[i] * 257u);
}

// An upright JPEG decoded a band of rows at a time into a small 8-bit buffer, each band widened
// into the 16-bit buffer while it is still in the cache; no 8-bit copy of the image is kept.
std::optional<Expected<Image16>> decode_jpeg_rgb16_in_bands(std::span<const uint8_t> b, DecodedRows* sink,
                                                            std::vector<uint16_t>& spare) {
  // An empty optional means the image is not handled here and the caller should take the general
  // path; a contained error is final. Turned images are passed on because their stored rows are
  // not the rows of the upright result.
  if (sniff(b) != Format::Jpeg || jpeg_orientation(b) != 1) return std::nullopt;
  uint32_t w = 0, h = 0;
  std::string error;
  // Header and limit failures are also passed on, so the general decoder meets them again and
  // supplies the message.
  if (!codec::jpeg_size(b, w, h, error)) return std::nullopt;
  if (!check_limits(w, h, 3)) return std::nullopt;
  // Opens a stream over the caller's bytes without copying them. The mode is read-only, so the
  // const_cast leads to no write.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(fmemopen(const_cast<uint8_t*>(b.data()), b.size(), "rb"),
                                                    std::fclose);
  if (!f) return std::nullopt;
  codec::JpegRowReader reader;
  if (!reader.open(f.get(), 3, error)) return Expected<Image16>(fail(error));
  const size_t stride = size_t(w) * 3, n = stride * h;
  Image16 out{w, h, {}};
  if (spare.capacity() >= n) {
    // Already faulted in; every sample is written below.
    out.samples = std::move(spare);
  } else {
    // Faulted in 2 MiB pages where the system gives them: a 24 MP buffer is 144 MB.
    std::vector<uint16_t>().swap(spare);
    // reserve allocates without touching the samples, so the huge page hint is given before resize
    // writes to them for the first time.
    out.samples.reserve(n);
    prefer_huge_pages(out.samples.data(), n * sizeof(uint16_t));
  }
  // Capacity is at least n on both branches, so this does not move the buffer.
  out.samples.resize(n);
  constexpr uint32_t kBand = 16;
  std::vector<uint8_t> band(stride * kBand);
  std::vector<uint8_t*> rows(kBand);
  // Stops the sink on each way out from here on, errors included. Declared after out, it is
  // destroyed first, so on an error the sink is stopped while the samples still exist.
  struct Stop {
    DecodedRows* sink;
    ~Stop() {
      if (sink) sink->stop();
    }
  } stop{sink};
  for (uint32_t y = 0; y < h; y += kBand) {
    // The last band may be short: with h = 100 it starts at row 96 and has 4 rows.
    const uint32_t count = std::min(kBand, h - y);
    for (uint32_t r = 0; r < count; ++r) rows[r] = band.data() + r * stride;
    if (!reader.read_rows(rows.data(), count, error)) return Expected<Image16>(fail(error));
    widen_to_16(band.data(), stride * count, out.samples.data() + stride * y);
    // Told only after the band is widened, with the number of finished rows counted from the top.
    if (sink) sink->rows(out.samples, w, h, y + count);
  }
  // A failure here comes after the sink has been told of all the rows, so rows already reported do
  // not prove that the decode succeeded.
  if (!reader.finish(error)) return Expected<Image16>(fail(error));
  return Expected<Image16>(std::move(out));
}

Expected<Image16> decode_standard_image_rgb16(std::span<const uint8_t> bytes, DecodedRows* rows,
                                              std::vector<uint16_t> spare) {
  // spare goes in by reference and is taken over only once the banded path has committed itself.
  // On the fallback path below, rows is not called at all.
  if (auto direct = decode_jpeg_rgb16_in_bands(bytes, rows, spare)) return std::move(*direct);
  // Frees the spare buffer before the 8-bit decode, so the two do not add up in memory.
  std::vector<uint16_t>().swap(spare);
  auto img = decode_standard_image(bytes, 3);
  if (!img) return fail(img.error());
  Image16 out{img->width, img->height, {}};
  out.samples.resize(img->pixels.size());
  const uint8_t* s = img->pixels.data();
  uint16_t* d = out.samples.data();
  // Stretches 0..255 over the full 16-bit range: 255 * 257 = 65535.
  for (size_t i = 0, n = img->pixels.size(); i < n; ++i) d[i] = uint16_t(s[i] * 257u);
  return out;
}

}  // namespace orvelo
