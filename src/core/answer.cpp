#include "core/answer.h"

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

std::string json_quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvelo
