// PSD / PSB reader. Every length is checked against the bytes that are really there, and the
// decoded pixel memory of the whole document is capped, so a hostile file fails with a sentence.
#include <zlib.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "commands/psd_codec.h"
#include "core/large_memory.h"

namespace orvelo::psd {
namespace {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void bad(const std::string& what) { throw ParseError(what); }

// A bounded view of the file; every read checks the bytes left.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_ - pos_; }
  size_t pos() const { return pos_; }
  const uint8_t* here() const { return p_ + pos_; }
  void need(uint64_t n, const char* what) const {
    if (left() < n) bad(std::string("unexpected end of data in ") + what);
  }
  void skip(uint64_t n, const char* what) {
    need(n, what);
    pos_ += size_t(n);
  }
  uint8_t u8(const char* what) {
    need(1, what);
    return p_[pos_++];
  }
  uint16_t u16(const char* what) {
    need(2, what);
    uint16_t v = uint16_t(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u32(const char* what) {
    need(4, what);
    uint32_t v = uint32_t(p_[pos_]) << 24 | uint32_t(p_[pos_ + 1]) << 16 | uint32_t(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return v;
  }
  uint64_t u64(const char* what) {
    uint64_t hi = u32(what);
    return hi << 32 | u32(what);
  }
  int16_t i16(const char* what) { return int16_t(u16(what)); }
  int32_t i32(const char* what) { return int32_t(u32(what)); }
  std::string sig(const char* what) {
    need(4, what);
    std::string s(reinterpret_cast<const char*>(p_ + pos_), 4);
    pos_ += 4;
    return s;
  }
  // A sub-cursor over the next `n` bytes, which this cursor then skips.
  Cursor take(uint64_t n, const char* what) {
    need(n, what);
    Cursor c(p_ + pos_, size_t(n));
    pos_ += size_t(n);
    return c;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

enum Mode : uint16_t { kBitmap = 0, kGray = 1, kIndexed = 2, kRgb = 3, kCmyk = 4 };

struct Header {
  uint16_t version = 1;
  uint16_t channels = 0;
  uint32_t width = 0, height = 0;
  uint16_t depth = 8;
  uint16_t mode = kRgb;
  std::array<uint8_t, 768> palette{};
  bool psb() const { return version == 2; }
  uint32_t max_side() const { return psb() ? 300000 : 30000; }
};

struct ChannelInfo {
  int16_t id;
  uint64_t length;  // compression word included
};

struct Record {
  int32_t top, left, bottom, right;
  std::vector<ChannelInfo> channels;
  uint8_t opacity;
  uint8_t flags;
  std::string pascal_name;
  std::optional<std::string> unicode_name;
  uint32_t section = 0;  // 1, 2 open or closed group, 3 end-of-group divider
};

// Mac OS Roman, code points of bytes 0x80..0xFF.
constexpr uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7,
    0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5,
    0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9,
    0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248,
    0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7,
    0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD,
    0x02DB, 0x02C7};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string mac_roman_to_utf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) append_utf8(out, c < 0x80 ? c : kMacRoman[c - 0x80]);
  return out;
}

std::string utf16be_to_utf8(Cursor& c, uint32_t units) {
  std::string out;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t u = c.u16("layer unicode name");
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && c.left() >= 2) {
      const uint32_t lo = uint32_t(c.here()[0] << 8 | c.here()[1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c.skip(2, "layer unicode name");
        ++i;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        u = 0xFFFD;
      }
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    if (u == 0 && i + 1 == units) break;  // some writers count a terminating NUL
    append_utf8(out, u);
  }
  return out;
}

// Keys whose length field is 8 bytes in a PSB file.
bool long_length_key(const std::string& key) {
  static const char* keys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn", "Alph", "FMsk", "lnk2",
                               "FEid", "FXid", "PxSD"};
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

bool is_block_sig(const uint8_t* p) { return std::memcmp(p, "8BIM", 4) == 0 || std::memcmp(p, "8B64", 4) == 0; }

struct Block {
  std::string key;
  Cursor data;
};

// Reads the next additional-information block, or none at the end of the area. Writers differ
// in how they pad blocks, so up to three filler bytes before a signature are skipped.
std::optional<Block> next_block(Cursor& c, const Header& h) {
  size_t filler = 0;
  while (filler < 4 && c.left() >= filler + 12 && !is_block_sig(c.here() + filler)) ++filler;
  if (filler == 4 || c.left() < filler + 12) return std::nullopt;
  c.skip(filler, "layer information");
  c.sig("layer information");
  std::string key = c.sig("layer information");
  const uint64_t len = h.psb() && long_length_key(key) ? c.u64("layer information") : c.u32("layer information");
  if (len > c.left()) bad("additional layer information '" + key + "' is longer than its section");
  return Block{std::move(key), c.take(len, "layer information")};
}

Record read_record(Cursor& c, const Header& h, size_t index) {
  Record r{};
  r.top = c.i32("layer record");
  r.left = c.i32("layer record");
  r.bottom = c.i32("layer record");
  r.right = c.i32("layer record");
  const uint16_t n = c.u16("layer record");
  if (n > 56) bad("layer " + std::to_string(index) + " has " + std::to_string(n) + " channels (at most 56)");
  for (uint16_t i = 0; i < n; ++i) {
    ChannelInfo ch;
    ch.id = c.i16("layer channel list");
    ch.length = h.psb() ? c.u64("layer channel list") : c.u32("layer channel list");
    r.channels.push_back(ch);
  }
  const std::string sig = c.sig("layer record");
  if (sig != "8BIM" && sig != "8B64") bad("layer " + std::to_string(index) + " has no blend mode signature");
  c.sig("layer record");  // blend key: not part of the document we answer
  r.opacity = c.u8("layer record");
  c.u8("layer record");  // clipping
  r.flags = c.u8("layer record");
  c.u8("layer record");  // filler
  const uint32_t extra_len = c.u32("layer record");
  Cursor extra = c.take(extra_len, "layer extra data");
  extra.skip(extra.u32("layer mask data"), "layer mask data");
  extra.skip(extra.u32("layer blending ranges"), "layer blending ranges");
  const uint8_t name_len = extra.u8("layer name");
  extra.need(name_len, "layer name");
  r.pascal_name.assign(reinterpret_cast<const char*>(extra.here()), name_len);
  const size_t padded = (size_t(name_len) + 1 + 3) / 4 * 4;
  extra.skip(std::min<size_t>(padded - 1, extra.left()), "layer name");
  while (auto b = next_block(extra, h)) {
    if (b->key == "luni" && b->data.left() >= 4) {
      const uint32_t units = b->data.u32("layer unicode name");
      if (uint64_t(units) * 2 > b->data.left()) bad("layer " + std::to_string(index) + " unicode name is longer than its block");
      r.unicode_name = utf16be_to_utf8(b->data, units);
    } else if ((b->key == "lsct" || b->key == "lsdk") && b->data.left() >= 4) {
      r.section = b->data.u32("section divider");
    }
  }
  return r;
}

// Bytes of one row of w samples as stored (bitmap rows are padded to whole bytes).
uint64_t stored_row_bytes(const Header& h, uint32_t w) {
  return h.depth == 1 ? (uint64_t(w) + 7) / 8 : uint64_t(w) * (h.depth / 8);
}

// The fewest bytes that deflate can turn into `n` bytes: a match of 258 bytes costs at least two
// bits, so no stream inflates more than 1032-fold.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The fewest bytes of PackBits that can hold a row of `n` bytes: two per run of at most 128.
uint64_t min_packbits_row(uint64_t n) { return (n + 127) / 128 * 2; }

std::string rect_text(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Refuses channel data that cannot hold a w x h rectangle, from its length and row table alone,
// before anything is allocated for it.
void check_channel_fits(Cursor data, const Header& h, uint32_t w, uint32_t hgt, size_t index) {
  const uint16_t compression = data.u16("channel data");
  const uint64_t row_bytes = stored_row_bytes(h, w), total = row_bytes * hgt;
  const std::string layer = "layer " + std::to_string(index);
  switch (compression) {
    case 0:
      if (data.left() < total) bad("raw channel data is shorter than its rectangle");
      return;
    case 1: {
      const uint64_t count_bytes = uint64_t(hgt) * (h.psb() ? 4 : 2);
      if (count_bytes > data.left()) bad(layer + " RLE row table is longer than its channel data");
      Cursor counts = data.take(count_bytes, "RLE row lengths");
      const uint64_t min_row = min_packbits_row(row_bytes);
      uint64_t sum = 0;
      for (uint32_t y = 0; y < hgt; ++y) {
        const uint32_t len = h.psb() ? counts.u32("RLE row lengths") : counts.u16("RLE row lengths");
        if (len < min_row)
          bad(layer + " RLE row " + std::to_string(y) + " of " + std::to_string(len) + " bytes cannot hold " +
              std::to_string(row_bytes) + " bytes");
        sum += len;
      }
      if (sum > data.left()) bad("RLE row lengths exceed the channel data");
      return;
    }
    case 2:
    case 3:
      if (data.left() < total / kMaxDeflateRatio)
        bad(layer + " ZIP channel data of " + std::to_string(data.left()) + " bytes cannot hold a " + rect_text(w, hgt) +
            " rectangle");
      return;
    default: bad("unsupported channel compression " + std::to_string(compression));
  }
}

void unpack_bits(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len) {
  size_t i = 0, o = 0;
  while (o < dst_len) {
    if (i >= src_len) bad("RLE row is shorter than its width");
    const int8_t n = int8_t(src[i++]);
    if (n >= 0) {
      const size_t cnt = size_t(n) + 1;
      if (i + cnt > src_len || o + cnt > dst_len) bad("RLE row does not match its width");
      std::memcpy(dst + o, src + i, cnt);
      i += cnt;
      o += cnt;
    } else if (n != -128) {
      const size_t cnt = size_t(1 - n);
      if (i >= src_len || o + cnt > dst_len) bad("RLE row does not match its width");
      std::memset(dst + o, src[i++], cnt);
      o += cnt;
    }
  }
}

void inflate_exact(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) bad("ZIP decoder could not start");
  size_t in_off = 0, out_off = 0;
  int rc = Z_OK;
  while (out_off < dst_len && rc == Z_OK) {
    const uInt in_chunk = uInt(std::min<size_t>(src_len - in_off, 1u << 30));
    const uInt out_chunk = uInt(std::min<size_t>(dst_len - out_off, 1u << 30));
    zs.next_in = const_cast<Bytef*>(src + in_off);
    zs.avail_in = in_chunk;
    zs.next_out = dst + out_off;
    zs.avail_out = out_chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    in_off += in_chunk - zs.avail_in;
    out_off += out_chunk - zs.avail_out;
    if (rc == Z_BUF_ERROR && in_off < src_len) rc = Z_OK;
  }
  inflateEnd(&zs);
  if (out_off < dst_len) bad(rc == Z_DATA_ERROR ? "ZIP channel data is corrupt" : "ZIP channel data is shorter than its rectangle");
}

// Undoes the horizontal prediction of one row, in place.
void unpredict_row(uint8_t* row, uint32_t w, size_t row_bytes, uint16_t depth, PixelBytes& scratch) {
  if (depth == 16) {
    uint16_t prev = uint16_t(row[0] << 8 | row[1]);
    for (uint32_t x = 1; x < w; ++x) {
      prev = uint16_t(prev + (row[2 * x] << 8 | row[2 * x + 1]));
      row[2 * x] = uint8_t(prev >> 8);
      row[2 * x + 1] = uint8_t(prev);
    }
  } else if (depth == 32) {
    // The row holds the samples' first bytes, then their second bytes and so on, as one
    // byte-wise delta sequence.
    const size_t n = size_t(w) * 4;
    for (size_t x = 1; x < n; ++x) row[x] = uint8_t(row[x] + row[x - 1]);
    scratch.resize(n);
    for (uint32_t x = 0; x < w; ++x)
      for (int b = 0; b < 4; ++b) scratch[size_t(x) * 4 + b] = row[size_t(b) * w + x];
    std::memcpy(row, scratch.data(), n);
  } else {
    for (size_t x = 1; x < row_bytes; ++x) row[x] = uint8_t(row[x] + row[x - 1]);
  }
}

// Decodes one channel of w x h samples into `out` as stored (big-endian samples, bitmap rows
// padded to bytes). Every byte of `out` is written or the call fails.
void decode_channel(Cursor data, const Header& h, uint32_t w, uint32_t hgt, PixelBytes& out, PixelBytes& scratch) {
  const uint16_t compression = data.u16("channel data");
  const uint64_t row_bytes = stored_row_bytes(h, w);
  const uint64_t total = row_bytes * hgt;
  out.resize(size_t(total));
  switch (compression) {
    case 0:
      if (data.left() < total) bad("raw channel data is shorter than its rectangle");
      std::memcpy(out.data(), data.here(), size_t(total));
      return;
    case 1: {
      const uint64_t count_bytes = uint64_t(hgt) * (h.psb() ? 4 : 2);
      Cursor counts = data.take(count_bytes, "RLE row lengths");
      for (uint32_t y = 0; y < hgt; ++y) {
        const uint32_t len = h.psb() ? counts.u32("RLE row lengths") : counts.u16("RLE row lengths");
        if (len > data.left()) bad("RLE row lengths exceed the channel data");
        unpack_bits(data.here(), len, out.data() + y * row_bytes, size_t(row_bytes));
        data.skip(len, "RLE data");
      }
      return;
    }
    case 2:
    case 3:
      inflate_exact(data.here(), data.left(), out.data(), size_t(total));
      if (compression == 3)
        for (uint32_t y = 0; y < hgt; ++y) unpredict_row(out.data() + y * row_bytes, w, size_t(row_bytes), h.depth, scratch);
      return;
    default: bad("unsupported channel compression " + std::to_string(compression));
  }
}

uint8_t float_to_8bit(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  if (!(f > 0)) return 0;  // negative or not a number
  if (f >= 1) return 255;
  return uint8_t(double(f) * 255.0 + 0.5);  // in double: 0.7f is 178.49999 of 255, not 178.5
}

// Turns the stored samples of a w x h channel into one byte per pixel in `eight`: 16-bit values
// rounded, float values clamped to 0..1, bitmap bits as black (set) or white.
const uint8_t* to_8bit(PixelBytes& samples, const Header& h, uint32_t w, uint32_t hgt, PixelBytes& eight) {
  const size_t n = size_t(w) * hgt;
  switch (h.depth) {
    case 8: return samples.data();
    case 16:
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = uint32_t(samples[2 * i] << 8 | samples[2 * i + 1]);
        samples[i] = uint8_t((v * 255 + 32767) / 65535);
      }
      return samples.data();
    case 32:
      for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = samples.data() + 4 * i;
        samples[i] = float_to_8bit(uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3]);
      }
      return samples.data();
    default: {
      eight.resize(n);
      const size_t row_bytes = (size_t(w) + 7) / 8;
      for (uint32_t y = 0; y < hgt; ++y) {
        const uint8_t* row = samples.data() + y * row_bytes;
        uint8_t* out = eight.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) out[x] = row[x >> 3] & (0x80 >> (x & 7)) ? 0 : 255;
      }
      return eight.data();
    }
  }
}

