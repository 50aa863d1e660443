#pragma once
// What a command answers: one JSON value, or one error sentence.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvelo {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct Answer {
  // A byte array inside the value: it belongs at offset `at` of `text`. Transports that carry
  // binary send it as it is; the others write it as a JSON array of numbers.
  struct Part {
    size_t at;
    SharedBytes bytes;
  };

  bool ok = false;
  std::string text;  // serialised JSON value when ok (without its parts), else the error sentence
  std::vector<Part> parts;  // ascending offsets; empty for most answers

  static Answer json_text(std::string serialised) { return {true, std::move(serialised), {}}; }
  static Answer null() { return {true, "null", {}}; }
  static Answer error(std::string sentence) { return {false, std::move(sentence), {}}; }
  // The whole value is one byte array.
  static Answer bytes(std::vector<uint8_t> b);

  // The value as JSON text, parts written as arrays of numbers (the sentence when not ok).
  std::string json() const;
  // The same appended to `out`, so a transport writes a large answer into its line directly.
  void append_json(std::string& out) const;
};

// Builds an answer from JSON text and byte arrays in order: `[`, bytes, `,4,2]`.
class AnswerBuilder {
 public:
  AnswerBuilder& text(std::string_view t) {
    answer_.text += t;
    return *this;
  }
  AnswerBuilder& bytes(std::vector<uint8_t> b);
  Answer done() { return std::move(answer_); }

 private:
  Answer answer_{true, {}, {}};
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
