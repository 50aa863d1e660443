#pragma once
// Binary messages of the bridge: a JSON value whose byte arrays travel as they are.
//
//   u32 LE   length J of the JSON text
//   u32 LE   number N of byte parts
//   N x u32 LE  length of each part
//   J bytes  the JSON text, each byte array written as {"$bytes": i}
//   the N parts, back to back
//
// Requests (the page's arguments) and answers use the same layout; the media type below names it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/answer.h"

namespace orvelo::platform {

inline constexpr std::string_view kFrameMediaType = "application/x-orvelo-frame";
// The largest call a transport takes.
inline constexpr uint64_t kMaxCallBytes = uint64_t(4) << 30;

// Reads a binary request as its bytes arrive, each part straight into its own buffer.
class FrameReader {
 public:
  // False once the bytes cannot be a frame; `error()` then says why.
  bool feed(const char* data, size_t n);
  // After the last bytes: true when the frame was whole, with nothing after it.
  bool finish();
  // The size the header announces, once the header is in.
  std::optional<uint64_t> announced_size() const;
  const std::string& error() const { return error_; }

  std::string json;
  std::vector<std::vector<uint8_t>> parts;

 private:
  bool fail(std::string why);
  enum class Stage { Head, Lengths, Json, Parts, Done } stage_ = Stage::Head;
  std::string head_;  // the fixed words while they come in
  uint32_t json_len_ = 0, count_ = 0;
  std::vector<uint32_t> lengths_;
  size_t part_ = 0;
  uint64_t received_ = 0;
  std::string error_;
};

// The sentence of a malformed binary request.
std::string invalid_frame_sentence(std::string_view why);

// An answer laid out as a frame: `head` holds the words and the JSON text; the parts follow.
struct FrameOut {
  std::string head;
  std::vector<SharedBytes> parts;
  uint64_t size() const;
  // The frame's bytes from `offset` to the end of the piece that holds it (empty past the end).
  std::string_view view_at(uint64_t offset) const;
};
FrameOut encode_frame(const Answer& a);

// True when the answer is one byte array and nothing else (sent as a plain octet stream).
bool is_plain_bytes(const Answer& a);

}  // namespace orvelo::platform