// One layer's pixels to decode: its rectangle and the data of the channels that reach them.
struct LayerPlan {
  uint32_t width = 0, height = 0;
  std::vector<std::pair<int16_t, Cursor>> channels;
  bool decodes() const { return !channels.empty(); }
};

class Decoder {
 public:
  explicit Decoder(const Header& h) : h_(h) {}

  // Takes the layer's channel data from `c` and checks, without allocating, that each channel
  // that gives pixels can hold the layer's rectangle.
  LayerPlan plan(Cursor& c, const Record& r, size_t index) const {
    const int64_t w64 = int64_t(r.right) - r.left, h64 = int64_t(r.bottom) - r.top;
    const bool empty = w64 <= 0 || h64 <= 0 || r.section != 0;
    if (!empty && (w64 > h_.max_side() || h64 > h_.max_side()))
      bad("layer " + std::to_string(index) + " rectangle " + std::to_string(w64) + "x" + std::to_string(h64) +
          " is beyond the format's limits");
    LayerPlan p;
    if (!empty) p.width = uint32_t(w64), p.height = uint32_t(h64);
    for (const ChannelInfo& ch : r.channels) {
      if (ch.length > c.left()) bad("layer " + std::to_string(index) + " channel data is longer than the file");
      Cursor data = c.take(ch.length, "channel data");
      if (empty || channel_slot(ch.id) < 0) continue;
      check_channel_fits(data, h_, p.width, p.height, index);
      p.channels.emplace_back(ch.id, data);
    }
    return p;
  }

