// Bilateral filter over RGBA8. Every pixel's sums are accumulated in the same neighbour order (dy outer,
// dx inner) with the same float operations whichever loop computes it, so the bytes do not depend on how the
// work is laid out, on the vector path or on the number of threads.
#include "orvelo/denoise.h"

#include <algorithm>
#include <cmath>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "denoise_paths.h"

namespace orvelo::engine {
namespace {

constexpr int kMaxRadius = 4;
constexpr int kMaxSide = 2 * kMaxRadius + 1;
constexpr int kMaxColourDistance = 3 * 255 * 255;  // squared RGB distance, an exact integer in float
constexpr int kSegment = 256;                      // portable path: pixels handled together, sums kept in L1
constexpr int kBandRows = 32;                      // vector path: rows and columns of one block of work
constexpr int kTileColumns = 1024;

struct Filter {
  const uint8_t* in;
  int width, height, r, side;
  const float* kernel;  // side x side spatial weights
  const float* range;   // range weight of every colour distance
};

// The clamped source rows y - r .. y + r.
void neighbour_rows(const Filter& f, int y, const uint8_t** rows) {
  for (int dy = -f.r; dy <= f.r; ++dy) rows[dy + f.r] = f.in + size_t(std::clamp(y + dy, 0, f.height - 1)) * f.width * 4;
}

int colour_distance(const uint8_t* a, const uint8_t* b) {
  const int dr = b[0] - a[0], dg = b[1] - a[1], db = b[2] - a[2];
  return dr * dr + dg * dg + db * db;
}

uint8_t mean_to_byte(float sum, float total) {
  float v = sum / total;
  v = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
  return uint8_t(v + 0.5f);  // rounded: a flat image keeps its level
}

// One pixel with its neighbours clamped to the image (borders repeat outward).
void filter_pixel_clamped(const Filter& f, const uint8_t* const* rows, int x, uint8_t* o) {
  const uint8_t* c = rows[f.r] + size_t(x) * 4;
  float sr = 0.0f, sg = 0.0f, sb = 0.0f, total = 0.0f;
  for (int dy = 0; dy < f.side; ++dy) {
    const float* k = f.kernel + dy * f.side;
    for (int dx = -f.r; dx <= f.r; ++dx) {
      const int nx = std::clamp(x + dx, 0, f.width - 1);
      const uint8_t* p = rows[dy] + size_t(nx) * 4;
      const float w = f.range[colour_distance(c, p)] * k[dx + f.r];
      sr += float(p[0]) * w;
      sg += float(p[1]) * w;
      sb += float(p[2]) * w;
      total += w;
    }
  }
  o[0] = mean_to_byte(sr, total);
  o[1] = mean_to_byte(sg, total);
  o[2] = mean_to_byte(sb, total);
  o[3] = c[3];
}

// Portable path: pixels x0..x0+n-1, all at least r from the left and right edges. The pixel loop is innermost so
// each neighbour offset is one straight pass over the segment.
void filter_segment(const Filter& f, const uint8_t* const* rows, int x0, int n, uint8_t* out_row) {
  float sr[kSegment], sg[kSegment], sb[kSegment], total[kSegment];
  const uint8_t* centre = rows[f.r] + size_t(x0) * 4;
  for (int i = 0; i < n; ++i) sr[i] = sg[i] = sb[i] = total[i] = 0.0f;
  for (int dy = 0; dy < f.side; ++dy) {
    for (int dx = -f.r; dx <= f.r; ++dx) {
      const float k = f.kernel[dy * f.side + dx + f.r];
      const uint8_t* src = rows[dy] + size_t(x0 + dx) * 4;
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = src + i * 4;
        const float w = f.range[colour_distance(centre + i * 4, p)] * k;
        sr[i] += float(p[0]) * w;
        sg[i] += float(p[1]) * w;
        sb[i] += float(p[2]) * w;
        total[i] += w;
      }
    }
  }
  uint8_t* o = out_row + size_t(x0) * 4;
  for (int i = 0; i < n; ++i) {
    o[i * 4] = mean_to_byte(sr[i], total[i]);
    o[i * 4 + 1] = mean_to_byte(sg[i], total[i]);
    o[i * 4 + 2] = mean_to_byte(sb[i], total[i]);
    o[i * 4 + 3] = centre[i * 4 + 3];
  }
}

void filter_row_portable(const Filter& f, int y, uint8_t* out_row) {
  const uint8_t* rows[kMaxSide];
  neighbour_rows(f, y, rows);
  const int lo = std::min(f.r, f.width), hi = std::max(f.width - f.r, lo);
  for (int x = 0; x < lo; ++x) filter_pixel_clamped(f, rows, x, out_row + size_t(x) * 4);
  for (int x = lo; x < hi; x += kSegment) filter_segment(f, rows, x, std::min(kSegment, hi - x), out_row);
  for (int x = hi; x < f.width; ++x) filter_pixel_clamped(f, rows, x, out_row + size_t(x) * 4);
}

#if defined(__x86_64__)
// ---- vector path --------------------------------------------------------------------------------------------
// Eight pixels per step, one lane each, doing the scalar operations in the same order (no fused multiply-add).
//
// The range weight of a pair of pixels does not depend on which of the two is the centre. So for every row the
// weights towards the "forward" neighbours (right in the same row, and the rows below) are looked up once and
// kept; a pixel of a later row reads them back for its "backward" neighbours. Only pairs inside the image are
// shared: the top rows and the columns within r of the sides take their neighbours as written, clamped.

#define ORVELO_AVX2 __attribute__((target("avx2"), always_inline)) inline

ORVELO_AVX2 __m256 channel_avx2(__m256i px, int shift) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, shift), _mm256_set1_epi32(0xff)));
}

ORVELO_AVX2 __m256i load8(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

ORVELO_AVX2 __m256i mean_to_byte_avx2(__m256 sum, __m256 total) {
  const __m256 v = _mm256_div_ps(sum, total);
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(clamped, _mm256_set1_ps(0.5f)));
}

// Eight table entries. Plain loads: on many machines a gather instruction is slower than this.
ORVELO_AVX2 __m256 lookup8(const float* table, __m256i idx) {
  const __m128i lo = _mm256_castsi256_si128(idx), hi = _mm256_extracti128_si256(idx, 1);
  __m128 a = _mm_load_ss(table + uint32_t(_mm_cvtsi128_si32(lo)));
  a = _mm_insert_ps(a, _mm_load_ss(table + uint32_t(_mm_extract_epi32(lo, 1))), 0x10);
  a = _mm_insert_ps(a, _mm_load_ss(table + uint32_t(_mm_extract_epi32(lo, 2))), 0x20);
  a = _mm_insert_ps(a, _mm_load_ss(table + uint32_t(_mm_extract_epi32(lo, 3))), 0x30);
  __m128 b = _mm_load_ss(table + uint32_t(_mm_cvtsi128_si32(hi)));
  b = _mm_insert_ps(b, _mm_load_ss(table + uint32_t(_mm_extract_epi32(hi, 1))), 0x10);
  b = _mm_insert_ps(b, _mm_load_ss(table + uint32_t(_mm_extract_epi32(hi, 2))), 0x20);
  b = _mm_insert_ps(b, _mm_load_ss(table + uint32_t(_mm_extract_epi32(hi, 3))), 0x30);
  return _mm256_insertf128_ps(_mm256_castps128_ps256(a), b, 1);
}

