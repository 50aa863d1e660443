/*
 * Reads PNG and JPEG images from memory or from an open stdio stream into caller-owned 8-bit rows,
 * and compresses RGB rows to JPEG. PNG calls go through open_png, which reads the header, then
 * read_png_rows, which sets up the conversions and decodes. JPEG calls go through JpegRowReader in
 * a fixed order: open, read_rows until the last row, finish. libpng and libjpeg report errors by
 * jumping, so the library calls that may jump sit in small functions that arm a jump target and
 * return false, and their callers turn the saved message into `error`.
 */
#include "orvelo/codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

namespace orvelo::codec {
namespace {

// Owns one TurboJPEG handle. Creation can fail and leave `h` null, so users test it before the
// first call.
struct Tj {
  explicit Tj(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~Tj() {
    if (h) tjDestroy(h);
  }
  tjhandle h;
};

// Bytes in memory read as a stdio stream, so JPEG data in memory and in files take one decoder.
class MemoryFile {
 public:
  // An empty span opens nothing, and get() then returns null, which callers test together with
  // is_jpeg. The const_cast only satisfies fmemopen's signature; mode "rb" never writes to the
  // bytes.
  explicit MemoryFile(std::span<const uint8_t> bytes)
      : f_(bytes.empty() ? nullptr : fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb")) {}
  ~MemoryFile() {
    if (f_) std::fclose(f_);
  }
  // A copy would close the same stream twice.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::FILE* get() const { return f_; }

 private:
  std::FILE* f_;
};

// ---- PNG through callbacks on memory ----------------------------------------------------------

// Bytes in memory, or an open file read as libpng asks for them.
struct PngInput {
  // With `file` set, `data` and `pos` are unused. `error` receives the libpng message, so the
  // object has to outlive the decoding that points to it.
  std::span<const uint8_t> data;
  size_t pos = 0;
  std::FILE* file = nullptr;
  std::string error;
};

void png_read(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (in->file) {
    if (std::fread(out, 1, n, in->file) != n) png_error(png, "unexpected end of PNG data");
    return;
  }
  // Comparing with the bytes left, instead of adding n to pos, cannot overflow; pos never passes
  // the end.
  if (n > in->data.size() - in->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, in->data.data() + in->pos, n);
  in->pos += n;
}

// libpng requires its error handler not to return. The message is copied before the jump because
// it may live in a buffer of the frame being left.
void png_fail(png_structp png, png_const_charp msg) {
  static_cast<PngInput*>(png_get_error_ptr(png))->error = msg ? msg : "PNG decode failed";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Frees whatever part of the pair was created, so open_png can return early at any step.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Nothing with a destructor lives across the jumps below.
bool read_png_info(PngRead& st, PngInput& in, PngHeader& hd) {
  // Armed anew in each function that may jump: a target set by a function that has already
  // returned must not be used.
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_read_fn(st.png, &in, png_read);
  // Raises libpng's default limit of one million pixels per side to the largest size the PNG
  // format allows.
  png_set_user_limits(st.png, 0x7fffffff, 0x7fffffff);
  png_read_info(st.png, st.info);
  hd.width = png_get_image_width(st.png, st.info);
  hd.height = png_get_image_height(st.png, st.info);
  hd.bit_depth = png_get_bit_depth(st.png, st.info);
  return true;
}

// Registers the conversions that turn every PNG colour type into 8-bit RGB or RGBA, then decodes
// all rows. Each row must hold width x channels bytes, the stride that read_png_rows uses.
bool png_rows(PngRead& st, const PngDecodeOptions& opt, png_bytep* rows) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  const int color = png_get_color_type(st.png, st.info);
  const int depth = png_get_bit_depth(st.png, st.info);
  if (depth == 16) {
    // The two modes differ for low bytes in the upper half: 0x00FF gives (255 + 128) / 257 = 1
    // when rounded, but 0 when stripped.
    if (opt.sixteen == Png16::Rounded) png_set_scale_16(st.png);  // (v + 128) / 257
    else png_set_strip_16(st.png);
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(st.png);
  // Transparency given as a tRNS chunk becomes real alpha first. The opaque filler below then
  // applies only to images without alpha, and the 3-channel case drops alpha without blending.
  if (png_get_valid(st.png, st.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(st.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(st.png);
  if (opt.channels == 4) png_set_add_alpha(st.png, 0xFF, PNG_FILLER_AFTER);
  else png_set_strip_alpha(st.png);
  // Lets png_read_image merge the passes of an interlaced file. It has to be requested before the
  // update call, which fixes the output row format from all the conversions registered so far.
  png_set_interlace_handling(st.png);
  png_read_update_info(st.png, st.info);
  png_read_image(st.png, rows);
  return true;
}

// The EXIF block of an eXIf chunk before the image data.
void png_exif(PngRead& st, std::vector<uint8_t>& exif) {
  png_uint_32 n = 0;
  png_bytep p = nullptr;
  if (png_get_eXIf_1(st.png, st.info, &n, &p) && p) exif.assign(p, p + n);
}

// Leaves `st` ready for png_rows. libpng keeps pointers to `in` for both reading and errors, so
// `in` must stay in place while `st` is decoding.
bool open_png(std::span<const uint8_t> png, PngRead& st, PngInput& in, PngHeader& hd, std::string& error) {
  in.data = png;
  // A file has no bytes in `png` to test; libpng checks the signature itself while reading the
  // header.
  if (!in.file && !is_png(png)) {
    error = "not a PNG file";
    return false;
  }
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, png_fail, png_warn);
  if (st.png) st.info = png_create_info_struct(st.png);
  if (!st.png || !st.info) {
    error = "PNG decoder could not be created";
    return false;
  }
  if (!read_png_info(st, in, hd)) {
    error = in.error.empty() ? "PNG header unreadable" : in.error;
    return false;
  }
  return true;
}

}  // namespace

// The start-of-image marker is all the decoder asks for; what follows may hold junk before the next marker.
bool is_jpeg(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

bool is_png(std::span<const uint8_t> b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

// Stops after the header, so no pixel is decoded and the channel count passed to open has no
// effect on the result.
bool jpeg_size(std::span<const uint8_t> jpeg, uint32_t& width, uint32_t& height, std::string& error) {
  JpegRowReader reader;
  MemoryFile f(jpeg);
  if (!is_jpeg(jpeg) || !f.get()) {
    error = "not a JPEG file";
    return false;
  }
  if (!reader.open(f.get(), 3, error)) return false;
  width = reader.width();
  height = reader.height();
  return true;
}

// `out` must hold width x height x channels bytes; jpeg_size gives the dimensions beforehand.
// `channels` has to be 3 or 4, since open chooses 3-byte pixels for everything except 4 while the
// stride follows the value given.
bool decode_jpeg(std::span<const uint8_t> jpeg, uint32_t channels, uint8_t* out, std::string& error) {
  JpegRowReader reader;
  MemoryFile f(jpeg);
  if (!is_jpeg(jpeg) || !f.get()) {
    error = "not a JPEG file";
    return false;
  }
  if (!reader.open(f.get(), channels, error)) return false;
  const size_t stride = size_t(reader.width()) * channels;
  std::vector<uint8_t*> rows(reader.height());
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = out + y * stride;
  return reader.read_rows(rows.data(), reader.height(), error) && reader.finish(error);
}

// ---- JPEG rows from a file --------------------------------------------------------------------

struct JpegRowReader::State {
  struct Error {
    // Must stay the first member: jpeg_fail casts the library's pointer to `pub` back to the whole
    // Error.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
  };
  // Reads the file in chunks.
  struct Source {
    // First for the same reason, as source_fill casts cinfo->src back to Source.
    jpeg_source_mgr pub;
    std::FILE* file;
    std::vector<uint8_t> chunk;
  };
  jpeg_decompress_struct cinfo{};
  Error err{};
  Source src{};
  // True while cinfo holds library memory; the destructor and finish rely on it to destroy the
  // decoder once.
  bool created = false;
  // Set once decompression has begun, so that later read_rows calls continue instead of starting
  // again.
  bool started = false;
  uint32_t channels = 0;

  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

namespace {

// Large enough that the decoder's fast Huffman path, which wants a few KiB buffered, nearly always runs.
constexpr size_t kJpegChunk = size_t(256) << 10;
constexpr JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

using RowState = JpegRowReader::State;

// libjpeg expects error_exit never to return, so control goes back to the setjmp of the running
// step with the formatted text saved.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<RowState::Error*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Keeps warnings off stderr, where the library's default handler prints them.
void jpeg_quiet(j_common_ptr) {}

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

// At the end of the file the decoder gets an end marker and a warning, as from memory.
boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<RowState::Source*>(cinfo->src);
  // A short read is fine, since only the count actually read is handed over. Zero bytes means the
  // end or a read error, told apart by ferror.
  const size_t n = std::fread(src->chunk.data(), 1, src->chunk.size(), src->file);
  if (n == 0) {
    if (std::ferror(src->file)) ERREXIT(cinfo, JERR_FILE_READ);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    // The buffer is never left empty and the result is always TRUE, so the decoder never suspends.
    // A file cut off within its pixel data still yields all its rows, the lost part filled in by
    // the library.
    src->pub.next_input_byte = kFakeEoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  src->pub.next_input_byte = src->chunk.data();
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  // Drops whole buffers until the rest of the skip fits. Skipping 300000 bytes with 100000
  // buffered refills with up to 262144, then steps over 200000 of them. Past the end each refill
  // supplies two bytes, so the loop still finishes.
  while (size_t(count) > src->bytes_in_buffer) {
    count -= long(src->bytes_in_buffer);
    (void)source_fill(cinfo);
  }
  src->next_input_byte += size_t(count);
  src->bytes_in_buffer -= size_t(count);
}

// Each step behind its own jump target; nothing with a destructor lives across the jumps.
bool jpeg_step_create(RowState& s) {
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  return true;
}

bool jpeg_step_header(RowState& s) {
  if (setjmp(s.err.jump)) return false;
  // TRUE makes a stream that holds only tables, without an image, an error.
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

bool jpeg_step_start(RowState& s) {
  if (setjmp(s.err.jump)) return false;
  // For a file of several scans this call already reads all of them. Its return value matters only
  // for sources that can suspend, which this one does not.
  jpeg_start_decompress(&s.cinfo);
  return true;
}

bool jpeg_step_rows(RowState& s, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(s.err.jump)) return false;
  for (JDIMENSION got = 0; got < count;) {
    // The library may deliver fewer rows than asked for, often just one, hence the loop. A result
    // of zero ends it as a failure rather than spinning forever.
    const JDIMENSION n = jpeg_read_scanlines(&s.cinfo, rows + got, count - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

bool jpeg_step_finish(RowState& s) {
  if (setjmp(s.err.jump)) return false;
  // Raises an error if rows are still unread, so finish belongs after the last row.
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

}  // namespace

// Defined here because destroying st_ needs the complete State type.
JpegRowReader::JpegRowReader() = default;
JpegRowReader::~JpegRowReader() = default;

bool JpegRowReader::open(std::FILE* file, uint32_t channels, std::string& error) {
  // Opening again discards the previous decoder and its state. The stream is only borrowed: it
  // must stay open while rows are read, and closing it is left to the caller.
  st_ = std::make_unique<State>();
  State& s = *st_;
  s.channels = channels;
  // The error handler must be in place before creation, which can itself fail and jump.
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = jpeg_fail;
  s.err.pub.output_message = jpeg_quiet;
  std::strcpy(s.err.text, "JPEG decoder could not be created");
  if (!jpeg_step_create(s)) {
    error = s.err.text;
    return false;
  }
  // The source is attached after creation because jpeg_create_decompress clears the rest of the
  // struct.
  s.src.file = file;
  s.src.chunk.resize(kJpegChunk);
  s.src.pub.init_source = source_init;
  s.src.pub.fill_input_buffer = source_fill;
  s.src.pub.skip_input_data = source_skip;
  s.src.pub.resync_to_restart = jpeg_resync_to_restart;
  s.src.pub.term_source = source_term;
  s.cinfo.src = &s.src.pub;
  if (!jpeg_step_header(s)) {
    error = s.err.text;
    return false;
  }
  // Warnings (bytes before a marker, stuffed zeros in the header) are not failures here either.
  if (s.cinfo.image_width == 0 || s.cinfo.image_height == 0) {
    error = "JPEG header has no image size";
    return false;
  }
  // Chosen between header and start: reading the header sets a default, and starting fixes the
  // conversion. The RGBA form fills alpha with 255. A conversion the library lacks, such as CMYK
  // to RGB, fails at the first read_rows.
  s.cinfo.out_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_EXT_RGB;
  return true;
}

uint32_t JpegRowReader::width() const { return st_ ? st_->cinfo.image_width : 0; }

// Estimates decoder memory from the header alone, so it can be asked after open and before any row
// is read.
uint64_t JpegRowReader::working_bytes() const {
  if (!st_) return 0;
  const jpeg_decompress_struct& c = st_->cinfo;
  uint64_t bytes = kJpegChunk + uint64_t(c.image_width) * 4 * 16;  // input chunk, colour and upsampling rows
  // A file of several scans keeps every coefficient block of the image until its last scan.
  if (c.progressive_mode || c.comps_in_scan < c.num_components) {
    // The lower bound of 1 keeps the divisors below from being zero.
    const uint64_t mh = uint64_t(std::max(1, c.max_h_samp_factor)), mv = uint64_t(std::max(1, c.max_v_samp_factor));
    for (int i = 0; i < c.num_components; ++i) {
      const uint64_t h = uint64_t(std::max(1, c.comp_info[i].h_samp_factor));
      const uint64_t v = uint64_t(std::max(1, c.comp_info[i].v_samp_factor));
      // Blocks across, rounded up, plus h for padding to whole sampling units. A 1000 x 1000
      // progressive 4:2:0 image has luma (2000 + 15) / 16 + 2 = 127 blocks per side and chroma 63
      // + 1 = 64, so (127 x 127 + 2 x 64 x 64) x 128 bytes, about 3.1 MB.
      const uint64_t bw = (c.image_width * h + mh * 8 - 1) / (mh * 8) + h;
      const uint64_t bh = (c.image_height * v + mv * 8 - 1) / (mv * 8) + v;
      bytes += bw * bh * sizeof(JBLOCK);
    }
  }
  return bytes;
}
uint32_t JpegRowReader::height() const { return st_ ? st_->cinfo.image_height : 0; }

// Needs a successful open. Calls may take the image in portions, each continuing at the row after
// the last one delivered.
bool JpegRowReader::read_rows(uint8_t* const* rows, uint32_t count, std::string& error) {
  State& s = *st_;
  if (!s.started) {
    if (!jpeg_step_start(s)) {
      error = s.err.text;
      return false;
    }
    s.started = true;
  }
  // output_height is valid only after the start step, so this check cannot come earlier.
  if (count > s.cinfo.output_height - s.cinfo.output_scanline) {
    error = "JPEG rows past the last";
    return false;
  }
  if (!jpeg_step_rows(s, const_cast<JSAMPARRAY>(rows), count)) {
    error = s.err.text;
    return false;
  }
  return true;
}

// Releases the decoder and its input chunk even on failure, while State remains, so width() and
// height() still answer. Reading again needs a new open.
bool JpegRowReader::finish(std::string& error) {
  State& s = *st_;
  const bool ok = jpeg_step_finish(s);
  if (!ok) error = s.err.text;
  jpeg_destroy_decompress(&s.cinfo);
  s.created = false;
  // Swapping with an empty vector frees the memory; clear() would keep the capacity.
  std::vector<uint8_t>().swap(s.src.chunk);
  return ok;
}

namespace {

// The rows of an opened PNG into `out` (stride width x channels), then its EXIF when asked for.
bool read_png_rows(PngRead& st, const PngInput& in, const PngHeader& hd, const PngDecodeOptions& options, uint8_t* out,
                          std::string& error) {
  // Kept outside png_rows because a jump there would skip the vector's destructor.
  std::vector<png_bytep> rows(hd.height);
  const size_t stride = size_t(hd.width) * options.channels;
  for (uint32_t y = 0; y < hd.height; ++y) rows[y] = out + size_t(y) * stride;
  if (!png_rows(st, options, rows.data())) {
    error = in.error.empty() ? "PNG decode failed" : in.error;
    return false;
  }
  if (options.exif) {
    // Cleared first so that an image without EXIF does not keep the block of an earlier one.
    options.exif->clear();
    png_exif(st, *options.exif);
  }
  return true;
}

}  // namespace

bool png_header(std::span<const uint8_t> png, PngHeader& header, std::string& error) {
  PngRead st;
  PngInput in;
  return open_png(png, st, in, header, error);
}

bool png_size(std::span<const uint8_t> png, uint32_t& width, uint32_t& height, std::string& error) {
  PngHeader hd;
  if (!png_header(png, hd, error)) return false;
  width = hd.width;
  height = hd.height;
  return true;
}

bool decode_png(std::span<const uint8_t> png, uint8_t* out, const PngDecodeOptions& options, std::string& error) {
  PngRead st;
  PngInput in;
  PngHeader hd;
  if (options.channels != 3 && options.channels != 4) {
    error = "PNG decode needs 3 or 4 channels";
    return false;
  }
  if (!open_png(png, st, in, hd, error)) return false;
  return read_png_rows(st, in, hd, options, out, error);
}

// Reads from the current position of `file`, which must be at the PNG signature. `room` sees the
// header before any pixel is decoded and returns a buffer of width x height x channels bytes, or
// null to stop.
bool decode_png_file(std::FILE* file, const PngDecodeOptions& options, const std::function<uint8_t*(const PngHeader&)>& room,
                     std::string& error) {
  PngRead st;
  PngInput in;
  in.file = file;
  PngHeader hd;
  if (options.channels != 3 && options.channels != 4) {
    error = "PNG decode needs 3 or 4 channels";
    return false;
  }
  if (!open_png({}, st, in, hd, error)) return false;
  uint8_t* out = room(hd);
  if (!out) {
    error = "PNG decode stopped";
    return false;
  }
  return read_png_rows(st, in, hd, options, out, error);
}

bool decode_png_rgba8(std::span<const uint8_t> png, uint8_t* out, std::string& error) {
  return decode_png(png, out, PngDecodeOptions{}, error);
}

bool encode_jpeg_rgb8(const uint8_t* rgb, uint32_t width, uint32_t height, int quality, std::vector<uint8_t>& out,
                      std::string& error) {
  Tj tj(true);
  if (!tj.h) {
    error = "JPEG encoder could not be created";
    return false;
  }
  const int q = std::clamp(quality, 1, 100);
  // Quality 90 still halves the chroma resolution both ways; 91 and above keep it in full.
  const int sub = q <= 90 ? TJSAMP_420 : TJSAMP_444;
  // A null buffer makes TurboJPEG allocate the output itself.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The 0 after the width is the pitch: rows are tightly packed, width x 3 bytes each.
  const int rc = tjCompress2(tj.h, rgb, int(width), 0, int(height), TJPF_RGB, &buf, &size, sub, q, 0);
  // Takes ownership before rc is tested, so a buffer allocated by a failed call is freed too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) {
    error = tjGetErrorStr2(tj.h);
    return false;
  }
  out.assign(buf, buf + size);
  return true;
}

}  // namespace orvelo::codec