  // Memory the decoding of a planned layer needs besides its RGBA pixels.
  uint64_t transient_bytes(const LayerPlan& p) const {
    if (!p.decodes()) return 0;
    const uint64_t pixels = uint64_t(p.width) * p.height;
    uint64_t bytes = stored_row_bytes(h_, p.width) * p.height;
    if (h_.depth == 1) bytes += pixels;
    if (h_.mode == kCmyk) bytes += pixels;
    return bytes;
  }

  std::optional<LayerImage> decode(const LayerPlan& p) {
    if (!p.decodes()) return std::nullopt;
    const uint64_t pixels = uint64_t(p.width) * p.height;
    LayerImage img;
    img.width = p.width;
    img.height = p.height;
    img.rgba.resize(size_t(pixels * 4));
    prefer_huge_pages(img.rgba.data(), img.rgba.size());
    uint8_t* px = img.rgba.data();
    bool written[4] = {false, false, false, false};
    PixelBytes k_plane;
    for (const auto& [id, data] : p.channels) {
      decode_channel(data, h_, p.width, p.height, plane_, scratch_);
      const uint8_t* s = to_8bit(plane_, h_, p.width, p.height, eight_);
      if (id == -1) {
        written[3] = true;
        for (uint64_t i = 0; i < pixels; ++i) px[i * 4 + 3] = s[i];
      } else if (h_.mode == kGray || h_.mode == kBitmap) {
        written[0] = written[1] = written[2] = true;
        for (uint64_t i = 0; i < pixels; ++i) px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = s[i];
      } else if (h_.mode == kIndexed) {
        written[0] = written[1] = written[2] = true;
        for (uint64_t i = 0; i < pixels; ++i) {
          px[i * 4] = h_.palette[s[i]];
          px[i * 4 + 1] = h_.palette[256 + s[i]];
          px[i * 4 + 2] = h_.palette[512 + s[i]];
        }
      } else if (h_.mode == kCmyk && id == 3) {
        k_plane.assign(s, s + pixels);
      } else {
        const int slot = channel_slot(id);
        written[slot] = true;
        for (uint64_t i = 0; i < pixels; ++i) px[i * 4 + size_t(slot)] = s[i];
      }
    }
    // What no channel gave: colour 0, alpha opaque.
    for (int slot = 0; slot < 4; ++slot)
      if (!written[slot])
        for (uint64_t i = 0; i < pixels; ++i) px[i * 4 + size_t(slot)] = slot == 3 ? 255 : 0;
    if (h_.mode == kCmyk) {
      // CMYK samples are stored inverted (255 = no ink); the key darkens every component.
      for (uint64_t i = 0; i < pixels; ++i) {
        const uint32_t k = k_plane.empty() ? 255 : k_plane[i];
        for (int ch = 0; ch < 3; ++ch) px[i * 4 + ch] = uint8_t((px[i * 4 + ch] * k + 127) / 255);
      }
    }
    return img;
  }

