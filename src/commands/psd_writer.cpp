// PSD writer: version 1, 8-bit RGB, RLE channels, Unicode names, groups with section dividers and
// a flattened composite (so programs that only read the merged image still show the picture).
#include <tbb/parallel_for.h>

#include <cmath>
#include <deque>
#include <cstring>

#include "commands/psd_codec.h"
#include "core/large_memory.h"

namespace orvelo::psd {
namespace {

using Bytes = std::vector<uint8_t>;

void put_u8(Bytes& b, uint8_t v) { b.push_back(v); }
// PSD numbers are big-endian, so the high byte goes first: 0x0102 is written as 01 02. The wider
// helpers are built on this one and inherit the order.
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put_u32(Bytes& b, uint32_t v) {
  put_u16(b, uint16_t(v >> 16));
  put_u16(b, uint16_t(v));
}
// The cast keeps the two's complement bits, so a layer corner at -1 is written as FF FF FF FF.
void put_i32(Bytes& b, int32_t v) { put_u32(b, uint32_t(v)); }
// Copies exactly four characters without a terminator, so `s` must have at least four. This is why
// the key "mul " carries a trailing space.
void put_sig(Bytes& b, const char* s) { b.insert(b.end(), s, s + 4); }

// PackBits, as PSD row data uses it: runs of three or more equal bytes are repeated.
void pack_bits(const uint8_t* src, size_t n, Bytes& out) {
  // A header byte of 129 to 254 repeats the next byte 257 - header times, and 0 to 127 announces
  // header + 1 literal bytes. The bytes 1 2 2 3 3 3 become 2, 1 2 2 and then 254, 3. The value 128
  // is never produced.
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && src[i + run] == src[i]) ++run;
    if (run >= 3) {
      out.push_back(uint8_t(257 - run));
      out.push_back(src[i]);
      i += run;
      continue;
    }
    // Collects literals until three equal bytes begin or 128 are taken. At least one byte is
    // consumed here, because a run of three at `i` would have been handled above, so the outer
    // loop makes progress.
    const size_t start = i;
    while (i < n && i - start < 128) {
      if (i + 2 < n && src[i] == src[i + 1] && src[i] == src[i + 2]) break;
      ++i;
    }
    out.push_back(uint8_t(i - start - 1));
    out.insert(out.end(), src + start, src + i);
  }
}

// A blend mode without a case of its own is written as normal.
const char* blend_key(Blend b) {
  switch (b) {
    case Blend::Multiply: return "mul ";
    case Blend::Screen: return "scrn";
    case Blend::Normal: break;
  }
  return "norm";
}

// RLE channel data of a w x h plane: the compression word, the row lengths, then the rows, as
// pieces. `sample(x, y)` gives the plane's byte.
template <class Sample>
std::vector<Bytes> rle_channel(uint32_t w, uint32_t h, Sample sample) {
  constexpr uint32_t kRowsPerChunk = 64;
  // Rounds up so the last chunk may be short: 130 rows give 3 chunks, holding 64, 64 and 2 rows.
  const uint32_t chunks = (h + kRowsPerChunk - 1) / kRowsPerChunk;
  std::vector<Bytes> pieces(size_t(chunks) + 1);
  std::vector<uint16_t> lengths(h);
  tbb::parallel_for(uint32_t(0), chunks, [&](uint32_t c) {
    Bytes row(w);
    // Each task writes only its own piece and the lengths of its own rows, so no lock is needed.
    // Piece 0 is left for the header.
    Bytes& out = pieces[c + 1];
    out.reserve(size_t(w) * kRowsPerChunk / 2);
    for (uint32_t y = c * kRowsPerChunk; y < std::min(h, (c + 1) * kRowsPerChunk); ++y) {
      for (uint32_t x = 0; x < w; ++x) row[x] = sample(x, y);
      const size_t before = out.size();
      pack_bits(row.data(), w, out);
      lengths[y] = uint16_t(out.size() - before);
    }
  });
  // The header stands before the rows in the file, but the packed lengths are known only after the
  // parallel loop. Keeping it as a separate piece avoids moving the row data.
  Bytes& head = pieces[0];
  head.reserve(2 + size_t(h) * 2);
  put_u16(head, 1);
  for (uint16_t l : lengths) put_u16(head, l);
  return pieces;
}

uint64_t pieces_size(const std::vector<Bytes>& p) {
  uint64_t n = 0;
  for (const auto& b : p) n += b.size();
  return n;
}

// --- the flattened composite -----------------------------------------------------------------

