#include "orvelo/icc.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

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

std::vector<uint8_t> extract_core(std::span<const uint8_t> d) {
  const size_t len = d.size();
  if (d.data() == nullptr || len < 4 || d[0] != 0xFF || d[1] != 0xD8) return {};
  std::map<uint8_t, std::span<const uint8_t>> pieces;
  unsigned total = 0;
  if (len >= 6) {
    size_t pos = 2;
    for (;;) {
      while (pos < len && d[pos] != 0xFF) ++pos;
      if (pos >= len) break;
      while (pos < len && d[pos] == 0xFF) ++pos;
      if (pos >= len) break;
      const uint8_t m = d[pos];
      const size_t next = pos + 1;
      if (m == 0xD9 || m == 0xDA) break;  // end of image, start of scan: entropy data is never read
      size_t end;
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        end = next;
      } else {
        if (next + 2 > len) break;
        const size_t L = size_t(d[next]) << 8 | d[next + 1];
        if (L < 2) break;
        end = next + L;
        if (end > len) break;
        if (m == 0xE2 && L - 2 >= 14 && std::memcmp(&d[next + 2], kIccSignature, sizeof kIccSignature) == 0) {
          const uint8_t seq = d[next + 14], count = d[next + 15];
          if (seq >= 1 && count >= 1 && seq <= count) {
            pieces[seq] = d.subspan(next + 16, end - (next + 16));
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
  return guarded("extract_icc_from_jpeg", std::vector<uint8_t>{}, [&] { return extract_core(jpeg); });
}

}  // namespace orvelo::engine