 private:
  // Where a channel goes: 0..2 colour slots, 3 alpha, -1 ignored (masks, spot channels).
  int channel_slot(int16_t id) const {
    if (id == -1) return 3;
    const int colors = h_.mode == kRgb ? 3 : h_.mode == kCmyk ? 4 : 1;
    return id >= 0 && id < colors ? std::min<int>(id, 2) : -1;
  }

  const Header& h_;
  PixelBytes plane_, eight_, scratch_;
};

Layer make_layer(const Record& r) {
  Layer l;
  l.name = r.unicode_name ? *r.unicode_name : mac_roman_to_utf8(r.pascal_name);
  l.top = r.top;
  l.left = r.left;
  l.bottom = r.bottom;
  l.right = r.right;
  l.opacity = r.opacity / 255.0;
  l.hidden = (r.flags & 0x02) != 0;
  return l;
}

// Layer records are stored bottom first; an end-of-group divider opens a group that the
// group's own record (further up) closes.
std::vector<Layer> build_tree(std::vector<Record>& records, std::vector<std::optional<LayerImage>>& images) {
  std::vector<std::vector<Layer>> stack(1);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.section == 3) {
      if (stack.size() > 64) bad("layer groups are nested too deeply");
      stack.emplace_back();
    } else if (r.section == 1 || r.section == 2) {
      if (stack.size() < 2) bad("layer group " + std::to_string(i) + " has no matching end divider");
      Layer g = make_layer(r);
      g.children = std::move(stack.back());
      stack.pop_back();
      stack.back().push_back(std::move(g));
    } else {
      Layer l = make_layer(r);
      l.image = std::move(images[i]);
      stack.back().push_back(std::move(l));
    }
  }
  if (stack.size() != 1) bad("layer group dividers do not match");
  return std::move(stack.front());
}

// Reads the layer records, then checks that every layer's data can hold its rectangle and that
// the decoded pixels fit both limits, all before the first pixel buffer is allocated.
std::vector<Layer> read_layer_info(Cursor c, const Header& h, const ReadLimits& limits, MemoryLease& lease) {
  if (c.left() < 2) return {};
  int count = c.i16("layer count");
  if (count < 0) count = -count;
  std::vector<Record> records;
  records.reserve(size_t(count));
  for (int i = 0; i < count; ++i) records.push_back(read_record(c, h, size_t(i)));
  Decoder dec(h);
  std::vector<LayerPlan> plans;
  plans.reserve(records.size());
  uint64_t held = 0, transient = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    plans.push_back(dec.plan(c, records[i], i));
    if (plans.back().decodes()) held += uint64_t(plans.back().width) * plans.back().height * 4;
    transient = std::max(transient, dec.transient_bytes(plans.back()));
  }
  if (held + transient > limits.max_decoded_bytes)
    bad("decoded layers need more than the " + std::to_string(limits.max_decoded_bytes) + "-byte memory limit");
  auto taken = reserve_decoded_memory(held + transient);
  if (!taken) bad(taken.error());
  lease = std::move(*taken);
  std::vector<std::optional<LayerImage>> images(records.size());
  for (size_t i = 0; i < records.size(); ++i) images[i] = dec.decode(plans[i]);
  auto tree = build_tree(records, images);
  lease.shrink_to(held);  // the channel planes go with the decoder
  return tree;
}

Document parse(std::span<const uint8_t> file, const ReadLimits& limits) {
  Cursor c(file.data(), file.size());
  if (c.sig("file header") != "8BPS") bad("missing 8BPS signature");
  Header h;
  h.version = c.u16("file header");
  if (h.version != 1 && h.version != 2) bad("unsupported version " + std::to_string(h.version));
  c.skip(6, "file header");
  h.channels = c.u16("file header");
  h.height = c.u32("file header");
  h.width = c.u32("file header");
  h.depth = c.u16("file header");
  h.mode = c.u16("file header");
  if (h.channels < 1 || h.channels > 56) bad("invalid channel count " + std::to_string(h.channels));
  if (h.width > h.max_side() || h.height > h.max_side())
    bad("image size " + std::to_string(h.width) + "x" + std::to_string(h.height) + " is beyond the format's limits");
  if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32)
    bad("unsupported bit depth " + std::to_string(h.depth) + " (1, 8, 16 and 32 are read)");
  if (h.mode != kBitmap && h.mode != kGray && h.mode != kIndexed && h.mode != kRgb && h.mode != kCmyk)
    bad("unsupported color mode " + std::to_string(h.mode));
  if ((h.mode == kBitmap) != (h.depth == 1))
    bad("bit depth " + std::to_string(h.depth) + " does not go with " + (h.mode == kBitmap ? "bitmap" : "this") +
        " color mode (1 bit is bitmap mode only)");

  Cursor color = c.take(c.u32("color mode data"), "color mode data");
  if (h.mode == kIndexed) {
    if (color.left() < 768) bad("indexed color table is missing");
    std::memcpy(h.palette.data(), color.here(), 768);
  }
  c.skip(c.u32("image resources"), "image resources");

  Document doc;
  doc.width = h.width;
  doc.height = h.height;
  doc.layers.emplace();
  const uint64_t section_len = h.psb() ? c.u64("layer and mask information") : c.u32("layer and mask information");
  if (section_len == 0) return doc;
  Cursor section = c.take(section_len, "layer and mask information");
  const uint64_t info_len = h.psb() ? section.u64("layer information") : section.u32("layer information");
  if (info_len > 0) {
    doc.layers = read_layer_info(section.take(info_len, "layer information"), h, limits, doc.memory);
    return doc;
  }
  // 16- and 32-bit files may keep their layers in a global block after the mask information.
  if (section.left() >= 4) section.skip(section.u32("global layer mask"), "global layer mask");
  while (auto b = next_block(section, h)) {
    if (b->key == "Lr16" || b->key == "Lr32" || b->key == "Layr") {
      doc.layers = read_layer_info(b->data, h, limits, doc.memory);
      break;
    }
  }
  return doc;
}

}  // namespace

Expected<Document> read_psd(std::span<const uint8_t> file, const ReadLimits& limits) {
  try {
    return parse(file, limits);
  } catch (const ParseError& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to decode the layers");
  }
}

}  // namespace orvelo::psd