struct Flattener {
  const WriteDocument& doc;

  // Blends `layers` over the premultiplied row `dst` (width x 4 floats in 0..1) at row y.
  void row(const std::vector<WriteLayer>& layers, uint32_t y, float* dst, std::deque<std::vector<float>>& scratch,
           size_t depth) const {
    // Layers are blended in vector order, so the first one lies at the bottom. A hidden group is
    // skipped together with its children.
    for (const WriteLayer& l : layers) {
      if (l.hidden || l.opacity <= 0) continue;
      if (l.is_group) {
        // The children are merged into a transparent row of their own, which is then blended as
        // one source with the group's opacity and mode. The recursive call may add deeper rows
        // while `tmp` is still in use, so the container must not move its elements as it grows.
        if (scratch.size() <= depth) scratch.emplace_back(size_t(doc.width) * 4);
        std::vector<float>& tmp = scratch[depth];
        // A sibling group at the same depth reuses this row, so the earlier group's pixels have to
        // be cleared.
        std::fill(tmp.begin(), tmp.end(), 0.f);
        row(l.children, y, tmp.data(), scratch, depth + 1);
        for (uint32_t x = 0; x < doc.width; ++x) blend(dst + x * 4, tmp.data() + x * 4, float(l.opacity), l.blend);
        continue;
      }
      if (!l.image || l.image->rgba.empty()) continue;
      const int64_t sy = int64_t(y) - l.top;
      if (sy < 0 || sy >= int64_t(l.image->height)) continue;
      // Clips the layer to the canvas, in 64 bits so the sum cannot overflow. With left = -10, an
      // image 100 wide and a canvas 50 wide, x runs from 0 to 49 and reads image columns 10 to 59.
      // A layer wholly outside gives an empty range.
      const int64_t x0 = std::max<int64_t>(0, l.left), x1 = std::min<int64_t>(doc.width, int64_t(l.left) + l.image->width);
      const uint8_t* src = l.image->rgba.data() + size_t(sy) * l.image->width * 4;
      for (int64_t x = x0; x < x1; ++x) {
        const uint8_t* p = src + (x - l.left) * 4;
        if (p[3] == 0) continue;
        const float a = p[3] / 255.f;
        // The image holds straight alpha, while `blend` expects colour already multiplied by
        // alpha.
        const float s[4] = {p[0] / 255.f * a, p[1] / 255.f * a, p[2] / 255.f * a, a};
        blend(dst + x * 4, s, float(l.opacity), l.blend);
      }
    }
  }

  // Separable blending of premultiplied source over premultiplied backdrop.
  static void blend(float* d, const float* s, float opacity, Blend mode) {
    // Opacity scales the source's alpha and colour alike, which keeps the source premultiplied.
    const float as = s[3] * opacity;
    if (as <= 0) return;
    const float ab = d[3];
    for (int c = 0; c < 3; ++c) {
      const float cs = s[c] * opacity;  // premultiplied by as
      const float cb = d[c];            // premultiplied by ab
      float mixed;                       // as * ab * B(Cb, Cs), premultiplied form
      switch (mode) {
        case Blend::Multiply: mixed = cs * cb; break;
        case Blend::Screen: mixed = cs * ab + cb * as - cs * cb; break;
        case Blend::Normal:
        default: mixed = cs * ab; break;
      }
      // The three terms are source over empty backdrop, backdrop not covered by the source, and
      // the overlap. In normal mode they reduce to cs + cb * (1 - as): half-opaque white over
      // opaque black gives 0.5 + 0 = 0.5. `ab` was read before the loop, and d[3] is updated only
      // after all colours have used the old alpha.
      d[c] = cs * (1 - ab) + cb * (1 - as) + mixed;
    }
    d[3] = as + ab * (1 - as);
  }
};

uint8_t to_byte(float v) { return uint8_t(std::lround(std::clamp(v, 0.f, 1.f) * 255.f)); }

struct Composite {
  std::vector<Bytes> counts_and_rows;  // per channel: the rows as one piece
  // Packed row lengths by channel, then by row. There are four lists even when alpha is dropped,
  // so the number of channels to write comes from `counts_and_rows`.
  std::vector<std::vector<uint16_t>> lengths;
  bool has_alpha = false;
};

