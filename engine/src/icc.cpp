#include "orvelo/icc.h"

#include <lcms2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "guard.h"

namespace orvelo::engine {
namespace {

// Built on first use and kept for the process's life; a failed build is tried again next time.
std::mutex g_srgb_mutex;
cmsHPROFILE g_srgb = nullptr;

cmsHPROFILE cached_srgb() {
  std::lock_guard lock(g_srgb_mutex);
  if (!g_srgb) g_srgb = cmsCreate_sRGBProfile();
  return g_srgb;
}

struct ProfileClose {
  void operator()(void* h) const { cmsCloseProfile(h); }
};
using Profile = std::unique_ptr<void, ProfileClose>;

Profile open_profile(std::span<const uint8_t> bytes) {
  return Profile(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
}

constexpr uint8_t kIccSignature[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// The JPEG's bytes as the scan below reads them: one byte at a position, a run compared, a piece
// taken. Bytes are reached in increasing order, apart from the few a segment's header looks at.
class SpanBytes {
 public:
  explicit SpanBytes(std::span<const uint8_t> d) : d_(d) {}
  size_t size() const { return d_.size(); }
  uint8_t at(size_t i) { return d_[i]; }
  bool equals(size_t i, const uint8_t* what, size_t n) { return std::memcmp(&d_[i], what, n) == 0; }
  std::span<const uint8_t> piece(size_t i, size_t n) { return d_.subspan(i, n); }

 private:
  std::span<const uint8_t> d_;
};

// A file open for reading, read by offset through a window: the scan never reads past the first
// scan's start, and only the profile's own chunks are kept, so the file is never loaded whole.
class FileBytes {
 public:
  FileBytes(int fd, size_t size) : fd_(fd), size_(size) {}
  size_t size() const { return size_; }
  uint8_t at(size_t i) {
    if (i < base_ || i >= base_ + len_) fill(i);
    return window_[i - base_];
  }
  bool equals(size_t i, const uint8_t* what, size_t n) {
    for (size_t k = 0; k < n; ++k)
      if (at(i + k) != what[k]) return false;
    return true;
  }
  std::vector<uint8_t> piece(size_t i, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::pread(fd_, out.data() + got, n - got, off_t(i + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("file shrank while it was read");
      got += size_t(r);
    }
    return out;
  }

 private:
  void fill(size_t at) {
    base_ = at;
    len_ = 0;
    while (len_ == 0) {
      const ssize_t r = ::pread(fd_, window_, std::min(sizeof window_, size_ - at), off_t(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw std::runtime_error("file shrank while it was read");
      len_ = size_t(r);
    }
  }
  const int fd_;
  const size_t size_;
  size_t base_ = 0, len_ = 0;
  uint8_t window_[64 * 1024];
};

template <class Bytes>
std::vector<uint8_t> extract_core(Bytes& d) {
  const size_t len = d.size();
  if (len < 4 || d.at(0) != 0xFF || d.at(1) != 0xD8) return {};
  std::map<uint8_t, decltype(d.piece(0, 0))> pieces;
  unsigned total = 0;
  if (len >= 6) {
    size_t pos = 2;
    for (;;) {
      while (pos < len && d.at(pos) != 0xFF) ++pos;
      if (pos >= len) break;
      while (pos < len && d.at(pos) == 0xFF) ++pos;
      if (pos >= len) break;
      const uint8_t m = d.at(pos);
      const size_t next = pos + 1;
      if (m == 0xD9 || m == 0xDA) break;  // end of image, start of scan: entropy data is never read
      size_t end;
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        end = next;
      } else {
        if (next + 2 > len) break;
        const size_t L = size_t(d.at(next)) << 8 | d.at(next + 1);
        if (L < 2) break;
        end = next + L;
        if (end > len) break;
        if (m == 0xE2 && L - 2 >= 14 && d.equals(next + 2, kIccSignature, sizeof kIccSignature)) {
          const uint8_t seq = d.at(next + 14), count = d.at(next + 15);
          if (seq >= 1 && count >= 1 && seq <= count) {
            pieces[seq] = d.piece(next + 16, end - (next + 16));
            total = count;
          }
        }
      }
      if (end + 3 < len) pos = end;
      else break;
    }
  }
  if (pieces.empty() || total == 0 || pieces.size() != total) return {};
  size_t size = 0;
  for (unsigned seq = 1; seq <= total; ++seq) {
    auto it = pieces.find(uint8_t(seq));
    if (it == pieces.end()) return {};
    size += it->second.size();
  }
  std::vector<uint8_t> profile;
  profile.reserve(size);
  for (auto& [seq, piece] : pieces) profile.insert(profile.end(), piece.begin(), piece.end());
  return profile;
}

std::string description_core(std::span<const uint8_t> bytes) {
  if (bytes.data() == nullptr || bytes.size() < kIccHeaderBytes) return {};
  Profile h = open_profile(bytes);
  if (!h) return {};
  constexpr size_t kChars = 256;
  wchar_t wide[kChars] = {};
  char narrow[512] = {};
  cmsGetProfileInfo(h.get(), cmsInfoDescription, "en", "US", wide, sizeof wide);
  const bool use_wide = wide[0] != 0;
  if (!use_wide) cmsGetProfileInfoASCII(h.get(), cmsInfoDescription, "en", "US", narrow, sizeof narrow);
  h.reset();
  std::string out;
  for (size_t i = 0; i < kChars; ++i) {
    const unsigned long c = use_wide ? static_cast<unsigned long>(wide[i]) : static_cast<unsigned char>(narrow[i]);
    if (c == 0) break;
    if (c < 128) out.push_back(char(c));
  }
  return out;
}

}  // namespace

void apply_icc_to_srgb(uint8_t* rgba, size_t pixel_count, std::span<const uint8_t> profile) {
  if (rgba == nullptr || pixel_count == 0 || profile.data() == nullptr || profile.size() < kIccHeaderBytes) return;
  Profile in = open_profile(profile);
  if (!in) return;
  cmsHPROFILE srgb = cached_srgb();
  if (!srgb) return;
  // Without cmsFLAGS_COPY_ALPHA the fourth byte is not written, so alpha keeps its values; a
  // profile that is not RGB makes the creation fail and the pixels stay as they are.
  cmsHTRANSFORM xf = cmsCreateTransform(in.get(), TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL, 0);
  if (!xf) return;
  // In place, one call for any buffer the pixel limits allow.
  constexpr size_t kMaxPerCall = std::numeric_limits<cmsUInt32Number>::max();
  for (size_t done = 0; done < pixel_count;) {
    const size_t n = std::min(pixel_count - done, kMaxPerCall);
    cmsDoTransform(xf, rgba + done * 4, rgba + done * 4, cmsUInt32Number(n));
    done += n;
  }
  cmsDeleteTransform(xf);
}

void apply_icc_transform(std::span<uint8_t> rgba, uint32_t, uint32_t, std::span<const uint8_t> profile) {
  if (rgba.empty() || profile.empty()) return;
  guarded_void("apply_icc_transform", [&] { apply_icc_to_srgb(rgba.data(), rgba.size() / 4, profile); });
}

std::string icc_profile_description(std::span<const uint8_t> profile) {
  return guarded("icc_profile_description", std::string{}, [&] { return description_core(profile); });
}

std::vector<uint8_t> extract_icc_from_jpeg(std::span<const uint8_t> jpeg) {
  return guarded("extract_icc_from_jpeg", std::vector<uint8_t>{}, [&] {
    if (jpeg.data() == nullptr) return std::vector<uint8_t>{};
    SpanBytes bytes(jpeg);
    return extract_core(bytes);
  });
}

std::vector<uint8_t> extract_icc_from_jpeg_file(int fd, uint64_t size) {
  return guarded("extract_icc_from_jpeg", std::vector<uint8_t>{}, [&] {
    auto bytes = std::make_unique<FileBytes>(fd, size_t(size));
    return extract_core(*bytes);
  });
}

}  // namespace orvelo::engine
