/*
 * Turns a DocSpec into the bytes of a whole file through build, using big-endian writers that
 * append to a growing buffer. A part whose length must stand before it is first built in a buffer
 * of its own, then measured and appended. Channels are encoded while the layer records are
 * written, because a record holds the encoded lengths, and their bytes wait until the records are
 * done. Sizes are not compared with the sample data, so a test can write a file that contradicts
 * itself.
 */
#pragma once
// Builds small PSD/PSB files byte by byte, for the variants the peers do not write
// (16- and 32-bit ZIP with prediction, 1-bit bitmap rows, indexed, hand-broken lengths).
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace psdtest {

using Bytes = std::vector<uint8_t>;

inline void u8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void u16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void u32(Bytes& b, uint32_t v) {
  u16(b, uint16_t(v >> 16));
  u16(b, uint16_t(v));
}
inline void u64(Bytes& b, uint64_t v) {
  u32(b, uint32_t(v >> 32));
  u32(b, uint32_t(v));
}
inline void sig(Bytes& b, const char* s) { b.insert(b.end(), s, s + 4); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

enum Compression : uint16_t { kRaw = 0, kRle = 1, kZip = 2, kZipPredicted = 3 };

// `encoded` wins when both vectors are filled. The id goes out as 16 bits, so -1 is written as
// 0xFFFF.
struct Channel {
  int16_t id;
  Bytes samples;  // rows of samples as stored: big-endian when 16- or 32-bit, 8 pixels a byte when 1-bit
  Bytes encoded;  // when not empty: the channel's bytes as written (compression word first)
};

// Bytes of one stored row of w samples.
inline uint32_t row_bytes_of(uint16_t depth, uint32_t w) { return depth == 1 ? (w + 7) / 8 : w * (depth / 8); }

// The rectangle excludes right and bottom: left 1 and right 5 make 4 columns. Keep right >= left
// and bottom >= top, because the differences are used as unsigned numbers.
struct LayerSpec {
  std::string name;
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  uint8_t opacity = 255;
  uint8_t flags = 0x08;
  uint32_t section = 0;  // lsct type, 0 for none
  std::string unicode;   // luni text (ASCII here), empty for none
  std::vector<Channel> channels;
};

// Version 2 selects PSB, with wider lengths and RLE counts. `channels` fills the header and sizes
// the composite, apart from the layers' own channel lists, and `compression` applies to layer
// channels alone.
struct DocSpec {
  uint16_t version = 1;
  uint16_t depth = 8;
  uint16_t mode = 3;
  uint32_t width = 4, height = 3;
  uint16_t channels = 3;
  Bytes color_data;
  Compression compression = kRaw;
  bool layers_in_lr16 = false;
  std::vector<LayerSpec> layers;
};

// Returns the table of row lengths followed by the packed rows. A 300-byte row becomes runs of
// 128, 128 and 44 with one header byte each, so its table entry is 303. `samples` must hold
// row_bytes * rows bytes.
inline Bytes pack_rows(const Bytes& samples, uint32_t row_bytes, uint32_t rows, bool psb) {
  // Literal runs only: simple and valid PackBits.
  Bytes counts, data;
  for (uint32_t y = 0; y < rows; ++y) {
    const size_t before = data.size();
    for (uint32_t x = 0; x < row_bytes; x += 128) {
      const uint32_t n = std::min<uint32_t>(128, row_bytes - x);
      data.push_back(uint8_t(n - 1));
      data.insert(data.end(), samples.begin() + y * row_bytes + x, samples.begin() + y * row_bytes + x + n);
    }
    if (psb) u32(counts, uint32_t(data.size() - before));
    else u16(counts, uint16_t(data.size() - before));
  }
  append(counts, data);
  return counts;
}

inline Bytes deflate_bytes(const Bytes& in) {
  // n goes in as the room available and comes back as the compressed size, which the resize below
  // trims to.
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  compress(out.data(), &n, in.data(), uLong(in.size()));
  out.resize(n);
  return out;
}

inline Bytes encode_channel(const DocSpec& d, const LayerSpec& l, const Channel& c) {
  // Returned untouched, whatever the document's compression or the layer's rectangle say; this is
  // how a test plants data that does not fit.
  if (!c.encoded.empty()) return c.encoded;
  const uint32_t w = uint32_t(l.right - l.left), h = uint32_t(l.bottom - l.top);
  const uint32_t bps = d.depth / 8, row_bytes = row_bytes_of(d.depth, w);
  Bytes out;
  u16(out, d.compression);
  // An empty rectangle leaves the two-byte compression word alone. It also keeps the loops below
  // from starting at 0 - 1, which would wrap to a huge index.
  if (w == 0 || h == 0) return out;
  switch (d.compression) {
    case kRaw: append(out, c.samples); break;
    case kRle: append(out, pack_rows(c.samples, row_bytes, h, d.version == 2)); break;
    case kZip: append(out, deflate_bytes(c.samples)); break;
    case kZipPredicted: {
      // Starting from a copy keeps the first sample of a row as it is. Differences are read from
      // c.samples, so values already replaced are not used again.
      Bytes delta = c.samples;
      for (uint32_t y = 0; y < h; ++y) {
        if (bps == 4) {
          // Each row: the samples' first bytes, then their second bytes..., as byte deltas.
          Bytes planes(row_bytes);
          for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < 4; ++k) planes[k * w + x] = c.samples[y * row_bytes + x * 4 + k];
          // The delta runs on across the four planes, so just the row's first byte is stored
          // plain. With w = 2, samples A and B are laid out A0 B0 A1 B1 A2 B2 A3 B3 before this
          // step.
          for (uint32_t x = 0; x < row_bytes; ++x)
            delta[y * row_bytes + x] = uint8_t(planes[x] - (x ? planes[x - 1] : 0));
        } else if (bps <= 1) {
          // Differences wrap modulo 256: 10 followed by 5 stores 251. A 1-bit row has bps 0 and
          // comes here too, as packed bytes.
          for (uint32_t x = row_bytes - 1; x >= 1; --x)
            delta[y * row_bytes + x] = uint8_t(c.samples[y * row_bytes + x] - c.samples[y * row_bytes + x - 1]);
        } else {
          // Here the difference is between whole 16-bit samples, so a borrow crosses the two
          // bytes: 0x00FF followed by 0x0100 stores 0x0001.
          for (uint32_t x = w - 1; x >= 1; --x) {
            const size_t i = y * row_bytes + x * 2;
            const uint16_t cur = uint16_t(c.samples[i] << 8 | c.samples[i + 1]);
            const uint16_t prev = uint16_t(c.samples[i - 2] << 8 | c.samples[i - 1]);
            const uint16_t dlt = uint16_t(cur - prev);
            delta[i] = uint8_t(dlt >> 8);
            delta[i + 1] = uint8_t(dlt);
          }
        }
      }
      append(out, deflate_bytes(delta));
      break;
    }
  }
  return out;
}

inline Bytes build(const DocSpec& d) {
  const bool psb = d.version == 2;
  Bytes b;
  sig(b, "8BPS");
  u16(b, d.version);
  b.insert(b.end(), 6, 0);
  u16(b, d.channels);
  u32(b, d.height);
  u32(b, d.width);
  u16(b, d.depth);
  u16(b, d.mode);
  u32(b, uint32_t(d.color_data.size()));
  append(b, d.color_data);
  u32(b, 0);  // resources

  Bytes info;
  u16(info, uint16_t(d.layers.size()));
  std::vector<std::vector<Bytes>> data;
  for (const LayerSpec& l : d.layers) {
    u32(info, uint32_t(l.top));
    u32(info, uint32_t(l.left));
    u32(info, uint32_t(l.bottom));
    u32(info, uint32_t(l.right));
    u16(info, uint16_t(l.channels.size()));
    data.emplace_back();
    for (const Channel& c : l.channels) {
      // The length written next counts the compression word too, so an empty channel has length 2.
      data.back().push_back(encode_channel(d, l, c));
      u16(info, uint16_t(c.id));
      if (psb) u64(info, data.back().back().size());
      else u32(info, uint32_t(data.back().back().size()));
    }
    sig(info, "8BIM");
    sig(info, "norm");
    u8(info, l.opacity);
    u8(info, 0);
    u8(info, l.flags);
    u8(info, 0);
    Bytes extra;
    u32(extra, 0);
    u32(extra, 0);
    // One length byte, so names must stay within 255 bytes. The padding skips the 8 bytes before
    // it: "a" takes 2 bytes and gets 2 zeros, "big" takes 4 and gets none.
    u8(extra, uint8_t(l.name.size()));
    extra.insert(extra.end(), l.name.begin(), l.name.end());
    while ((extra.size() - 8) % 4) extra.push_back(0);  // name field padded to 4
    if (!l.unicode.empty()) {
      Bytes luni;
      u32(luni, uint32_t(l.unicode.size()));
      for (char c : l.unicode) u16(luni, uint8_t(c));
      sig(extra, "8BIM");
      sig(extra, "luni");
      u32(extra, uint32_t(luni.size()));
      append(extra, luni);
    }
    if (l.section) {
      sig(extra, "8BIM");
      sig(extra, "lsct");
      u32(extra, 4);
      u32(extra, l.section);
    }
    u32(info, uint32_t(extra.size()));
    append(info, extra);
  }
  // Channel data follows the last record, in the same layer and channel order as the lengths.
  for (const auto& layer : data)
    for (const auto& c : layer) append(info, c);
  // Padding comes before the size is taken below, so the written length includes it.
  if (info.size() % 2) info.push_back(0);

  Bytes section;
  // The ordinary layer length is then zero and the same bytes move into a tagged block after the
  // global mask. That block's length is 8 bytes in PSB, while luni and lsct keep 4.
  if (d.layers_in_lr16) {
    if (psb) u64(section, 0);
    else u32(section, 0);
    u32(section, 0);  // global mask
    sig(section, "8BIM");
    sig(section, "Lr16");
    if (psb) u64(section, info.size());
    else u32(section, uint32_t(info.size()));
    append(section, info);
  } else {
    if (psb) u64(section, info.size());
    else u32(section, uint32_t(info.size()));
    append(section, info);
    u32(section, 0);
  }
  if (psb) u64(b, section.size());
  else u32(b, uint32_t(section.size()));
  append(b, section);
  // The default 4 x 3 document with 3 channels at 8 bits gets 36 zero bytes after this word.
  u16(b, 0);  // composite: raw, zeros
  b.insert(b.end(), size_t(row_bytes_of(d.depth, d.width)) * d.height * d.channels, 0);
  return b;
}

// w x h samples of one value, in the document's depth.
inline Bytes fill(const DocSpec& d, uint32_t w, uint32_t h, uint16_t value) {
  Bytes b;
  for (uint32_t i = 0; i < w * h; ++i) {
    if (d.depth == 16) u16(b, value);
    else b.push_back(uint8_t(value));
  }
  return b;
}

}  // namespace psdtest
