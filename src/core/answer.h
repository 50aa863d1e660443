#pragma once
// What a command answers: one JSON value, or one error sentence.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvelo {

struct Answer {
  bool ok = false;
  std::string text;  // serialised JSON value when ok, else the error sentence

  static Answer json_text(std::string serialised) { return {true, std::move(serialised)}; }
  static Answer null() { return {true, "null"}; }
  static Answer error(std::string sentence) { return {false, std::move(sentence)}; }
};

// Serialises a DOM value; a value that cannot be written (invalid UTF-8) becomes the writer's error.
Answer json_answer(const nlohmann::json& value);
Answer json_answer(const nlohmann::ordered_json& value);

// A 32-bit float as the double that prints as the float's shortest text (2.8f -> 2.8, not
// 2.799999952316284), so f32 fields serialise as a reader of f32 expects.
double f32_json(float f);

// A JSON string literal for `s`, with the writer's escaping (invalid UTF-8 replaced).
std::string json_quote(std::string_view s);

}  // namespace orvelo
