#pragma once
// Strict reading of JSON records: duplicate keys refused, integer fields refuse fractions,
// negative and out-of-range numbers. Records (export jobs, sidecars, PSD bounds) use this.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvelo/expected.h"

namespace orvelo {

// Parses one JSON document; a repeated key in any object is an error ("duplicate field `k`").
Expected<nlohmann::json> parse_strict_json(std::string_view text);

// Reads the fields of one JSON object by name (with aliases), remembering the first problem.
// Each getter answers its default when the field is absent (or null, if `null_is_absent`).
class RecordReader {
 public:
  explicit RecordReader(const nlohmann::json& object, bool null_is_absent = true);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool is_object() const { return obj_ != nullptr; }

  // The field under the first of `names` that is present, or nullptr.
  const nlohmann::json* find(std::initializer_list<std::string_view> names) const;

  std::optional<std::string> text(std::initializer_list<std::string_view> names);
  std::optional<bool> flag(std::initializer_list<std::string_view> names);
  std::optional<uint64_t> unsigned_int(std::initializer_list<std::string_view> names, uint64_t max, std::string_view kind);
  std::optional<uint32_t> u32(std::initializer_list<std::string_view> names);
  std::optional<uint16_t> u16(std::initializer_list<std::string_view> names);
  std::optional<uint8_t> u8(std::initializer_list<std::string_view> names);
  std::optional<int64_t> i64(std::initializer_list<std::string_view> names);
  std::optional<int32_t> i32(std::initializer_list<std::string_view> names);
  std::optional<double> number(std::initializer_list<std::string_view> names);
  std::optional<float> f32(std::initializer_list<std::string_view> names);

  // Records a failure for `field` (only the first one is kept).
  void fail(std::string_view field, std::string reason);
  // Fails when a required field is missing.
  void require(std::initializer_list<std::string_view> names);

 private:
  const nlohmann::json* field(std::initializer_list<std::string_view> names) const;
  const nlohmann::json* obj_ = nullptr;
  bool null_is_absent_;
  std::string error_;
};

// The reader's description of a DOM value that is not of the expected kind.
std::string describe_value_mismatch(const nlohmann::json& v, std::string_view expected);

}  // namespace orvelo