// The merged image, matted on white as Photoshop stores it, RLE-encoded row by row.
Composite flatten(const WriteDocument& doc) {
  Composite out;
  constexpr uint32_t kRowsPerChunk = 32;
  const uint32_t w = doc.width, h = doc.height;
  const uint32_t chunks = (h + kRowsPerChunk - 1) / kRowsPerChunk;
  // Each task packs into its own entry, and the chunks are joined in order afterwards. The alpha
  // flags are whole bytes per chunk, so tasks do not write to shared bits.
  std::vector<std::array<Bytes, 4>> data(chunks);
  out.lengths.assign(4, std::vector<uint16_t>(h));
  std::vector<uint8_t> chunk_alpha(chunks, 0);
  Flattener f{doc};
  tbb::parallel_for(uint32_t(0), chunks, [&](uint32_t c) {
    std::vector<float> acc(size_t(w) * 4);
    std::deque<std::vector<float>> scratch;  // one row per group depth; stable references
    Bytes planes[4];
    for (auto& p : planes) p.resize(w);
    for (uint32_t y = c * kRowsPerChunk; y < std::min(h, (c + 1) * kRowsPerChunk); ++y) {
      std::fill(acc.begin(), acc.end(), 0.f);
      f.row(doc.layers, y, acc.data(), scratch, 0);
      for (uint32_t x = 0; x < w; ++x) {
        const float* p = acc.data() + size_t(x) * 4;
        const float white = 1 - p[3];
        // The colour is premultiplied, so adding the uncovered share 1 - alpha lays it over white.
        // Half-opaque black gives 0 + 0.5 and is stored as 128.
        for (int ch = 0; ch < 3; ++ch) planes[ch][x] = to_byte(p[ch] + white);
        planes[3][x] = to_byte(p[3]);
        // Tested after rounding, so an alpha of 0.999 counts as opaque. A single pixel below 255
        // makes the whole composite keep its alpha channel.
        if (planes[3][x] != 255) chunk_alpha[c] = 1;
      }
      for (int ch = 0; ch < 4; ++ch) {
        const size_t before = data[c][ch].size();
        pack_bits(planes[ch].data(), w, data[c][ch]);
        out.lengths[ch][y] = uint16_t(data[c][ch].size() - before);
      }
    }
  });
  for (uint8_t a : chunk_alpha) out.has_alpha = out.has_alpha || a;
  const int channels = out.has_alpha ? 4 : 3;
  out.counts_and_rows.resize(size_t(channels));
  for (int ch = 0; ch < channels; ++ch) {
    size_t n = 0;
    for (auto& d : data) n += d[ch].size();
    Bytes& piece = out.counts_and_rows[ch];
    piece.reserve(n);
    for (auto& d : data) {
      piece.insert(piece.end(), d[ch].begin(), d[ch].end());
      // Frees each chunk once copied, so the two copies of a channel do not both stay in memory
      // until the end.
      Bytes().swap(d[ch]);
    }
  }
  return out;
}

// --- layer records ---------------------------------------------------------------------------

struct FlatRecord {
  const WriteLayer* layer;  // null for an end-of-group divider
};

// PSD lists layers from bottom to top, so a group's end divider comes before its children and the
// group's own record after them. A group G holding A and B yields divider, A, B, G. The records
// point into `layers`, which must outlive them and not be resized.
void flatten_records(const std::vector<WriteLayer>& layers, std::vector<FlatRecord>& out) {
  for (const WriteLayer& l : layers) {
    if (l.is_group) {
      out.push_back({nullptr});
      flatten_records(l.children, out);
    }
    out.push_back({&l});
  }
}

// The size is written as given and no padding is added, so callers align `data` themselves.
void put_block(Bytes& b, const char* key, const Bytes& data) {
  put_sig(b, "8BIM");
  put_sig(b, key);
  put_u32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

void append_utf16(Bytes& b, uint32_t cp) {
  // Code points above 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into D83D
  // and DE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    put_u16(b, uint16_t(0xD800 + (cp >> 10)));
    put_u16(b, uint16_t(0xDC00 + (cp & 0x3FF)));
  } else {
    put_u16(b, uint16_t(cp));
  }
}

