/*
 * Turns command results into JSON text. Byte arrays stay outside `text` as parts with an offset
 * and are spliced in as number arrays when JSON text is asked for. DOM values are dumped at once,
 * and a failed dump becomes an error answer.
 */
#include "core/answer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/json_bytes.h"

namespace orvelo {

Answer Answer::bytes(std::vector<uint8_t> b) {
  Answer a{true, {}, {}};
  a.parts.push_back({0, std::make_shared<const std::vector<uint8_t>>(std::move(b))});
  return a;
}

std::string Answer::json() const {
  if (!ok || parts.empty()) return text;
  std::string out;
  append_json(out);
  return out;
}

void Answer::append_json(std::string& out) const {
  if (!ok || parts.empty()) {
    out += text;
    return;
  }
  size_t from = 0;  // append_byte_array sizes each array exactly
  for (const Part& p : parts) {
    // With text `[,4,2]` and a part at 1, this writes `[`, then the array; the tail `,4,2]`
    // follows the loop. Offsets must ascend, or `p.at - from` wraps.
    out.append(text, from, p.at - from);
    append_byte_array(out, *p.bytes);
    from = p.at;
  }
  out.append(text, from, std::string::npos);
}

AnswerBuilder& AnswerBuilder::bytes(std::vector<uint8_t> b) {
  answer_.parts.push_back({answer_.text.size(), std::make_shared<const std::vector<uint8_t>>(std::move(b))});
  return *this;
}

Answer json_answer(const nlohmann::json& value) {
  try {
    return Answer::json_text(value.dump());
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  }
}

Answer json_answer(const nlohmann::ordered_json& value) {
  try {
    return Answer::json_text(value.dump());
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  }
}

double f32_json(float f) {
  // Infinities and NaN skip the text round trip; nlohmann's writer prints them as null.
  if (!std::isfinite(f)) return double(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = 0;
  return std::strtod(buf, nullptr);
}

std::string json_quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvelo
