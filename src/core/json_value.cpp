/*
 * Walks JSON text by index to find where values end, without building a tree.
 * JsonObjectView::parse steps through the members of one object, asks skip_json_value for the end
 * of each value and keeps that value as a view into the caller's text, which must therefore
 * outlive the object. Keys are decoded during parsing, values not at all. skip_string and
 * skip_number move the index past what they read, or set `reason` and answer false.
 */
#include "core/json_value.h"

#include <nlohmann/json.hpp>

namespace orvelo {
namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

// t[i] must be the opening quote. On success i stands just past the closing one.
bool skip_string(std::string_view t, size_t& i, std::string& reason) {
  ++i;  // opening quote
  while (i < t.size()) {
    // Unsigned, so the bytes of UTF-8 sequences (0x80 and up) do not turn negative and fail the
    // control character test below.
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= t.size()) break;
      // Steps over the escaped character too, so the quote in `\"` does not end the string. Which
      // escape it is goes unchecked here; decode_json_string finds a bad one.
      i += 2;
      continue;
    }
    if (c < 0x20) {
      reason = "control character (\\u0000-\\u001F) found while parsing a string";
      return false;
    }
    ++i;
  }
  reason = "EOF while parsing a string";
  return false;
}

// Stops at the first character that cannot continue the number and leaves it to the caller:
// `-1.5e3,` ends at the comma, while `1.` and `1e` fail for want of digits.
bool skip_number(std::string_view t, size_t& i, std::string& reason) {
  const size_t start = i;
  if (i < t.size() && t[i] == '-') ++i;
  size_t digits = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == digits) {
    reason = "invalid number";
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits) {
      reason = "invalid number";
      return false;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits) {
      reason = "invalid number";
      return false;
    }
  }
  return i > start;
}

}  // namespace

