/*
 * Turns 16-bit RGB samples into the finished bytes of an output file, wholly in memory. The entry
 * point checks the buffer against the dimensions, then either reduces it to 8-bit RGBA for libpng
 * or libtiff, or hands it to the engine's JPEG encoder and splices metadata segments into the
 * result. Both libraries write through callbacks into a vector, and the struct behind those
 * callbacks also holds the error text that ends up in the returned failure.
 */
#include "export/encode.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <png.h>
#include <tiffio.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "export/exif_policy.h"
#include "export/engine_entries.h"
#include "orvelo/pixels.h"

namespace orvelo {
namespace {

// ---- PNG ------------------------------------------------------------------------------------

struct PngSink {
  std::vector<uint8_t>* out;
  // Set by png_write_error before it jumps, and read by encode_png_rgba8 after png_write_rows
  // returned false.
  std::string error;
};

void png_write_mem(png_structp png, png_bytep data, png_size_t n) {
  auto* s = static_cast<PngSink*>(png_get_io_ptr(png));
  s->out->insert(s->out->end(), data, data + n);
}
void png_flush_mem(png_structp) {}
// libpng requires that an error handler does not return. The message is saved in the sink first,
// then the jump lands at the setjmp in png_write_rows, which reports false.
void png_write_error(png_structp png, png_const_charp msg) {
  static_cast<PngSink*>(png_get_error_ptr(png))->error = msg;
  png_longjmp(png, 1);
}
void png_write_warning(png_structp, png_const_charp) {}

// Owned by the caller of png_write_rows, so the libpng structs are released on success, on failure
// after a jump, and when only the first of the two could be created.
struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// No object with a destructor lives in this function: libpng may jump out of it.
bool png_write_rows(PngWriteState& st, PngSink* sink, uint32_t w, uint32_t h, png_bytep* rows) {
  // The first pass gets 0 and goes on; a jump from png_write_error comes back here with 1. It must
  // stay ahead of the libpng calls below, which may all raise errors.
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_write_fn(st.png, sink, png_write_mem, png_flush_mem);
  png_set_IHDR(st.png, st.info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(st.png, st.info);
  png_write_image(st.png, rows);
  png_write_end(st.png, nullptr);
  return true;
}

// ---- TIFF in memory -------------------------------------------------------------------------

struct TiffBuffer {
  std::vector<uint8_t> data;
  // May lie past the end of `data` after a seek. The next write then grows the vector and the gap
  // is zero-filled: with 8 bytes stored and pos 20, writing 4 bytes gives size 24 with bytes 8 to
  // 19 zero.
  toff_t pos = 0;
  std::string error;
};

// Gives a short count near the end and 0 at or past it: with 10 bytes stored and pos 8, a request
// for 4 returns 2.
tsize_t tb_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* b = static_cast<TiffBuffer*>(h);
  if (b->pos >= b->data.size()) return 0;
  const size_t k = std::min<size_t>(size_t(n), b->data.size() - b->pos);
  std::memcpy(buf, b->data.data() + b->pos, k);
  b->pos += k;
  return tsize_t(k);
}
tsize_t tb_write(thandle_t h, tdata_t buf, tsize_t n) {
  auto* b = static_cast<TiffBuffer*>(h);
  // Grows only when the write passes the end; otherwise bytes are overwritten in place, which
  // libtiff relies on when it goes back to fill in offsets.
  if (b->pos + size_t(n) > b->data.size()) b->data.resize(b->pos + size_t(n));
  std::memcpy(b->data.data() + b->pos, buf, size_t(n));
  b->pos += toff_t(n);
  return n;
}
// toff_t is unsigned, so a negative distance arrives wrapped and the addition wraps it back: size
// 100 with an offset of -4 from the end gives 96.
toff_t tb_seek(thandle_t h, toff_t off, int whence) {
  auto* b = static_cast<TiffBuffer*>(h);
  if (whence == SEEK_SET) b->pos = off;
  else if (whence == SEEK_CUR) b->pos += off;
  else b->pos = b->data.size() + off;
  return b->pos;
}
// Nothing to release: the buffer belongs to encode_tiff_rgba8, which still takes the data after
// TIFFClose.
int tb_close(thandle_t) { return 0; }
toff_t tb_size(thandle_t h) { return static_cast<TiffBuffer*>(h)->data.size(); }
// 0 tells libtiff that the file cannot be mapped, so it uses the read and seek callbacks.
int tb_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tb_unmap(thandle_t, tdata_t, toff_t) {}
// Keeps the first message only, cut to 511 characters. Returning 1 marks it as handled, so libtiff
// does not pass it on to its global handler.
int tb_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* b = static_cast<TiffBuffer*>(user);
  if (b->error.empty()) {
    char msg[512];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    b->error = msg;
  }
  return 1;
}
int tb_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// ---- comment --------------------------------------------------------------------------------

// Unicode white space trimmed from both ends.
std::string trim_unicode(const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(s.size());
  int32_t begin = 0, end = n;
  // `i` runs ahead by one code point and `begin` follows only once that was white space, so a
  // multi-byte space goes as a whole. Malformed UTF-8 gives a negative `c` and ends the trimming,
  // leaving those bytes in. Text of white space alone ends with begin == end, and the second loop
  // is skipped.
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(size_t(begin), size_t(end - begin));
}

Expected<std::vector<uint8_t>> encode_jpeg(std::span<const uint16_t> samples, uint32_t w, uint32_t h, int32_t quality,
                                           std::optional<std::span<const uint8_t>> source,
                                           const MetadataOptions& metadata) {
  std::vector<uint8_t> jpeg = engine::encode_rgb16_to_jpeg(samples, w, h, std::clamp<int32_t>(quality, 1, 100));
  if (jpeg.empty()) return fail("encode_rgb16_to_jpeg failed");
  // Without the start-of-image marker there is no known place to insert segments, so the bytes are
  // returned unchanged.
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return jpeg;
  std::vector<uint8_t> insert;
  if (source && metadata.policy != MetadataPolicy::RemoveAll) insert = exif_segments_for_policy(*source, metadata.policy);
  // The comment does not depend on the policy: it is written even when RemoveAll drops the EXIF
  // data.
  std::string comment = metadata_comment(metadata);
  // The segment's 16-bit length counts its own two bytes, so 65533 bytes of text give the largest
  // value, 65535.
  if (comment.size() > 65533) comment.resize(65533);
  if (!comment.empty()) {
    const size_t len = comment.size() + 2;
    // Marker FF FE, then the length with the high byte first: "Artist: Ann" has 11 bytes, so the
    // length is 13, stored as 00 0D.
    insert.insert(insert.end(), {0xFF, 0xFE, uint8_t(len >> 8), uint8_t(len & 0xFF)});
    insert.insert(insert.end(), comment.begin(), comment.end());
  }
  // Offset 2 is just behind the start-of-image marker, so EXIF and then the comment precede the
  // encoder's own segments.
  if (!insert.empty()) jpeg.insert(jpeg.begin() + 2, insert.begin(), insert.end());
  return jpeg;
}

// Division by 257 exactly undoes the widening of 8-bit values (32896 becomes 128) and maps 65535
// to 255. Values in between are cut, not rounded: 513 becomes 1. Alpha is set to opaque.
std::vector<uint8_t> to_rgba8(std::span<const uint16_t> samples) {
  const size_t n = samples.size() / 3;
  std::vector<uint8_t> rgba(n * 4);
  for (size_t i = 0; i < n; ++i) {
    rgba[i * 4] = uint8_t(samples[i * 3] / 257u);
    rgba[i * 4 + 1] = uint8_t(samples[i * 3 + 1] / 257u);
    rgba[i * 4 + 2] = uint8_t(samples[i * 3 + 2] / 257u);
    rgba[i * 4 + 3] = 255;
  }
  return rgba;
}

}  // namespace

