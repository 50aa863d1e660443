/*
 * Converts byte arrays between JSON text and memory. Reading parses `[1,2,3]` or, while a
 * BinaryPartsScope is open, accepts an object naming a binary part, whose buffer is moved out
 * instead of parsed. The scope publishes its parts through thread-local pointers, so parsing must
 * run on the thread that opened it. Writing works out the text length first, then copies digits
 * from a table built in advance.
 */
#include "core/json_bytes.h"

#include <array>
#include <cstring>

#include "core/json_value.h"

namespace orvelo {
namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The digits of v start at v * 4, so 42 sits at 168; unused places in a row stay zero.
struct DecimalTable {
  std::array<char, 256 * 4> text{};
  std::array<uint8_t, 256> len{};
  DecimalTable() {
    for (int v = 0; v < 256; ++v) {
      std::string s = std::to_string(v);
      len[v] = uint8_t(s.size());
      std::memcpy(&text[v * 4], s.data(), s.size());
    }
  }
};
const DecimalTable kDecimal;

// Describes the element starting at `p` for an error, by reading it as a JSON value.
std::string describe_bad_element(std::string_view rest) {
  size_t end = 0;
  std::string reason;
  // Text that is not valid JSON reports the skipper's reason; a valid value is cut off from what
  // follows it and described as not being a u8.
  if (!skip_json_value(rest, 0, end, reason)) return reason;
  return describe_mismatch(rest.substr(0, end), "u8");
}

thread_local std::vector<std::vector<uint8_t>>* t_parts = nullptr;
thread_local std::vector<bool>* t_taken = nullptr;

// {"$bytes": i} while a scope is open: moves part i into `out`.
bool take_part(std::string_view text, std::vector<uint8_t>& out, std::string& reason) {
  JsonObjectView obj;
  std::string why;
  auto index = obj.parse(text, why) && obj.members().size() == 1 ? obj.get(kBytesRefKey) : std::nullopt;
  if (!index) {
    reason = describe_mismatch(text, "a sequence");
    return false;
  }
  size_t i = 0;
  // Fewer than ten digits keeps the index below 10^9, so `stoul` cannot overflow.
  const bool digits = !index->empty() && index->size() < 10 && index->find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) i = std::stoul(std::string(*index));
  if (!digits || i >= t_parts->size()) {
    reason = "byte part " + std::string(*index) + " is not in the request";
    return false;
  }
  // The first use moves the buffer out, so without this check a second use would read a moved-from
  // vector.
  if ((*t_taken)[i]) {
    reason = "byte part " + std::to_string(i) + " is used twice";
    return false;
  }
  (*t_taken)[i] = true;
  out = std::move((*t_parts)[i]);
  return true;
}

}  // namespace

// Scopes nest: the outer pointers are saved here and put back by the destructor, so scopes must
// close in reverse order. `parts` is borrowed and must outlive the scope.
BinaryPartsScope::BinaryPartsScope(std::vector<std::vector<uint8_t>>& parts)
    : previous_(t_parts), previous_taken_(t_taken), taken_(parts.size(), false) {
  t_parts = &parts;
  t_taken = &taken_;
}

BinaryPartsScope::~BinaryPartsScope() {
  t_parts = previous_;
  t_taken = previous_taken_;
}

