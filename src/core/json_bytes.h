#pragma once
// Byte arrays as JSON arrays of numbers, without a DOM: a 24 MP RGBA layer is ~96 M numbers.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelo {

// Parses `text` (exactly one JSON array, surrounding blanks allowed) into bytes 0..255.
// On failure answers false and sets `reason` to a reader's description such as
// "invalid value: integer `256`, expected u8".
// While a BinaryPartsScope is open on this thread, `text` may also be the reference
// {"$bytes": i}, which takes part i of the binary request as it is.
bool parse_byte_array(std::string_view text, std::vector<uint8_t>& out, std::string& reason);

// The byte parts of one binary request, open for the arguments read on this thread. Each part
// can be taken once.
class BinaryPartsScope {
 public:
  explicit BinaryPartsScope(std::vector<std::vector<uint8_t>>& parts);
  ~BinaryPartsScope();
  BinaryPartsScope(const BinaryPartsScope&) = delete;
  BinaryPartsScope& operator=(const BinaryPartsScope&) = delete;

 private:
  std::vector<std::vector<uint8_t>>* previous_;
  std::vector<bool>* previous_taken_;
  std::vector<bool> taken_;
};

// The key of a part reference in the JSON of a binary message.
inline constexpr std::string_view kBytesRefKey = "$bytes";

// Appends `[b0,b1,...]` to `out`, sized exactly before writing.
void append_byte_array(std::string& out, std::span<const uint8_t> bytes);
std::string byte_array_json(std::span<const uint8_t> bytes);

// Same for 32-bit counts (histograms).
void append_u32_array(std::string& out, std::span<const uint32_t> values);

}  // namespace orvelo
