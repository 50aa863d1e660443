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
bool parse_byte_array(std::string_view text, std::vector<uint8_t>& out, std::string& reason);

// Appends `[b0,b1,...]` to `out`, sized exactly before writing.
void append_byte_array(std::string& out, std::span<const uint8_t> bytes);
std::string byte_array_json(std::span<const uint8_t> bytes);

// Same for 32-bit counts (histograms).
void append_u32_array(std::string& out, std::span<const uint32_t> values);

}  // namespace orvelo