std::string metadata_comment(const MetadataOptions& m) {
  const std::string artist = trim_unicode(m.artist), copyright = trim_unicode(m.copyright);
  if (!artist.empty() && !copyright.empty()) return "Artist: " + artist + "; Copyright: " + copyright;
  if (!artist.empty()) return "Artist: " + artist;
  if (!copyright.empty()) return "Copyright: " + copyright;
  return "";
}

Expected<std::vector<uint8_t>> encode_png_rgba8(std::span<const uint8_t> rgba, uint32_t w, uint32_t h) {
  if (rgba.size() != size_t(w) * h * 4) return fail("encode output: dimension/buffer mismatch");
  std::vector<uint8_t> out;
  PngSink sink{&out, {}};
  // Declared after `sink` and `out`, so it is destroyed before them while libpng still holds a
  // pointer to the sink.
  PngWriteState st;
  st.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_write_error, png_write_warning);
  if (!st.png) return fail("PNG encode failed: cannot create the writer");
  st.info = png_create_info_struct(st.png);
  if (!st.info) return fail("PNG encode failed: cannot create the writer");
  std::vector<png_bytep> rows(h);
  // The row pointers refer straight into `rgba`, without a copy; the cast is there because
  // libpng's row type is not const.
  for (uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(rgba.data() + size_t(y) * w * 4);
  if (!png_write_rows(st, &sink, w, h, rows.data())) return fail("PNG encode failed: " + sink.error);
  return out;
}

