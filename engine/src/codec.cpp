#include "orvelo/codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace orvelo::codec {
namespace {

struct Tj {
  explicit Tj(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~Tj() {
    if (h) tjDestroy(h);
  }
  tjhandle h;
};

// ---- PNG through callbacks on memory ----------------------------------------------------------

struct PngInput {
  std::span<const uint8_t> data;
  size_t pos = 0;
  std::string error;
};

void png_read(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->data.size() - in->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, in->data.data() + in->pos, n);
  in->pos += n;
}

void png_fail(png_structp png, png_const_charp msg) {
  static_cast<PngInput*>(png_get_error_ptr(png))->error = msg ? msg : "PNG decode failed";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Nothing with a destructor lives across the jumps below.
bool read_png_info(PngRead& st, PngInput& in, PngHeader& hd) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  png_set_read_fn(st.png, &in, png_read);
  png_set_user_limits(st.png, 0x7fffffff, 0x7fffffff);
  png_read_info(st.png, st.info);
  hd.width = png_get_image_width(st.png, st.info);
  hd.height = png_get_image_height(st.png, st.info);
  hd.bit_depth = png_get_bit_depth(st.png, st.info);
  return true;
}

bool png_rows(PngRead& st, const PngDecodeOptions& opt, png_bytep* rows) {
  if (setjmp(png_jmpbuf(st.png))) return false;
  const int color = png_get_color_type(st.png, st.info);
  const int depth = png_get_bit_depth(st.png, st.info);
  if (depth == 16) {
    if (opt.sixteen == Png16::Rounded) png_set_scale_16(st.png);  // (v + 128) / 257
    else png_set_strip_16(st.png);
  }
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(st.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(st.png);
  if (png_get_valid(st.png, st.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(st.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(st.png);
  if (opt.channels == 4) png_set_add_alpha(st.png, 0xFF, PNG_FILLER_AFTER);
  else png_set_strip_alpha(st.png);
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

bool open_png(std::span<const uint8_t> png, PngRead& st, PngInput& in, PngHeader& hd, std::string& error) {
  in.data = png;
  if (!is_png(png)) {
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

bool is_jpeg(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

bool is_png(std::span<const uint8_t> b) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

bool jpeg_size(std::span<const uint8_t> jpeg, uint32_t& width, uint32_t& height, std::string& error) {
  Tj tj(false);
  int w = 0, h = 0, sub = 0, cs = 0;
  if (!tj.h || !is_jpeg(jpeg) || tjDecompressHeader3(tj.h, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &sub, &cs) != 0 ||
      w <= 0 || h <= 0) {
    error = tj.h && is_jpeg(jpeg) ? tjGetErrorStr2(tj.h) : "not a JPEG file";
    return false;
  }
  width = uint32_t(w);
  height = uint32_t(h);
  return true;
}

bool decode_jpeg(std::span<const uint8_t> jpeg, uint32_t channels, uint8_t* out, std::string& error) {
  Tj tj(false);
  int w = 0, h = 0, sub = 0, cs = 0;
  if (!tj.h || tjDecompressHeader3(tj.h, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &sub, &cs) != 0) {
    error = tj.h ? tjGetErrorStr2(tj.h) : "JPEG decoder could not be created";
    return false;
  }
  const int pf = channels == 4 ? TJPF_RGBA : TJPF_RGB;
  if (tjDecompress2(tj.h, jpeg.data(), (unsigned long)jpeg.size(), out, w, 0, h, pf, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL) {
    error = tjGetErrorStr2(tj.h);
    return false;
  }
  return true;
}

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
  std::vector<png_bytep> rows(hd.height);
  const size_t stride = size_t(hd.width) * options.channels;
  for (uint32_t y = 0; y < hd.height; ++y) rows[y] = out + size_t(y) * stride;
  if (!png_rows(st, options, rows.data())) {
    error = in.error.empty() ? "PNG decode failed" : in.error;
    return false;
  }
  if (options.exif) {
    options.exif->clear();
    png_exif(st, *options.exif);
  }
  return true;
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
  const int sub = q <= 90 ? TJSAMP_420 : TJSAMP_444;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.h, rgb, int(width), 0, int(height), TJPF_RGB, &buf, &size, sub, q, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) {
    error = tjGetErrorStr2(tj.h);
    return false;
  }
  out.assign(buf, buf + size);
  return true;
}

}  // namespace orvelo::codec