// UTF-8 to UTF-16 code units (invalid bytes become U+FFFD) and an ASCII fallback for the
// legacy name field.
void encode_names(const std::string& s, Bytes& utf16, std::string& ascii, uint32_t& units) {
  units = 0;
  size_t i = 0;
  Bytes u;
  while (i < s.size()) {
    // The lead byte gives the sequence length and the first bits. C3 A9 has n = 2 and starts with
    // 3, and the next byte makes (3 << 6) | 0x29 = 0xE9. A stray continuation byte keeps n = 1 and
    // is invalid.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 0x6) n = 2, cp = c & 0x1F;
    else if ((c >> 4) == 0xE) n = 3, cp = c & 0x0F;
    else if ((c >> 3) == 0x1E) n = 4, cp = c & 0x07;
    bool valid = c < 0x80 || n > 1;
    if (n > 1) {
      if (i + n > s.size()) valid = false;
      for (size_t k = 1; valid && k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Rejects sequences longer than their value needs, values above U+10FFFF and encoded
      // surrogates, which would otherwise produce broken UTF-16.
      if (valid && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                    (cp >= 0xD800 && cp <= 0xDFFF)))
        valid = false;
    }
    if (!valid) {
      cp = 0xFFFD;
      // Only one byte is skipped after an error, so a valid character right behind it is still
      // read.
      n = 1;
    }
    append_utf16(u, cp);
    units += cp >= 0x10000 ? 2 : 1;
    // The legacy name has a one-byte length, hence the limit of 255. Each character outside ASCII
    // takes one '?', however many bytes it had.
    if (ascii.size() < 255) ascii += cp < 0x80 ? char(cp) : '?';
    i += n;
  }
  utf16 = std::move(u);
}

// The file stores every layer record before any channel data, so the two are returned apart.
struct EncodedLayer {
  Bytes record;
  std::vector<Bytes> channel_data;  // all channels' pieces in record order
};

EncodedLayer encode_layer(const FlatRecord& fr) {
  EncodedLayer e;
  Bytes& r = e.record;
  const WriteLayer* l = fr.layer;
  const bool section = !l || l->is_group;
  // Without an image the rectangle below collapses to zero size, and the channel loop then never
  // touches the null pointer.
  const RgbaImage* img = !section && l->image && !l->image->rgba.empty() ? &*l->image : nullptr;
  // Groups and layers without pixels have an empty rectangle (a plain layer keeps its corner).
  const int32_t top = section ? 0 : l->top, left = section ? 0 : l->left;
  const int32_t bottom = img ? l->bottom : top, right = img ? l->right : left;
  const uint32_t w = uint32_t(int64_t(right) - left), h = uint32_t(int64_t(bottom) - top);
  put_i32(r, top);
  put_i32(r, left);
  put_i32(r, bottom);
  put_i32(r, right);
  put_u16(r, 4);
  static const int16_t ids[4] = {-1, 0, 1, 2};
  for (int16_t id : ids) {
    // Channel id -1 is transparency, stored fourth in each RGBA pixel; ids 0 to 2 match their
    // slots.
    const int slot = id < 0 ? 3 : id;
    std::vector<Bytes> pieces;
    if (w == 0 || h == 0) {
      pieces.emplace_back();
      // An empty channel still has its compression word, here 0 for raw data, so its recorded
      // length is 2.
      put_u16(pieces.back(), 0);
    } else {
      const uint8_t* px = img->rgba.data();
      // `w` comes from the layer's rectangle and serves as the row stride, so the rectangle must
      // have the image's width.
      pieces = rle_channel(w, h, [&](uint32_t x, uint32_t y) { return px[(size_t(y) * w + x) * 4 + size_t(slot)]; });
    }
    put_u16(r, uint16_t(id));
    put_u32(r, uint32_t(pieces_size(pieces)));
    for (auto& p : pieces) e.channel_data.push_back(std::move(p));
  }
  const Blend blend = l ? l->blend : Blend::Normal;
  put_sig(r, "8BIM");
  put_sig(r, blend_key(blend));
  put_u8(r, l ? uint8_t(std::lround(std::clamp(l->opacity, 0.0, 1.0) * 255)) : 255);
  put_u8(r, 0);  // clipping: base
  // 0x08 declares that the 0x10 bit is meaningful, and 0x10 says the record's pixels do not matter
  // to the picture. 0x02 marks a hidden layer.
  uint8_t flags = 0x08;
  if (l && l->hidden) flags |= 0x02;
  if (section) flags |= 0x10;
  put_u8(r, flags);
  put_u8(r, 0);

  Bytes extra;
  put_u32(extra, 0);  // no mask
  put_u32(extra, 0);  // no blending ranges
  const std::string name = l ? l->name.value_or("") : "</Layer group>";
  Bytes utf16;
  std::string ascii;
  uint32_t units = 0;
  encode_names(name, utf16, ascii, units);
  put_u8(extra, uint8_t(ascii.size()));
  extra.insert(extra.end(), ascii.begin(), ascii.end());
  // Pads the length byte and text to a multiple of four. An empty name takes one byte plus three
  // zeros. The length byte is already written, so growing `ascii` as a counter does not change it.
  while ((ascii.size() + 1) % 4) {
    extra.push_back(0);
    ascii.push_back(0);
  }
  Bytes luni;
  put_u32(luni, units);
  luni.insert(luni.end(), utf16.begin(), utf16.end());
  if (luni.size() % 4) put_u16(luni, 0);  // keep blocks 4-byte aligned (the count excludes it)
  put_block(extra, "luni", luni);
  if (section) {
    Bytes lsct;
    // Type 1 is an open group and type 3 the divider that ends it.
    put_u32(lsct, l ? 1 : 3);
    put_sig(lsct, "8BIM");
    put_sig(lsct, blend_key(blend));
    put_block(extra, "lsct", lsct);
  }
  put_u32(r, uint32_t(extra.size()));
  r.insert(r.end(), extra.begin(), extra.end());
  return e;
}