bool skip_json_value(std::string_view t, size_t pos, size_t& end, std::string& reason) {
  size_t i = skip_blanks(t, pos);
  // Explicit stack so deeply nested input cannot exhaust the call stack.
  std::vector<char> stack;
  for (;;) {
    i = skip_blanks(t, i);
    if (i >= t.size()) {
      reason = "EOF while parsing a value";
      return false;
    }
    const char c = t[i];
    if (c == '{' || c == '[') {
      // Tested before the push, so 4097 containers may be open and the next one fails.
      if (stack.size() > 4096) {
        reason = "recursion limit exceeded";
        return false;
      }
      // The stack holds the closing character each open container waits for, so only the innermost
      // one can be closed.
      stack.push_back(c == '{' ? '}' : ']');
      ++i;
      i = skip_blanks(t, i);
      // An empty container has to close here, because past this point a key or a value must
      // follow.
      if (i < t.size() && t[i] == stack.back()) {
        ++i;
        stack.pop_back();
        goto after_value;
      }
      if (stack.back() == '}') goto object_key;
      continue;
    } else if (c == '"') {
      if (!skip_string(t, i, reason)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!skip_number(t, i, reason)) return false;
    } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
      i += 4;
    } else if (t.substr(i, 5) == "false") {
      i += 5;
    } else {
      reason = "expected value";
      return false;
    }
  after_value:
    // One value may end several containers: in `[[1]]` this loop pops twice after the 1.
    for (;;) {
      if (stack.empty()) {
        // Text after the value is not looked at; a caller that wants nothing more there must check
        // for itself.
        end = i;
        return true;
      }
      i = skip_blanks(t, i);
      if (i >= t.size()) {
        reason = "EOF while parsing a value";
        return false;
      }
      if (t[i] == stack.back()) {
        ++i;
        stack.pop_back();
        continue;
      }
      if (t[i] != ',') {
        reason = stack.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`";
        return false;
      }
      ++i;
      i = skip_blanks(t, i);
      // After a comma an object needs a key and an array a value, so `{"a":1,}` and `[1,]` both
      // fail.
      if (stack.back() == '}') goto object_key;
      break;
    }
    continue;
  object_key:
    if (i >= t.size() || t[i] != '"') {
      reason = "key must be a string";
      return false;
    }
    if (!skip_string(t, i, reason)) return false;
    i = skip_blanks(t, i);
    if (i >= t.size() || t[i] != ':') {
      reason = "expected `:`";
      return false;
    }
    // The next pass of the outer loop reads this member's value.
    ++i;
  }
}

bool decode_json_string(std::string_view literal, std::string& out) {
  if (literal.size() < 2 || literal.front() != '"') return false;
  // Without a backslash the characters between the quotes are already the value; the library is
  // needed only to resolve escapes.
  if (literal.find('\\') == std::string_view::npos) {
    out.assign(literal.substr(1, literal.size() - 2));
    return true;
  }
  try {
    auto j = nlohmann::json::parse(literal);
    if (!j.is_string()) return false;
    out = j.get<std::string>();
    return true;
  } catch (...) {
    return false;
  }
}

// After a failure members_ may still hold the members read before the error, so use them only when
// this answers true.
bool JsonObjectView::parse(std::string_view t, std::string& reason) {
  members_.clear();
  size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') {
    reason = describe_mismatch(t, "a map");
    return false;
  }
  ++i;
  i = skip_blanks(t, i);
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= t.size() || t[i] != '"') {
        reason = "key must be a string";
        return false;
      }
      size_t key_start = i;
      if (!skip_string(t, i, reason)) return false;
      std::string key;
      if (!decode_json_string(t.substr(key_start, i - key_start), key)) {
        reason = "invalid escape in key";
        return false;
      }
      i = skip_blanks(t, i);
      if (i >= t.size() || t[i] != ':') {
        reason = "expected `:`";
        return false;
      }
      ++i;
      size_t vstart = skip_blanks(t, i), vend = 0;
      if (!skip_json_value(t, vstart, vend, reason)) return false;
      // The span runs from the value's first character to its end, without blanks around it: `{"a"
      // : 1 }` stores `1`.
      members_.emplace_back(std::move(key), t.substr(vstart, vend - vstart));
      i = skip_blanks(t, vend);
      if (i < t.size() && t[i] == ',') {
        ++i;
        i = skip_blanks(t, i);
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      reason = "expected `,` or `}`";
      return false;
    }
  }
  if (skip_blanks(t, i) != t.size()) {
    reason = "trailing characters";
    return false;
  }
  return true;
}

std::optional<std::string_view> JsonObjectView::get(std::string_view key) const {
  // parse keeps duplicates in text order, so the search runs backwards; its cost grows with the
  // number of members.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

std::string describe_mismatch(std::string_view v, std::string_view expected) {
  size_t i = 0;
  while (i < v.size() && is_blank(v[i])) ++i;
  v.remove_prefix(i);
  const std::string tail = ", expected " + std::string(expected);
  if (v.empty()) return "EOF while parsing a value";
  switch (v.front()) {
    case '{': return "invalid type: map" + tail;
    case '[': return "invalid type: sequence" + tail;
    case '"': {
      std::string s;
      decode_json_string(v, s);
      // dump quotes and escapes the text again. The replace handler keeps it from throwing on
      // invalid UTF-8, which decode_json_string passes through when there is no escape.
      return "invalid type: string " + nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + tail;
    }
    case 't': return "invalid type: boolean `true`" + tail;
    case 'f': return "invalid type: boolean `false`" + tail;
    case 'n': return "invalid type: null" + tail;
    default: break;
  }
  size_t end = 0;
  std::string reason;
  std::string_view num = v;
  // Cuts the number off from whatever follows it; if the scan fails, all the remaining text is
  // quoted.
  if (skip_json_value(v, 0, end, reason)) num = v.substr(0, end);
  // Judged by spelling, not by value: `1e3` is reported as floating point, `256` as an integer.
  const bool is_float = num.find_first_of(".eE") != std::string_view::npos;
  if (is_float) return "invalid type: floating point `" + std::string(num) + "`" + tail;
  return "invalid value: integer `" + std::string(num) + "`" + tail;
}

}  // namespace orvelo
