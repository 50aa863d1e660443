/*
 * Turns JSON text into a value tree and reads typed fields out of one object of such a tree. The
 * parser feeds its events to a builder that hangs each value under the innermost open container
 * and stops at a repeated key. The record getters look a field up through field(), check its kind,
 * and answer nullopt on a mismatch. The first mismatch is kept, so a caller can read a whole
 * record and then ask ok() once.
 */
#include "core/strict_json.h"

#include <cmath>
#include <unordered_set>
#include <vector>

namespace orvelo {
namespace {

// SAX builder that refuses repeated keys within one object.
class StrictBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  nlohmann::json root;
  std::string error;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    nlohmann::json* j = place(nlohmann::json::object());
    // The pointer stays good while this container is open: new values go only into the innermost
    // frame, so a parent array cannot grow, and move its elements, until the child is popped.
    stack_.push_back({j, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Each open object has its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} stops at
    // the second key. Returning false ends the parse.
    if (!f.keys.insert(k).second) {
      error = "duplicate field `" + k + "`";
      return false;
    }
    f.pending_key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    nlohmann::json* j = place(nlohmann::json::array());
    stack_.push_back({j, {}, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  struct Frame {
    nlohmann::json* value;
    std::unordered_set<std::string> keys;
    std::string pending_key;
  };
  std::vector<Frame> stack_;

  // Puts a scalar or a still empty container into the innermost open frame and returns its address
  // in the tree, so that a container can be filled in place. With no frame open, the value is the
  // document itself.
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // key() has already refused repeats, so this slot is new and the assignment overwrites only
    // the null that operator[] created.
    auto& slot = (*f.value)[f.pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(nlohmann::json v) {
    place(std::move(v));
    return true;
  }
};

}  // namespace

Expected<nlohmann::json> parse_strict_json(std::string_view text) {
  StrictBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    if (b.error.empty()) b.error = e.what();
  }
  if (!ok) return fail(b.error.empty() ? "invalid JSON" : b.error);
  // A member is not moved implicitly on return; without std::move the whole tree would be copied.
  return std::move(b.root);
}

std::string describe_value_mismatch(const nlohmann::json& v, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "invalid type: null" + tail;
    case nlohmann::json::value_t::boolean: return std::string("invalid type: boolean `") + (v.get<bool>() ? "true" : "false") + "`" + tail;
    // dump() adds the quotes and escapes; the replace handler stops it from throwing on invalid
    // UTF-8.
    case nlohmann::json::value_t::string: return "invalid type: string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + tail;
    case nlohmann::json::value_t::array: return "invalid type: sequence" + tail;
    case nlohmann::json::value_t::object: return "invalid type: map" + tail;
    case nlohmann::json::value_t::number_float: return "invalid type: floating point `" + v.dump() + "`" + tail;
    // Signed and unsigned integers land here: -1 read as u32 gives "invalid value: integer `-1`,
    // expected u32".
    default: return "invalid value: integer `" + v.dump() + "`" + tail;
  }
}

// Keeps a pointer to `object`, which must outlive the reader. For a non-object, every lookup finds
// nothing, and the error set here is kept over later ones.
RecordReader::RecordReader(const nlohmann::json& object, bool null_is_absent) : null_is_absent_(null_is_absent) {
  if (object.is_object()) obj_ = &object;
  else error_ = describe_value_mismatch(object, "a map");
}

const nlohmann::json* RecordReader::find(std::initializer_list<std::string_view> names) const {
  if (!obj_) return nullptr;
  for (auto n : names) {
    auto it = obj_->find(std::string(n));
    if (it != obj_->end()) return &*it;
  }
  return nullptr;
}

const nlohmann::json* RecordReader::field(std::initializer_list<std::string_view> names) const {
  const nlohmann::json* f = find(names);
  // The first name present decides: with {"a":null,"b":1} and names a, b, the null under a makes
  // the field absent and b is not consulted.
  if (f && f->is_null() && null_is_absent_) return nullptr;
  return f;
}

void RecordReader::fail(std::string_view field, std::string reason) {
  if (error_.empty()) error_ = field.empty() ? reason : "field `" + std::string(field) + "`: " + reason;
}

void RecordReader::require(std::initializer_list<std::string_view> names) {
  if (!field(names)) fail("", "missing field `" + std::string(*names.begin()) + "`");
}

std::optional<std::string> RecordReader::text(std::initializer_list<std::string_view> names) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  if (!f->is_string()) {
    fail(*names.begin(), describe_value_mismatch(*f, "a string"));
    return std::nullopt;
  }
  return f->get<std::string>();
}

std::optional<bool> RecordReader::flag(std::initializer_list<std::string_view> names) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  if (!f->is_boolean()) {
    fail(*names.begin(), describe_value_mismatch(*f, "a boolean"));
    return std::nullopt;
  }
  return f->get<bool>();
}