// A layer's pixels are done with once its channels are encoded.
void release(const WriteLayer* l) {
  // write_psd owns the document as a non-const value, so the cast only removes the const added by
  // the record's pointer.
  if (l && l->image) free_in_background(std::move(const_cast<WriteLayer*>(l)->image->rgba));
}

}  // namespace

uint64_t Encoded::size() const { return pieces_size(parts); }

// Consumes the object: each part is freed as soon as it is copied, which limits how much is held
// twice.
std::vector<uint8_t> Encoded::joined() && {
  std::vector<uint8_t> out;
  out.reserve(size_t(size()));
  for (auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    Bytes().swap(p);
  }
  return out;
}

Expected<Encoded> write_psd(WriteDocument doc) {
  // Must come first, because the loop below gives up each layer's pixels after encoding them.
  Composite comp = flatten(doc);

  std::vector<FlatRecord> flat;
  flatten_records(doc.layers, flat);
  // The count is stored as a signed 16-bit number whose sign has a meaning of its own, which
  // leaves 32767 as the maximum.
  if (flat.size() > 32767) return fail("a PSD file holds at most 32767 layers, this document has " + std::to_string(flat.size()));

  Bytes records;
  std::vector<Bytes> channel_data;
  // A negative count tells readers that the composite's fourth channel is the transparency of the
  // merged image.
  put_u16(records, uint16_t(comp.has_alpha ? -int16_t(flat.size()) : int16_t(flat.size())));
  for (const FlatRecord& fr : flat) {
    EncodedLayer e = encode_layer(fr);
    records.insert(records.end(), e.record.begin(), e.record.end());
    for (auto& p : e.channel_data) channel_data.push_back(std::move(p));
    release(fr.layer);
  }
  uint64_t info_len = records.size() + pieces_size(channel_data);
  // The layer info must have an even length. The pad byte is counted here and written at the start
  // of `tail`, directly after the channel data.
  const bool pad = info_len % 2 != 0;
  info_len += pad;
  if (info_len + 8 > UINT32_MAX)
    return fail("the layers need " + std::to_string(info_len) + " bytes, more than a PSD file can hold");

  Encoded out;
  Bytes head;
  put_sig(head, "8BPS");
  put_u16(head, 1);
  head.insert(head.end(), 6, 0);
  put_u16(head, comp.has_alpha ? 4 : 3);
  put_u32(head, doc.height);
  put_u32(head, doc.width);
  put_u16(head, 8);
  put_u16(head, 3);  // RGB
  put_u32(head, 0);  // color mode data
  put_u32(head, 0);  // image resources
  // The outer length also covers the inner length field and the empty global mask length, four
  // bytes each. An info length of 101 is padded to 102 and gives 110 here.
  put_u32(head, uint32_t(info_len + 4 + 4));
  put_u32(head, uint32_t(info_len));
  out.parts.push_back(std::move(head));
  out.parts.push_back(std::move(records));
  for (auto& p : channel_data) out.parts.push_back(std::move(p));
  Bytes tail;
  if (pad) tail.push_back(0);
  put_u32(tail, 0);  // global layer mask information
  put_u16(tail, 1);  // composite: RLE
  // In the composite, the row lengths of all channels come before any rows, whereas each layer
  // channel carries its own.
  for (size_t ch = 0; ch < comp.counts_and_rows.size(); ++ch)
    for (uint16_t len : comp.lengths[ch]) put_u16(tail, len);
  out.parts.push_back(std::move(tail));
  for (auto& p : comp.counts_and_rows) out.parts.push_back(std::move(p));
  return out;
}

}  // namespace orvelo::psd