// Range weight times spatial weight of eight pairs (c[i], p[i]).
ORVELO_AVX2 __m256 pair_weights(const Filter& f, __m256i c, __m256i p, __m256 k) {
  const __m256 dr = _mm256_sub_ps(channel_avx2(p, 0), channel_avx2(c, 0));
  const __m256 dg = _mm256_sub_ps(channel_avx2(p, 8), channel_avx2(c, 8));
  const __m256 db = _mm256_sub_ps(channel_avx2(p, 16), channel_avx2(c, 16));
  // Squares of integers up to 255 and their sum are exact in float: the same index as the integer sum.
  const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)), _mm256_mul_ps(db, db));
  return _mm256_mul_ps(lookup8(f.range, _mm256_cvttps_epi32(d)), k);
}

struct Sums {
  __m256 r, g, b, total;
};

ORVELO_AVX2 void accumulate(Sums& s, __m256i p, __m256 w) {
  s.r = _mm256_add_ps(s.r, _mm256_mul_ps(channel_avx2(p, 0), w));
  s.g = _mm256_add_ps(s.g, _mm256_mul_ps(channel_avx2(p, 8), w));
  s.b = _mm256_add_ps(s.b, _mm256_mul_ps(channel_avx2(p, 16), w));
  s.total = _mm256_add_ps(s.total, w);
}

ORVELO_AVX2 void store_pixels(uint8_t* o, const Sums& s, __m256i centre) {
  __m256i out = _mm256_and_si256(centre, _mm256_set1_epi32(int32_t(0xff000000u)));
  out = _mm256_or_si256(out, mean_to_byte_avx2(s.r, s.total));
  out = _mm256_or_si256(out, _mm256_slli_epi32(mean_to_byte_avx2(s.g, s.total), 8));
  out = _mm256_or_si256(out, _mm256_slli_epi32(mean_to_byte_avx2(s.b, s.total), 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), out);
}

// Pixels x0..x1-1 of one row, all at least r from the sides, every weight looked up. Answers the first pixel not done.
__attribute__((target("avx2"))) int filter_direct_avx2(const Filter& f, const uint8_t* const* rows, int x0, int x1,
                                                        uint8_t* out_row) {
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    const __m256i c = load8(rows[f.r] + size_t(x) * 4);
    Sums s{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int dy = 0; dy < f.side; ++dy) {
      const uint8_t* row = rows[dy] + size_t(x - f.r) * 4;
      for (int j = 0; j < f.side; ++j) {
        const __m256i p = load8(row + size_t(j) * 4);
        accumulate(s, p, pair_weights(f, c, p, _mm256_set1_ps(f.kernel[dy * f.side + j])));
      }
    }
    store_pixels(out_row + size_t(x) * 4, s, c);
  }
  return x;
}

// The forward offsets (dx, dy): right in the same row, then every offset of the rows below.
struct Offsets {
  int count = 0;
  int dx[kMaxSide * kMaxSide], dy[kMaxSide * kMaxSide];
  int index[kMaxSide * kMaxSide];  // per (dy + r, dx + r): the forward offset itself or its mirror; -1 at the centre

  explicit Offsets(int r) {
    const int side = 2 * r + 1;
    for (int oy = 0; oy <= r; ++oy)
      for (int ox = (oy == 0 ? 1 : -r); ox <= r; ++ox) {
        dx[count] = ox;
        dy[count] = oy;
        index[(oy + r) * side + ox + r] = count;
        index[(-oy + r) * side - ox + r] = count;
        ++count;
      }
    index[r * side + r] = -1;
  }
};

// The columns of a block whose forward weights towards offset dx are kept: those read back by the block's pixels.
inline int kept_lo(int ax, int dx) { return ax - std::max(dx, 0); }
inline int kept_hi(int bx, int dx) { return bx + std::max(-dx, 0); }

// Scratch of one thread: the kept forward weights of the last r + 1 rows and the colours of the last 2r + 1 source
// rows as float planes, both over the columns a block reads.
struct BlockStore {
  std::vector<float> kept, planes;
  int plane_row[kMaxSide];
};

