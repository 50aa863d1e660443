#pragma once
// Lazy reading of JSON text: values are located as spans of the original text and decoded
// only when asked for, so large arrays never pass through a DOM.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvelo {

// Finds the end of the JSON value that starts at text[pos] (blanks before it allowed).
// Validates the structure of strings, numbers, literals and nesting.
bool skip_json_value(std::string_view text, size_t pos, size_t& end, std::string& reason);

// The top-level members of a JSON object, each value kept as a span of the text.
class JsonObjectView {
 public:
  bool parse(std::string_view text, std::string& reason);
  // The last member with this key (later duplicates win, as in a map), or none.
  std::optional<std::string_view> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string_view>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// A reader's description of why the value in `value_text` is not what `expected` names, in the
// form "invalid type: string \"x\", expected u32" or "invalid value: integer `-1`, expected u32".
std::string describe_mismatch(std::string_view value_text, std::string_view expected);

// Decodes a JSON string literal span (quotes included). False when it is not a string.
bool decode_json_string(std::string_view literal, std::string& out);

}  // namespace orvelo
