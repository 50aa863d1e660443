/*
 * Reads frames from a stream of chunks and lays answers out as frames. feed() takes chunks cut
 * anywhere and steps through header, lengths, JSON and parts, keeping its place in the members
 * between calls. finish() has to follow the last chunk, since it tells a whole frame from a
 * truncated one. The first failure sticks: later calls return false and keep its reason. For
 * answers, encode_frame() builds the words and JSON, and view_at() hands the result out piece by
 * piece without joining it.
 */
#include "platform/binary_frame.h"

#include <algorithm>

#include "core/json_bytes.h"
#include "core/large_memory.h"

namespace orvelo::platform {
namespace {

// A request holds a few byte arrays (the layers of a document at most); the cap keeps a
// corrupt count from reserving memory.
constexpr uint32_t kMaxParts = 1u << 16;

// Going through unsigned bytes keeps values above 0x7f from sign-extending and makes the result
// independent of host byte order and alignment.
uint32_t read_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void put_u32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string invalid_frame_sentence(std::string_view why) { return "invalid binary request: " + std::string(why); }

bool FrameReader::fail(std::string why) {
  error_ = std::move(why);
  stage_ = Stage::Done;
  return false;
}

std::optional<uint64_t> FrameReader::announced_size() const {
  if (stage_ == Stage::Head || stage_ == Stage::Lengths || !error_.empty()) return std::nullopt;
  // Summed in 64 bits because the 32-bit lengths together can pass 4 GiB. A 10-byte JSON text with
  // parts of 5 and 7 bytes gives 8 + 8 + 10 + 12 = 38.
  uint64_t n = 8 + 4 * uint64_t(count_) + json_len_;
  for (uint32_t l : lengths_) n += l;
  return n;
}

bool FrameReader::feed(const char* data, size_t n) {
  if (!error_.empty()) return false;
  received_ += n;
  while (n > 0) {
    switch (stage_) {
      case Stage::Head:
      case Stage::Lengths: {
        const size_t want = stage_ == Stage::Head ? 8 : 4 * size_t(count_);
        // A chunk may end inside a word, so head_ collects bytes across calls until the stage has
        // all it wants.
        const size_t take = std::min(n, want - head_.size());
        head_.append(data, take);
        data += take;
        n -= take;
        if (head_.size() < want) break;
        if (stage_ == Stage::Head) {
          json_len_ = read_u32(head_.data());
          count_ = read_u32(head_.data() + 4);
          if (count_ > kMaxParts)
            return fail("it announces " + std::to_string(count_) + " byte parts, at most " + std::to_string(kMaxParts));
          head_.clear();
          stage_ = count_ ? Stage::Lengths : Stage::Json;
        } else {
          for (uint32_t i = 0; i < count_; ++i) lengths_.push_back(read_u32(head_.data() + 4 * i));
          head_.clear();
          stage_ = Stage::Json;
        }
        if (stage_ == Stage::Json) {
          parts.resize(count_);
          json.reserve(json_len_);
        }
        break;
      }
      case Stage::Json: {
        const size_t take = std::min<size_t>(n, json_len_ - json.size());
        json.append(data, take);
        data += take;
        n -= take;
        if (json.size() == json_len_) stage_ = Stage::Parts;
        break;
      }
      case Stage::Parts: {
        while (part_ < count_ && parts[part_].size() == lengths_[part_]) ++part_;
        if (part_ == count_) {
          stage_ = Stage::Done;
          break;
        }
        auto& p = parts[part_];
        // True only on the first visit to a part; reserving its full length once keeps later
        // inserts from moving the bytes.
        if (p.capacity() < lengths_[part_]) {
          p.reserve(lengths_[part_]);
          prefer_huge_pages(p.data(), p.capacity());
        }
        const size_t take = std::min<size_t>(n, lengths_[part_] - p.size());
        p.insert(p.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + take);
        data += take;
        n -= take;
        break;
      }
      case Stage::Done:
        // received_ already counts this whole chunk, so the difference is the surplus: 40 bytes
        // for a 38-byte frame reports 2.
        if (auto size = announced_size())
          return fail(std::to_string(received_ - *size) + " bytes follow the parts it announces");
        return false;
    }
  }
  return true;
}

bool FrameReader::finish() {
  if (!error_.empty()) return false;
  if (stage_ == Stage::Head || stage_ == Stage::Lengths) return fail("the body ends inside its header");
  // feed() changes stage only while bytes remain, so an empty JSON text, or a last part ending
  // exactly with the final chunk, is settled here.
  if (stage_ == Stage::Json && json.size() == json_len_) stage_ = Stage::Parts;
  if (stage_ == Stage::Parts) {
    while (part_ < count_ && parts[part_].size() == lengths_[part_]) ++part_;
    if (part_ == count_) stage_ = Stage::Done;
  }
  // Has a value here: an earlier error and both header stages have already returned.
  const uint64_t size = *announced_size();
  if (stage_ != Stage::Done)
    return fail("the body holds " + std::to_string(received_) + " bytes, its header announces " + std::to_string(size));
  return true;
}

uint64_t FrameOut::size() const {
  uint64_t n = head.size();
  for (const auto& p : parts) n += p->size();
  return n;
}

std::string_view FrameOut::view_at(uint64_t offset) const {
  if (offset < head.size()) return std::string_view(head).substr(size_t(offset));
  offset -= head.size();
  for (const auto& p : parts) {
    // With a 30-byte head and a first part of 5 bytes, offset 32 yields that part's last 3 bytes.
    // Empty parts are passed over.
    if (offset < p->size()) return {reinterpret_cast<const char*>(p->data()) + offset, size_t(p->size() - offset)};
    offset -= p->size();
  }
  return {};
}

FrameOut encode_frame(const Answer& a) {
  std::string json;
  json.reserve(a.text.size() + 16 * a.parts.size());
  size_t from = 0;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    // Each part's `at` is an offset into a.text, in ascending order. Text {"a":} with a part at 5
    // becomes {"a":{"$bytes":0}}.
    json.append(a.text, from, a.parts[i].at - from);
    json += "{\"";
    json += kBytesRefKey;
    json += "\":" + std::to_string(i) + "}";
    from = a.parts[i].at;
  }
  json.append(a.text, from, std::string::npos);
  FrameOut out;
  put_u32(out.head, json.size());
  put_u32(out.head, a.parts.size());
  for (const auto& p : a.parts) {
    put_u32(out.head, p.bytes->size());
    out.parts.push_back(p.bytes);
  }
  out.head += json;
  return out;
}

bool is_plain_bytes(const Answer& a) { return a.ok && a.text.empty() && a.parts.size() == 1; }

}  // namespace orvelo::platform