// Red, green and blue of source row `src` as floats over columns base .. base + span - 1, indexed by column.
__attribute__((target("avx2"))) const float* source_plane(const Filter& f, BlockStore& store, int src, int base, int span) {
  const int slot = src % f.side;
  float* p = store.planes.data() + size_t(slot) * 3 * span;
  if (store.plane_row[slot] != src) {
    const uint8_t* row = f.in + (size_t(src) * f.width + base) * 4;
    int i = 0;
    for (; i + 8 <= span; i += 8) {
      const __m256i px = load8(row + size_t(i) * 4);
      _mm256_storeu_ps(p + i, channel_avx2(px, 0));
      _mm256_storeu_ps(p + span + i, channel_avx2(px, 8));
      _mm256_storeu_ps(p + 2 * span + i, channel_avx2(px, 16));
    }
    for (; i < span; ++i)
      for (int c = 0; c < 3; ++c) p[c * span + i] = float(row[i * 4 + c]);
    store.plane_row[slot] = src;
  }
  return p - base;
}

// Rows y0..y1-1, columns x0..x1-1.
__attribute__((target("avx2"))) void filter_block_avx2(const Filter& f, const Offsets& off, int y0, int y1, int x0, int x1,
                                                        BlockStore& store, uint8_t* out) {
  const int r = f.r, side = f.side;
  const int ax = std::max(x0, r), bx = std::min(x1, f.width - r);  // columns whose neighbours need no clamping
  const uint8_t* rows[kMaxSide];
  const size_t row_bytes = size_t(f.width) * 4;

  for (int y = y0; y < y1; ++y) {
    neighbour_rows(f, y, rows);
    uint8_t* out_row = out + size_t(y) * row_bytes;
    for (int x = x0; x < std::min(ax, x1); ++x) filter_pixel_clamped(f, rows, x, out_row + size_t(x) * 4);
    for (int x = std::max(bx, x0); x < x1; ++x) filter_pixel_clamped(f, rows, x, out_row + size_t(x) * 4);
  }
  if (ax >= bx) return;

  // Everything below reads and keeps columns base .. base + span - 1 only.
  const int base = ax - r, span = bx - ax + 2 * r;
  store.kept.resize(size_t(r + 1) * off.count * span);
  store.planes.resize(size_t(side) * 3 * span);
  std::fill_n(store.plane_row, kMaxSide, -1);
  auto kept = [&](int y, int oi) { return store.kept.data() + (size_t(y % (r + 1)) * off.count + oi) * span - base; };
  auto plane = [&](int src) { return source_plane(f, store, src, base, span); };
  const float centre_weight = f.range[0] * f.kernel[r * side + r];

  for (int y = std::max(y0 - r, 0); y < y1; ++y) {
    neighbour_rows(f, y, rows);
    const float* planes[kMaxSide];
    for (int i = 0; i < side; ++i) planes[i] = plane(std::clamp(y - r + i, 0, f.height - 1));

    // Forward weights of row y.
    const float* cp = planes[r];
    for (int oi = 0; oi < off.count; ++oi) {
      const int dx = off.dx[oi], dy = off.dy[oi];
      const __m256 k = _mm256_set1_ps(f.kernel[(dy + r) * side + dx + r]);
      const float* np = planes[dy + r] + dx;
      float* w = kept(y, oi);
      const int hi = kept_hi(bx, dx);
      int x = kept_lo(ax, dx);
      for (; x + 8 <= hi; x += 8) {
        const __m256 dr = _mm256_sub_ps(_mm256_loadu_ps(np + x), _mm256_loadu_ps(cp + x));
        const __m256 dg = _mm256_sub_ps(_mm256_loadu_ps(np + span + x), _mm256_loadu_ps(cp + span + x));
        const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(np + 2 * span + x), _mm256_loadu_ps(cp + 2 * span + x));
        const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)), _mm256_mul_ps(db, db));
        _mm256_storeu_ps(w + x, _mm256_mul_ps(lookup8(f.range, _mm256_cvttps_epi32(d)), k));
      }
      const uint8_t* crow = rows[r];
      const uint8_t* nrow = rows[dy + r] + dx * 4;
      for (; x < hi; ++x) w[x] = f.range[colour_distance(crow + size_t(x) * 4, nrow + size_t(x) * 4)] * _mm256_cvtss_f32(k);
    }
    if (y < y0) continue;

    uint8_t* out_row = out + size_t(y) * row_bytes;
    if (y < r) {  // backward rows would be clamped
      const int x = filter_direct_avx2(f, rows, ax, bx, out_row);
      for (int i = x; i < bx; ++i) filter_pixel_clamped(f, rows, i, out_row + size_t(i) * 4);
      continue;
    }
    // Where the weight of neighbour (dx, dy) of pixel x is kept, indexed by x; null at the centre.
    const float* weights[kMaxSide * kMaxSide];
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        const int oi = off.index[(dy + r) * side + dx + r];
        weights[(dy + r) * side + dx + r] = oi < 0 ? nullptr : (dy > 0 || (dy == 0 && dx > 0)) ? kept(y, oi) : kept(y + dy, oi) + dx;
      }
    int x = ax;
    // Two groups of eight at a time: their sums are independent chains, which hides the latency of the adds.
    for (; x + 16 <= bx; x += 16) {
      Sums s{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      Sums t = s;
      for (int dy = 0; dy < side; ++dy) {
        const float* p = planes[dy] + x - r;
        const float* const* wrow = weights + dy * side;
        for (int j = 0; j < side; ++j) {
          const __m256 w = wrow[j] ? _mm256_loadu_ps(wrow[j] + x) : _mm256_set1_ps(centre_weight);
          const __m256 v = wrow[j] ? _mm256_loadu_ps(wrow[j] + x + 8) : _mm256_set1_ps(centre_weight);
          s.r = _mm256_add_ps(s.r, _mm256_mul_ps(_mm256_loadu_ps(p + j), w));
          t.r = _mm256_add_ps(t.r, _mm256_mul_ps(_mm256_loadu_ps(p + j + 8), v));
          s.g = _mm256_add_ps(s.g, _mm256_mul_ps(_mm256_loadu_ps(p + span + j), w));
          t.g = _mm256_add_ps(t.g, _mm256_mul_ps(_mm256_loadu_ps(p + span + j + 8), v));
          s.b = _mm256_add_ps(s.b, _mm256_mul_ps(_mm256_loadu_ps(p + 2 * span + j), w));
          t.b = _mm256_add_ps(t.b, _mm256_mul_ps(_mm256_loadu_ps(p + 2 * span + j + 8), v));
          s.total = _mm256_add_ps(s.total, w);
          t.total = _mm256_add_ps(t.total, v);
        }
      }
      store_pixels(out_row + size_t(x) * 4, s, load8(rows[r] + size_t(x) * 4));
      store_pixels(out_row + size_t(x + 8) * 4, t, load8(rows[r] + size_t(x + 8) * 4));
    }
    for (; x + 8 <= bx; x += 8) {
      Sums s{_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (int dy = 0; dy < side; ++dy) {
        const float* p = planes[dy] + x - r;
        const float* const* wrow = weights + dy * side;
        for (int j = 0; j < side; ++j) {
          const __m256 w = wrow[j] ? _mm256_loadu_ps(wrow[j] + x) : _mm256_set1_ps(centre_weight);
          s.r = _mm256_add_ps(s.r, _mm256_mul_ps(_mm256_loadu_ps(p + j), w));
          s.g = _mm256_add_ps(s.g, _mm256_mul_ps(_mm256_loadu_ps(p + span + j), w));
          s.b = _mm256_add_ps(s.b, _mm256_mul_ps(_mm256_loadu_ps(p + 2 * span + j), w));
          s.total = _mm256_add_ps(s.total, w);
        }
      }
      store_pixels(out_row + size_t(x) * 4, s, load8(rows[r] + size_t(x) * 4));
    }
    for (; x < bx; ++x) {
      float sr = 0.0f, sg = 0.0f, sb = 0.0f, total = 0.0f;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const uint8_t* p = rows[dy + r] + size_t(x + dx) * 4;
          const float* kw = weights[(dy + r) * side + dx + r];
          const float w = kw ? kw[x] : centre_weight;
          sr += float(p[0]) * w;
          sg += float(p[1]) * w;
          sb += float(p[2]) * w;
          total += w;
        }
      uint8_t* o = out_row + size_t(x) * 4;
      o[0] = mean_to_byte(sr, total);
      o[1] = mean_to_byte(sg, total);
      o[2] = mean_to_byte(sb, total);
      o[3] = rows[r][size_t(x) * 4 + 3];
    }
  }
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// A zero-filled buffer; a large one asks for huge pages before it is first touched (faulting in 4 KiB pages
// costs more than the filter on small strengths).
std::vector<uint8_t> zeroed_output(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  constexpr uintptr_t kPage = 4096;
  if (n >= (size_t(4) << 20)) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(out.data()) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(out.data()) + n) & ~(kPage - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
  out.resize(n);
  return out;
}

}  // namespace

