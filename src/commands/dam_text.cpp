/*
 * Validates, repairs, trims and lower-cases UTF-8 text through ICU, and splits off file
 * extensions. Offsets are int32_t because ICU's macros and StringPiece count in that type.
 */
#include "commands/dam_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvelo::dam {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const int32_t n = int32_t(s.size());
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT moves i past the sequence and sets c negative when it is ill-formed; ASCII bytes
    // skip this decoding above.
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), int32_t(bytes.size()))).toUTF8String(out);
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t start = 0, end = int32_t(s.size());
  while (start < end) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  // Both loops work on the same window, so a text of nothing but white space ends with start ==
  // end and gives an empty view.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(size_t(start), size_t(end - start));
}

std::string lower_unicode(std::string_view s) {
  bool ascii = true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even
  // under a Turkish locale.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A final dot still counts: "a." has an empty extension, which differs from having none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace orvelo::dam