// Accepts integers 0 to 255 without sign, fraction or leading zeros, with blanks around them. On
// failure `reason` is set and `out` may hold partial data.
bool parse_byte_array(std::string_view text, std::vector<uint8_t>& out, std::string& reason) {
  const char* p = text.data();
  const char* const e = p + text.size();
  while (p < e && is_blank(*p)) ++p;
  if (t_parts && p < e && *p == '{') return take_part(text, out, reason);
  if (p == e || *p != '[') {
    reason = describe_mismatch(text, "a sequence");
    return false;
  }
  // Count elements first so the result is allocated once, at its final size.
  size_t commas = 0;
  // One more than the commas is an upper bound on the elements, so the writes through `w` stay
  // inside `out`. `[]` gets one place, removed by the final resize.
  for (const char* q = p; q < e; ++q) commas += size_t(*q == ',');
  out.clear();
  out.resize(commas + 1);
  uint8_t* w = out.data();
  ++p;
  while (p < e && is_blank(*p)) ++p;
  if (p < e && *p == ']') {
    ++p;
  } else {
    for (;;) {
      const char* start = p;
      unsigned v = 0;
      bool plain = false;
      // Four readable characters cover three digits and the delimiter after them, so neither
      // `p[3]` nor `*p` after the step can pass the end.
      if (e - p >= 4) {
        // Up to three digits without data-dependent branches (value lengths are random).
        const unsigned c0 = unsigned(p[0] - '0'), c1 = unsigned(p[1] - '0'), c2 = unsigned(p[2] - '0'), c3 = unsigned(p[3] - '0');
        // Each flag needs the one before it, so in `7,12` the comma stops the number at 7 although
        // a digit follows. Characters below '0' wrap to large unsigned values and fail the `<= 9`
        // test.
        const bool b1 = c1 <= 9, b2 = b1 && c2 <= 9, b3 = b2 && c3 <= 9;
        v = c0;
        v = b1 ? v * 10 + c1 : v;
        v = b2 ? v * 10 + c2 : v;
        const int len = 1 + int(b1) + int(b2);
        plain = c0 <= 9 && !b3 && v <= 255 && !(len > 1 && c0 == 0);
        p += len;
        plain = plain && (*p == ',' || *p == ']' || is_blank(*p));
      } else {
        int digits = 0;
        while (p < e && unsigned(*p - '0') <= 9 && digits < 4) {
          v = v * 10 + unsigned(*p - '0');
          ++p;
          ++digits;
        }
        // Reaching the end counts as plain here, so that `[12` is reported below as an unfinished
        // list and not as a bad element.
        plain = digits > 0 && v <= 255 && !(digits > 1 && *start == '0') && (p == e || *p == ',' || *p == ']' || is_blank(*p));
      }
      if (!plain) {
        reason = describe_bad_element(text.substr(size_t(start - text.data())));
        return false;
      }
      *w++ = uint8_t(v);
      if (p < e && *p == ',') {
        ++p;
        while (p < e && is_blank(*p)) ++p;
        continue;
      }
      while (p < e && is_blank(*p)) ++p;
      if (p < e && *p == ',') {
        ++p;
        while (p < e && is_blank(*p)) ++p;
        continue;
      }
      if (p < e && *p == ']') {
        ++p;
        break;
      }
      reason = p == e ? "EOF while parsing a list" : "expected `,` or `]`";
      return false;
    }
  }
  out.resize(size_t(w - out.data()));  // commas inside nothing else are impossible, but stay exact
  while (p < e && is_blank(*p)) ++p;
  if (p != e) {
    reason = "trailing characters";
    return false;
  }
  return true;
}

void append_byte_array(std::string& out, std::span<const uint8_t> bytes) {
  // Two brackets, the commas and the digits: `[7,255]` needs 2 + 1 + 4 = 7. For the single byte 7
  // that is 3, yet the 4-byte copy at offset 1 ends at 5, within the slack. Surplus bytes are
  // overwritten by the next write or cut by the last resize.
  size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (uint8_t b : bytes) n += kDecimal.len[b];
  const size_t at = out.size();
  out.resize(at + n + 3);  // slack for the fixed 4-byte copies
  char* w = out.data() + at;
  *w++ = '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) *w++ = ',';
    const uint8_t b = bytes[i];
    std::memcpy(w, &kDecimal.text[b * 4], 4);  // table rows are padded to 4, so a fixed copy is safe
    w += kDecimal.len[b];
  }
  *w++ = ']';
  out.resize(size_t(w - out.data()));
}

std::string byte_array_json(std::span<const uint8_t> bytes) {
  std::string s;
  append_byte_array(s, bytes);
  return s;
}

// Values can exceed the table's 255, so each one is formatted separately; an empty span gives
// `[]`.
void append_u32_array(std::string& out, std::span<const uint32_t> values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(values[i]);
  }
  out.push_back(']');
}

}  // namespace orvelo
