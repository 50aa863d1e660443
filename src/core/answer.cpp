#include "core/answer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvelo {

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
