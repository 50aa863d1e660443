#include "orvelo/raw.h"

#include <libraw/libraw.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvelo/exposure_text.h"
#include "raw_text.h"

#include "guard.h"

namespace orvelo::engine {
namespace {

// LibRaw's gamma pair: power 0.45 (the reciprocal of 2.2222) with a linear toe of slope 4.5, the
// BT.709 curve. The preview leaves LibRaw's default, which is the same pair, so both agree.
constexpr double kRec709GammaPower = 0.45;
constexpr double kRec709GammaSlope = 4.5;

// LibRaw, with the output step of copy_mem_image spread over the pool: the same curve from the
// same histogram and the same walk over the processed image, each row written by one task.
class Processor final : public LibRaw {
 public:
  explicit Processor(unsigned options) : LibRaw(options) {}

  // The processed image as W x H x 3 samples of T (8 bits: the curve's high byte, 16 bits: the
  // curve), for a 3-colour image of the format get_mem_image_format gives.
  template <class T>
  int copy_rgb(T* out) {
    if ((imgdata.progress_flags & LIBRAW_PROGRESS_THUMB_MASK) < LIBRAW_PROGRESS_PRE_INTERPOLATE) return LIBRAW_OUT_OF_ORDER_CALL;
    auto& S = imgdata.sizes;
    const auto& O = imgdata.params;
    if (const auto* histogram = libraw_internal_data.output_data.histogram) {
      int t_white = 0x2000;
      int perc = int(S.width * S.height * O.auto_bright_thr);
      if (libraw_internal_data.internal_output_params.fuji_width) perc /= 2;
      if (!((O.highlight & ~2) || O.no_auto_bright)) {
        t_white = 0;
        for (int c = 0; c < imgdata.idata.colors; ++c) {
          int val = 0x2000, total = 0;
          while (--val > 32)
            if ((total += histogram[c][val]) > perc) break;
          if (t_white < val) t_white = val;
        }
      }
      gamma_curve(O.gamm[0], O.gamm[1], 2, int((t_white << 3) / O.bright));
    }
    // The walk in the output's orientation, as LibRaw sets it up; the sizes are put back at once.
    const auto kept = std::make_tuple(S.iheight, S.iwidth, S.width, S.height);
    S.iheight = S.height;
    S.iwidth = S.width;
    if (S.flip & 4) std::swap(S.height, S.width);
    const int width = S.width, height = S.height;
    const int first = flip_index(0, 0), col_step = flip_index(0, 1) - first;
    const int row_step = width * col_step + flip_index(1, 0) - flip_index(0, width);
    std::tie(S.iheight, S.iwidth, S.width, S.height) = kept;

    const ushort(*image)[4] = imgdata.image;
    const ushort* curve = imgdata.color.curve;
    tbb::parallel_for(tbb::blocked_range<int>(0, height, 32), [&](const tbb::blocked_range<int>& rows) {
      for (int row = rows.begin(); row < rows.end(); ++row) {
        T* p = out + size_t(row) * size_t(width) * 3;
        int at = first + row * row_step;
        for (int col = 0; col < width; ++col, at += col_step)
          for (int c = 0; c < 3; ++c) *p++ = T(sizeof(T) == 1 ? curve[image[at][c]] >> 8 : curve[image[at][c]]);
      }
    });
    return LIBRAW_SUCCESS;
  }
};

// A processor per call, on the heap (it is several hundred kilobytes). LibRaw's own stderr
// callbacks are off: the diagnostics below are ours (LibRaw still counts its data errors).
std::unique_ptr<Processor> new_processor() {
  return std::make_unique<Processor>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
}

// The caller's bytes as LibRaw's own memory stream (what open_buffer builds), for files cut short.
// Some of LibRaw's decoders ignore how much a read delivered and go on, or stop and leave the rest
// of the frame unwritten: a read that comes up short counts as a data error (as LibRaw's checked
// reads do), and its missing part is zeroed so that no byte nobody wrote is used meanwhile. Bit
// readers that peek past the end are LibRaw's to judge: it counts an overrun itself.
//
// A decoder can also stop early without any error (a tiled lossless JPEG whose tile is cut short
// inside a file of full length ends LibRaw's tile loop there). LibRaw allocates the frame with
// plain malloc, so the part never decoded would show whatever the heap held before, different on
// every call: the frame is zeroed at the stream's first access after unpack allocated it.
class RawBytes final : public LibRaw_buffer_datastream {
 public:
  // LibRaw reads the buffer only; its interface is not const-correct.
  explicit RawBytes(std::span<const uint8_t> raw) : LibRaw_buffer_datastream(const_cast<uint8_t*>(raw.data()), raw.size()) {}

  int read(void* ptr, size_t size, size_t count) override {
    zero_new_frame();
    const INT64 before = tell();
    const int n = LibRaw_buffer_datastream::read(ptr, size, count);
    const size_t wanted = size * count, got = size_t(tell() - before);
    if (got < wanted) {
      std::memset(static_cast<uint8_t*>(ptr) + got, 0, wanted - got);
      ran_out = true;
    }
    return n;
  }
  int seek(INT64 o, int whence) override {
    zero_new_frame();
    return LibRaw_buffer_datastream::seek(o, whence);
  }
  INT64 tell() override {
    zero_new_frame();
    return LibRaw_buffer_datastream::tell();
  }
  int get_char() override {
    zero_new_frame();
    return LibRaw_buffer_datastream::get_char();
  }

  // Called just before unpack: the next access zeroes the frame unpack allocates first, unless
  // the decoder allocates its own buffers as it goes (those are LibRaw's to fill).
  void watch_frame(LibRaw& lr) {
    libraw_decoder_info_t info{};
    lr.get_decoder_info(&info);
    frame_owner_ = (info.decoder_flags & LIBRAW_DECODER_OWNALLOC) ? nullptr : &lr;
  }

  bool ran_out = false;

 private:
  void zero_new_frame() {
    if (!frame_owner_) return;
    void* frame = frame_owner_->imgdata.rawdata.raw_alloc;
    if (!frame) return;
    frame_owner_ = nullptr;
    std::memset(frame, 0, malloc_usable_size(frame));
  }
  LibRaw* frame_owner_ = nullptr;
};

int open(LibRaw& lr, RawBytes& bytes) { return lr.open_datastream(&bytes); }

// unpack, refused when LibRaw counted a data error or a decoder ran out of bytes: the frame would
// hold samples nobody wrote, different on every open.
int unpack(LibRaw& lr, RawBytes& bytes) {
  bytes.ran_out = false;
  bytes.watch_frame(lr);
  const int rc = lr.unpack();
  if (rc != LIBRAW_SUCCESS) return rc;
  return lr.error_count() || bytes.ran_out ? LIBRAW_DATA_ERROR : LIBRAW_SUCCESS;
}

struct FrameSizes {
  unsigned raw_w, raw_h, vis_w, vis_h;
};
FrameSizes sizes_of(const LibRaw& lr) {
  const auto& s = lr.imgdata.sizes;
  return {s.raw_width, s.raw_height, s.width, s.height};
}

// The result buffer, allocated and first touched on another thread while LibRaw unpacks and
// processes the frame: on virtual machines the page faults of a fresh full-size buffer cost about
// as much as filling it. Plain pages: transparent huge pages fault in far slower on a fresh
// machine. The filling goes in steps, so take() (or a failed decode) stops it at once and only
// finishes what is left itself. The size is the one the processed image will have unless LibRaw
// changes the frame (pixel aspect, Fuji rotation); then take() allocates anew.
template <class T>
class ResultBuffer {
 public:
  explicit ResultBuffer(size_t expected) : expected_(expected) {
    if (expected == 0) return;
    try {
      filler_ = std::thread([this] {
        try {
          constexpr size_t kStep = (size_t(4) << 20) / sizeof(T);
          buffer_.reserve(expected_);
          while (buffer_.size() < expected_ && !stop_.load(std::memory_order_relaxed))
            buffer_.resize(std::min(expected_, buffer_.size() + kStep));
        } catch (...) {  // out of memory here: take() tries again and reports it
          buffer_ = {};
        }
      });
    } catch (...) {  // no thread: take() allocates on the caller's
    }
  }
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;
  ~ResultBuffer() { stop(); }

  std::vector<T> take(size_t n) {
    stop();
    if (n == expected_ && buffer_.capacity() >= n) {
      buffer_.resize(n);
      return std::move(buffer_);
    }
    buffer_ = {};  // not both at once
    return std::vector<T>(n);
  }

 private:
  void stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (filler_.joinable()) filler_.join();
  }
  const size_t expected_;
  std::vector<T> buffer_;
  std::atomic<bool> stop_{false};
  std::thread filler_;
};

// Samples the processed image will hold, from the frame LibRaw identified: half size halves a
// mosaic in each direction, as LibRaw's shrink does.
size_t expected_samples(const LibRaw& lr, bool half_size) {
  const auto& s = lr.imgdata.sizes;
  const unsigned shrink = half_size && lr.imgdata.idata.filters ? 1 : 0;
  return size_t((s.width + shrink) >> shrink) * size_t((s.height + shrink) >> shrink) * 3;
}

struct MemImageFree {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};
using MemImage = std::unique_ptr<libraw_processed_image_t, MemImageFree>;

std::vector<uint8_t> decode_raw_core(std::span<const uint8_t> raw, uint32_t& width, uint32_t& height) {
  width = height = 0;
  if (raw.data() == nullptr || raw.empty()) return {};
  RawBytes bytes(raw);  // outlives the processor that reads it
  auto lr = new_processor();
  if (int rc = open(*lr, bytes); rc != LIBRAW_SUCCESS) {
    std::fprintf(stderr, "[decode_raw_core] LibRaw open_buffer failed: %d (%s)\n", rc, libraw_strerror(rc));
    return {};
  }
  auto& p = lr->imgdata.params;
  p.half_size = 1;
  p.output_color = 1;
  p.output_bps = 8;
  p.user_flip = -1;
  p.user_qual = 0;
  p.no_auto_bright = 0;

  const FrameSizes s = sizes_of(*lr);
  if (!raw_frame_within_budget(s.raw_w, s.raw_h)) {
    const unsigned long long w = s.raw_w, h = s.raw_h;
    std::fprintf(stderr, "[decode_raw_core] RAW frame exceeds decode budget: raw=%llux%llu (%llu MP, max %llu MP)\n", w, h,
                 w * h / 1'000'000ull, static_cast<unsigned long long>(kMaxRawFramePixels / 1'000'000));
    return {};
  }
  ResultBuffer<uint8_t> result(expected_samples(*lr, true));
  if (int rc = unpack(*lr, bytes); rc != LIBRAW_SUCCESS) {
    std::fprintf(stderr, "[decode_raw_core] LibRaw unpack failed: %d (%s) raw=%ux%u visible=%ux%u\n", rc, libraw_strerror(rc), s.raw_w,
                 s.raw_h, s.vis_w, s.vis_h);
    return {};
  }
  if (int rc = lr->dcraw_process(); rc != LIBRAW_SUCCESS) {
    std::fprintf(stderr, "[decode_raw_core] LibRaw dcraw_process failed: %d (%s) raw=%ux%u visible=%ux%u\n", rc, libraw_strerror(rc),
                 s.raw_w, s.raw_h, s.vis_w, s.vis_h);
    return {};
  }
  // The common processed form (8 bits, 3 colours) is written straight into the result;
  // dcraw_make_mem_image would fill a buffer of its own with the same bytes, to be copied again.
  int pw = 0, ph = 0, pcolors = 0, pbits = 0;
  lr->get_mem_image_format(&pw, &ph, &pcolors, &pbits);
  if (pbits == 8 && pcolors == 3) {
    auto out = result.take(size_t(pw) * size_t(ph) * 3);
    if (lr->copy_rgb(out.data()) != LIBRAW_SUCCESS) {
      std::fprintf(stderr, "[decode_raw_core] LibRaw dcraw_make_mem_image returned null raw=%ux%u visible=%ux%u\n", s.raw_w, s.raw_h,
                   s.vis_w, s.vis_h);
      return {};
    }
    width = uint32_t(pw);
    height = uint32_t(ph);
    return out;
  }
  int err = 0;
  MemImage img(lr->dcraw_make_mem_image(&err));
  if (!img) {
    std::fprintf(stderr, "[decode_raw_core] LibRaw dcraw_make_mem_image returned null raw=%ux%u visible=%ux%u\n", s.raw_w, s.raw_h,
                 s.vis_w, s.vis_h);
    return {};
  }
  const size_t w = img->width, h = img->height, bits = img->bits, colors = img->colors;
  const size_t n = w * h;
  std::vector<uint8_t> out;
  if (bits == 8 && colors == 4) {
    out.resize(n * 3);
    const uint8_t* src = img->data;
    for (size_t i = 0; i < n; ++i, src += 4) std::memcpy(&out[i * 3], src, 3);
  } else if (bits == 16 && (colors == 3 || colors == 4)) {
    out.resize(n * 3);
    const auto* src = reinterpret_cast<const uint16_t*>(img->data);
    for (size_t i = 0; i < n; ++i, src += colors) {
      out[i * 3] = uint8_t(src[0] >> 8);
      out[i * 3 + 1] = uint8_t(src[1] >> 8);
      out[i * 3 + 2] = uint8_t(src[2] >> 8);
    }
  } else {
    std::fprintf(stderr, "[decode_raw_core] unsupported processed image format: bits=%zu colors=%zu raw=%ux%u visible=%ux%u\n", bits,
                 colors, s.raw_w, s.raw_h, s.vis_w, s.vis_h);
    return {};
  }
  width = uint32_t(w);
  height = uint32_t(h);
  return out;
}

std::vector<uint16_t> decode_rgb16_core(std::span<const uint8_t> raw, uint32_t& width, uint32_t& height) {
  width = height = 0;
  if (raw.data() == nullptr || raw.empty()) return {};
  RawBytes bytes(raw);
  auto lr = new_processor();
  if (open(*lr, bytes) != LIBRAW_SUCCESS) {
    std::fputs("[decode_raw_to_rgb16] open_buffer failed\n", stderr);
    return {};
  }
  auto& p = lr->imgdata.params;
  p.output_color = 1;
  p.output_bps = 16;
  p.user_flip = -1;
  p.user_qual = 0;
  p.no_auto_bright = 0;
  p.gamm[0] = kRec709GammaPower;
  p.gamm[1] = kRec709GammaSlope;

  const FrameSizes s = sizes_of(*lr);
  if (!raw_frame_within_budget(s.raw_w, s.raw_h)) {
    const unsigned long long w = s.raw_w, h = s.raw_h;
    std::fprintf(stderr, "[decode_raw_to_rgb16] RAW frame exceeds decode budget: raw=%llux%llu (%llu MP, max %llu MP)\n", w, h,
                 w * h / 1'000'000ull, static_cast<unsigned long long>(kMaxRawFramePixels / 1'000'000));
    return {};
  }
  ResultBuffer<uint16_t> result(expected_samples(*lr, false));
  if (unpack(*lr, bytes) != LIBRAW_SUCCESS) {
    std::fputs("[decode_raw_to_rgb16] unpack failed\n", stderr);
    return {};
  }
  if (lr->dcraw_process() != LIBRAW_SUCCESS) {
    std::fputs("[decode_raw_to_rgb16] dcraw_process failed\n", stderr);
    return {};
  }
  // As in the preview: the usual 16-bit, 3-colour form goes straight into the result.
  int pw = 0, ph = 0, pcolors = 0, pbits = 0;
  lr->get_mem_image_format(&pw, &ph, &pcolors, &pbits);
  if (pbits == 16 && pcolors == 3) {
    auto out = result.take(size_t(pw) * size_t(ph) * 3);
    if (lr->copy_rgb(out.data()) != LIBRAW_SUCCESS) {
      std::fputs("[decode_raw_to_rgb16] dcraw_make_mem_image failed\n", stderr);
      return {};
    }
    width = uint32_t(pw);
    height = uint32_t(ph);
    return out;
  }
  int err = 0;
  MemImage img(lr->dcraw_make_mem_image(&err));
  if (!img) {
    std::fputs("[decode_raw_to_rgb16] dcraw_make_mem_image failed\n", stderr);
    return {};
  }
  const size_t w = img->width, h = img->height, bits = img->bits, colors = img->colors;
  const size_t count = w * h * 3;
  std::vector<uint16_t> out;
  if (bits == 8 && colors == 3) {
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = uint16_t(img->data[i] * 257u);
  } else {
    std::fprintf(stderr, "[decode_raw_to_rgb16] unsupported bits=%zu colors=%zu\n", bits, colors);
    return {};
  }
  width = uint32_t(w);
  height = uint32_t(h);
  return out;
}

std::string c_text(const char* s, size_t cap) { return std::string(s, strnlen(s, cap)); }

// An open file as LibRaw's input, read by offset through a small window: identification seeks to
// the headers and directories it needs, so a RAW file of any size costs a few pages here.
class FileStream final : public LibRaw_abstract_datastream {
 public:
  FileStream(int fd, INT64 size) : fd_(fd), size_(size) {}