std::vector<uint8_t> magic_denoise(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma_spatial,
                                   float sigma_range, uint32_t radius) {
  return magic_denoise_paths(rgba, width, height, sigma_spatial, sigma_range, radius, true);
}

std::vector<uint8_t> magic_denoise_paths(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, float sigma_spatial,
                                         float sigma_range, uint32_t radius, bool allow_simd) {
  std::vector<uint8_t> out = zeroed_output(size_t(width) * height * 4);
  if (out.empty() || rgba.size() < out.size()) return out;
  const int r = int(std::clamp<uint32_t>(radius, 1, kMaxRadius));
  const int side = 2 * r + 1;

  std::vector<float> kernel(size_t(side) * side);
  const float s = -0.5f / (sigma_spatial * sigma_spatial);
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) kernel[size_t(dy + r) * side + dx + r] = std::exp(s * float(dy * dy + dx * dx));

  // The colour distance is an integer, so its range weight e^(q d) can be looked up instead of computed per neighbour.
  const float q = -0.5f / (sigma_range * sigma_range);
  std::vector<float> range(kMaxColourDistance + 1);
  for (int d = 0; d <= kMaxColourDistance; ++d) range[d] = std::exp(q * float(d));

  const Filter f{rgba.data(), int(width), int(height), r, side, kernel.data(), range.data()};
  uint8_t* dst = out.data();
#if defined(__x86_64__)
  if (allow_simd && cpu_has_avx2()) {
    const Offsets off(r);
    const int bands = (f.height + kBandRows - 1) / kBandRows, tiles = (f.width + kTileColumns - 1) / kTileColumns;
    tbb::enumerable_thread_specific<BlockStore> stores;
    tbb::parallel_for(tbb::blocked_range<int>(0, bands * tiles, 1), [&](const tbb::blocked_range<int>& blocks) {
      BlockStore& store = stores.local();
      for (int b = blocks.begin(); b < blocks.end(); ++b) {
        const int y0 = (b / tiles) * kBandRows, x0 = (b % tiles) * kTileColumns;
        const int y1 = std::min(y0 + kBandRows, f.height), x1 = std::min(x0 + kTileColumns, f.width);
        filter_block_avx2(f, off, y0, y1, x0, x1, store, dst);
      }
    });
    return out;
  }
#endif
  (void)allow_simd;
  tbb::parallel_for(tbb::blocked_range<int>(0, f.height), [&](const tbb::blocked_range<int>& rows) {
    for (int y = rows.begin(); y < rows.end(); ++y) filter_row_portable(f, y, dst + size_t(y) * width * 4);
  });
  return out;
}

}  // namespace orvelo::engine