std::optional<uint64_t> RecordReader::unsigned_int(std::initializer_list<std::string_view> names, uint64_t max,
                                                   std::string_view kind) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  // The parser stores 5 as unsigned, -1 as signed and 5.0 as floating point, so only the first can
  // pass. With max 255, 300 is refused rather than cut to 44.
  if (f->is_number_unsigned() && f->get<uint64_t>() <= max) return f->get<uint64_t>();
  fail(*names.begin(), describe_value_mismatch(*f, kind));
  return std::nullopt;
}

std::optional<uint32_t> RecordReader::u32(std::initializer_list<std::string_view> names) {
  auto v = unsigned_int(names, UINT32_MAX, "u32");
  return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
}
std::optional<uint16_t> RecordReader::u16(std::initializer_list<std::string_view> names) {
  auto v = unsigned_int(names, UINT16_MAX, "u16");
  return v ? std::optional<uint16_t>(uint16_t(*v)) : std::nullopt;
}
std::optional<uint8_t> RecordReader::u8(std::initializer_list<std::string_view> names) {
  auto v = unsigned_int(names, UINT8_MAX, "u8");
  return v ? std::optional<uint8_t>(uint8_t(*v)) : std::nullopt;
}

std::optional<int64_t> RecordReader::i64(std::initializer_list<std::string_view> names) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  // is_number_integer() is also true for unsigned values; 9223372036854775808 must be caught here,
  // as get<int64_t>() would wrap it to a negative number.
  if (f->is_number_integer() && !(f->is_number_unsigned() && f->get<uint64_t>() > uint64_t(INT64_MAX)))
    return f->get<int64_t>();
  fail(*names.begin(), describe_value_mismatch(*f, "i64"));
  return std::nullopt;
}

std::optional<int32_t> RecordReader::i32(std::initializer_list<std::string_view> names) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  if (f->is_number_integer()) {
    // Unsigned values are compared in their own type: 18446744073709551615 read as int64_t would
    // become -1 and seem to fit.
    bool fits = f->is_number_unsigned() ? f->get<uint64_t>() <= uint64_t(INT32_MAX)
                                        : (f->get<int64_t>() >= INT32_MIN && f->get<int64_t>() <= INT32_MAX);
    if (fits) return int32_t(f->get<int64_t>());
  }
  fail(*names.begin(), describe_value_mismatch(*f, "i32"));
  return std::nullopt;
}

std::optional<double> RecordReader::number(std::initializer_list<std::string_view> names) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  // Integers are accepted too: 3 reads as 3.0.
  if (!f->is_number()) {
    fail(*names.begin(), describe_value_mismatch(*f, "f64"));
    return std::nullopt;
  }
  return f->get<double>();
}

std::optional<float> RecordReader::f32(std::initializer_list<std::string_view> names) {
  const auto* f = field(names);
  if (!f) return std::nullopt;
  if (!f->is_number()) {
    fail(*names.begin(), describe_value_mismatch(*f, "f32"));
    return std::nullopt;
  }
  return float(f->get<double>());
}

}  // namespace orvelo