  int valid() override { return fd_ >= 0; }
  int read(void* ptr, size_t size, size_t count) override {
    if (size == 0 || count == 0) return 0;
    auto* out = static_cast<uint8_t*>(ptr);
    const size_t wanted = size * count;
    size_t got = 0;
    while (got < wanted && pos_ < size_) {
      if (!in_window(pos_) && !fill(pos_)) break;
      const size_t at = size_t(pos_ - base_), n = std::min(wanted - got, len_ - at);
      std::memcpy(out + got, window_ + at, n);
      got += n;
      pos_ += INT64(n);
    }
    return int(got / size);
  }
  int seek(INT64 o, int whence) override {
    const INT64 from = whence == SEEK_CUR ? pos_ : whence == SEEK_END ? size_ : 0;
    pos_ = std::clamp<INT64>(from + o, 0, size_);
    return 0;
  }
  INT64 tell() override { return pos_; }
  INT64 size() override { return size_; }
  int get_char() override {
    if (pos_ >= size_ || (!in_window(pos_) && !fill(pos_))) return -1;
    return window_[pos_++ - base_];
  }
  char* gets(char* s, int n) override {
    if (n < 1) return nullptr;
    int i = 0;
    while (i < n - 1) {
      const int c = get_char();
      if (c < 0) break;
      s[i++] = char(c);
      if (c == '\n') break;
    }
    s[i] = 0;
    return i ? s : nullptr;
  }
  // As LibRaw's buffer stream: one value scanned from what follows, then the stream moved past it.
  int scanf_one(const char* fmt, void* val) override {
    char text[32] = {};
    const INT64 start = pos_;
    const int n = read(text, 1, sizeof text - 1);
    pos_ = start;
    if (n <= 0) return 0;
    const int res = std::sscanf(text, fmt, val);
    if (res > 0) {
      for (int x = 1; pos_ < size_; ++x) {
        ++pos_;
        const int c = x < n ? text[x] : 0;
        if (c == 0 || c == ' ' || c == '\t' || c == '\n' || x > 24) break;
      }
    }
    return res;
  }
  int eof() override { return pos_ >= size_; }
  void* make_jas_stream() override { return nullptr; }

 private:
  bool in_window(INT64 at) const { return at >= base_ && at < base_ + INT64(len_); }
  bool fill(INT64 at) {
    len_ = 0;
    base_ = at;
    for (;;) {
      const ssize_t r = ::pread(fd_, window_, sizeof window_, off_t(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      len_ = size_t(r);
      return true;
    }
  }
  const int fd_;
  const INT64 size_;
  INT64 pos_ = 0, base_ = 0;
  size_t len_ = 0;
  uint8_t window_[64 * 1024];
};

RawMetadata metadata_of(LibRaw& opened);

RawMetadata read_metadata_core(std::span<const uint8_t> raw) {
  if (raw.data() == nullptr || raw.empty()) return {};
  RawBytes bytes(raw);
  auto lr = new_processor();
  if (open(*lr, bytes) != LIBRAW_SUCCESS) return {};
  return metadata_of(*lr);
}

RawMetadata read_metadata_file_core(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  auto stream = std::make_unique<FileStream>(fd, INT64(st.st_size));  // outlives the processor that reads it
  auto lr = new_processor();
  if (lr->open_datastream(stream.get()) != LIBRAW_SUCCESS) return {};
  return metadata_of(*lr);
}

RawMetadata metadata_of(LibRaw& opened) {
  RawMetadata m;
  const auto& d = opened.imgdata;

  const std::string make = c_text(d.idata.make, sizeof d.idata.make);
  const std::string model = c_text(d.idata.model, sizeof d.idata.model);
  const std::string camera = raw_camera_name(make, model);
  // The maker-note lens name; files that carry the lens only in EXIF LensModel have it in the
  // general lens field instead.
  std::string lens = c_text(d.lens.makernotes.Lens, sizeof d.lens.makernotes.Lens);
  if (lens.empty()) lens = c_text(d.lens.Lens, sizeof d.lens.Lens);

  const float iso = d.other.iso_speed, aperture = d.other.aperture, focal = d.other.focal_len;
  m.iso = iso > 0 ? uint32_t(iso) : 0;
  m.aperture_x100 = aperture > 0 ? uint32_t(std::trunc(aperture * 100.0f + 0.5f)) : 0;
  m.focal_length_x10 = focal > 0 ? uint32_t(std::trunc(focal * 10.0f + 0.5f)) : 0;
  const std::string shutter = raw_shutter_text(d.other.shutter);
  const std::string taken = raw_capture_time_text(int64_t(d.other.timestamp));

  m.width = d.sizes.raw_width ? d.sizes.raw_width : d.sizes.width;
  m.height = d.sizes.raw_height ? d.sizes.raw_height : d.sizes.height;
  if (m.width) m.flags |= RawMetadata::kWidth;
  if (m.height) m.flags |= RawMetadata::kHeight;
  if (m.iso) m.flags |= RawMetadata::kIso;
  if (aperture > 0) m.flags |= RawMetadata::kAperture;
  if (focal > 0) m.flags |= RawMetadata::kFocalLength;
  if (!shutter.empty()) m.flags |= RawMetadata::kShutter;
  if (!taken.empty()) m.flags |= RawMetadata::kCaptureTime;

  for (const std::string* t : std::initializer_list<const std::string*>{&camera, &lens, &taken, &shutter}) {
    m.text.insert(m.text.end(), t->begin(), t->end());
    m.text.push_back(0);
  }
  return m;
}

std::string ascii_upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

}  // namespace

bool raw_frame_within_budget(uint64_t raw_width, uint64_t raw_height) {
  return raw_width != 0 && raw_height != 0 && raw_width * raw_height <= kMaxRawFramePixels;
}

std::string raw_camera_name(std::string_view make, std::string_view model) {
  if (make.empty()) return std::string(model);
  if (model.empty()) return std::string(make);
  if (ascii_upper(model).starts_with(ascii_upper(make))) return std::string(model);
  return std::string(make) + " " + std::string(model);
}

std::string raw_shutter_text(float seconds) {
  if (!(seconds > 0)) return {};
  if (seconds >= 1.0f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fs", double(seconds));
    return buf;
  }
  // A whole reciprocal (up to float rounding) reads "1/N" at any time below a second; other times
  // as the JPEG reader shows them (0.8 s is "0.8", not "1/1").
  const float inverse = 1.0f / seconds, whole = std::round(inverse);
  if (whole >= 1.0f && std::fabs(inverse - whole) <= whole * 1e-3f) return reciprocal_exposure_text(double(seconds));
  return exposure_text(double(seconds));
}

std::string raw_capture_time_text(int64_t timestamp) {
  if (timestamp < 1) return {};
  const std::time_t t = std::time_t(timestamp);
  std::tm local{};
  if (!localtime_r(&t, &local)) return {};
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

std::vector<uint8_t> decode_raw_preview(std::span<const uint8_t> raw, uint32_t& width, uint32_t& height) {
  width = height = 0;
  auto out = guarded("decode_raw_preview", std::vector<uint8_t>{}, [&] { return decode_raw_core(raw, width, height); });
  if (out.empty()) width = height = 0;
  return out;
}

std::vector<uint16_t> decode_raw_to_rgb16(std::span<const uint8_t> raw, uint32_t& width, uint32_t& height) {
  width = height = 0;
  auto out = guarded("decode_raw_to_rgb16", std::vector<uint16_t>{}, [&] { return decode_rgb16_core(raw, width, height); });
  if (out.empty()) width = height = 0;
  return out;
}

RawMetadata read_raw_metadata(std::span<const uint8_t> raw) {
  return guarded("read_raw_metadata", RawMetadata{}, [&] { return read_metadata_core(raw); });
}

RawMetadata read_raw_metadata_file(int fd) {
  return guarded("read_raw_metadata", RawMetadata{}, [&] { return read_metadata_file_core(fd); });
}

}  // namespace orvelo::engine