Expected<std::vector<uint8_t>> encode_tiff_rgba8(std::span<const uint8_t> rgba, uint32_t w, uint32_t h) {
  if (rgba.size() != size_t(w) * h * 4) return fail("encode output: dimension/buffer mismatch");
  TiffBuffer buf;
  // Handlers set through the options apply to this one TIFF handle, so messages land in `buf` and
  // the process-wide handlers stay as they are.
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tb_error, &buf);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tb_warning, nullptr);
  TIFF* t = TIFFClientOpenExt("memory", "w", &buf, tb_read, tb_write, tb_seek, tb_close, tb_size, tb_map, tb_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return fail("TIFF encode failed: " + buf.error);
  // Declares the fourth sample as alpha that is not multiplied into the colours.
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // libtiff derives the default from the scanline size, so width, bits per sample and samples per
  // pixel must be set before this.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y)
    ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rgba.data() + size_t(y) * w * 4), y, 0) >= 0;
  if (ok) ok = TIFFWriteDirectory(t) != 0;
  // Runs on success and failure alike, and before `buf` is read, since closing frees the handle
  // and may still call the callbacks.
  TIFFClose(t);
  if (!ok) return fail("TIFF encode failed: " + (buf.error.empty() ? std::string("write error") : buf.error));
  return std::move(buf.data);
}

Expected<std::vector<uint8_t>> encode_output_image(std::span<const uint16_t> samples, uint32_t width, uint32_t height,
                                                   ExportFormat format, int32_t jpeg_quality,
                                                   std::optional<std::span<const uint8_t>> source,
                                                   const MetadataOptions& metadata) {
  if (width == 0 || height == 0 || samples.empty()) return fail("encode output: empty pixel buffer");
  auto expected = checked_pixel_buffer_len(width, height, 3);
  if (!expected) return fail("encode output: " + expected.error());
  // The encoders below index by width and height, so the count must match exactly: 100x50 needs
  // 15000 samples.
  if (samples.size() != *expected)
    return fail("encode output: pixel buffer is " + std::to_string(samples.size()) + " samples, expected " +
                std::to_string(*expected) + " for " + std::to_string(width) + "x" + std::to_string(height));
  switch (format) {
    case ExportFormat::Png: return encode_png_rgba8(to_rgba8(samples), width, height);
    case ExportFormat::Tiff: return encode_tiff_rgba8(to_rgba8(samples), width, height);
    // Leaves the switch for the JPEG path, the only one that uses the quality, the source and the
    // metadata.
    case ExportFormat::Jpeg: break;
  }
  return encode_jpeg(samples, width, height, jpeg_quality, source, metadata);
}

}  // namespace orvelo
