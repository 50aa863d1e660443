// Reading the export records from JSON text. Values stay spans of the request text until a field
// is read, so the byte lists of a recipe (up to 65^3 x 4 LUT bytes per item) never pass through a
// JSON DOM. Rules: unknown keys skipped, a repeated key anywhere refused, a record may also be an
// array of its fields in order, null is a value of the wrong type.
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "core/json_bytes.h"
#include "core/json_value.h"
#include "core/strict_json.h"
#include "export/request.h"

namespace orvelo {
namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Cuts blanks at both ends and returns a view into the same text, which is empty when there was
// nothing else.
std::string_view trim(std::string_view v) {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

// A value of the wrong kind for a non-numeric field: an integer is a wrong type there, not a wrong value.
std::string type_mismatch(std::string_view v, std::string_view expected) {
  // Only the start of the message is replaced; the rest stays as describe_mismatch worded it.
  std::string m = describe_mismatch(v, expected);
  constexpr std::string_view value_prefix = "invalid value: integer";
  if (m.rfind(value_prefix, 0) == 0) m.replace(0, value_prefix.size(), "invalid type: integer");
  return m;
}

// The first problem met while reading; later ones are ignored.
struct Status {
  // An empty string stands for success, so a message given to fail must not be empty.
  std::string error;
  bool ok() const { return error.empty(); }
  void fail(std::string e) {
    if (error.empty()) error = std::move(e);
  }
};

// Appends a view of each element to out, which is not cleared first. The views point into the text
// of v, so that text must outlive them. For `[1, [2,3]]` they are `1` and `[2,3]`: nested lists
// stay whole. On false, st holds the reason and out may already have some elements.
bool split_array(std::string_view v, std::vector<std::string_view>& out, Status& st) {
  v = trim(v);
  if (v.empty() || v.front() != '[') {
    st.fail(type_mismatch(v, "a sequence"));
    return false;
  }
  size_t i = 1;
  while (i < v.size() && is_blank(v[i])) ++i;
  // The empty list has to be caught before the loop, because each turn of the loop starts by
  // reading a value.
  if (i < v.size() && v[i] == ']') return true;
  for (;;) {
    size_t end = 0;
    std::string reason;
    if (!skip_json_value(v, i, end, reason)) {
      st.fail(reason);
      return false;
    }
    out.push_back(trim(v.substr(i, end - i)));
    i = end;
    while (i < v.size() && is_blank(v[i])) ++i;
    if (i < v.size() && v[i] == ',') {
      ++i;
      continue;
    }
    if (i < v.size() && v[i] == ']') return true;
    st.fail("expected `,` or `]`");
    return false;
  }
}

// One record as an object (members by key) or as an array (fields by position).
class Record {
 public:
  // Problems go into st, not to the caller: after a failed constructor get returns nothing, so the
  // read functions that follow leave their targets as they are. The record keeps views and a
  // reference, so text, type and st must outlive it.
  Record(std::string_view text, std::string_view type, size_t field_count, Status& st)
      : type_(type), count_(field_count), st_(st) {
    text = trim(text);
    if (!text.empty() && text.front() == '[') {
      array_ = true;
      // A shorter array is accepted: the fields left out at its end count as absent. For
      // ResizeOptions `["exact",800]` sets mode and width, and the other four keep their defaults.
      if (split_array(text, elements_, st_) && elements_.size() > count_)
        st_.fail("invalid length " + std::to_string(elements_.size()) + ", expected fewer elements in array");
      return;
    }
    if (text.empty() || text.front() != '{') {
      st_.fail(type_mismatch(text, "struct " + std::string(type)));
      return;
    }
    JsonObjectView view;
    std::string reason;
    if (!view.parse(text, reason)) {
      st_.fail(reason);
      return;
    }
    members_ = view.members();
    // Compares each key with those before it, known or not. Two different names of one field, such
    // as `exposure` and `exposure_ev`, pass here and are caught in get.
    for (size_t i = 0; i < members_.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (members_[i].first == members_[j].first) {
          st_.fail("duplicate field `" + members_[i].first + "`");
          return;
        }
  }

  // Field `index` under `names` (canonical name first, then its aliases); none when absent.
  // `used` marks the member as known so that unknown members can be checked afterwards.
  std::optional<std::string_view> get(size_t index, std::initializer_list<std::string_view> names) {
    // After the first error no more values are handed out, so callers can read field after field
    // without testing in between.
    if (!st_.ok()) return std::nullopt;
    if (array_) {
      if (index < elements_.size()) return elements_[index];
      return std::nullopt;
    }
    std::optional<std::string_view> found;
    for (size_t m = 0; m < members_.size(); ++m) {
      for (std::string_view n : names) {
        if (members_[m].first != n) continue;
        // A second match means that the object holds a field under two of its names. The message
        // gives the canonical name: `exposure` together with `exposure_ev` is reported as
        // duplicate `exposure_ev`.
        if (found) {
          st_.fail("duplicate field `" + std::string(*names.begin()) + "`");
          return std::nullopt;
        }
        found = members_[m].second;
        known_.push_back(m);
      }
    }
    return found;
  }

  // Like get, but a missing field is an error.
  std::optional<std::string_view> require(size_t index, std::initializer_list<std::string_view> names) {
    auto v = get(index, names);
    // The value counts as missing only if get did not come back empty because of an error, its own
    // or an earlier one.
    if (!v && st_.ok()) {
      if (array_)
        st_.fail("invalid length " + std::to_string(elements_.size()) + ", expected struct " + std::string(type_) +
                 " with " + std::to_string(count_) + " elements");
      else
        st_.fail("missing field `" + std::string(*names.begin()) + "`");
    }
    return v;
  }

  // Unknown members are skipped, but a repeated key inside them is still refused.
  void finish() {
    // An array has no unknown members: one with too many elements was refused in the constructor.
    // An object must have had its get calls by now, since a member nobody asked for is taken as
    // unknown.
    if (!st_.ok() || array_) return;
    for (size_t m = 0; m < members_.size(); ++m) {
      bool known = false;
      for (size_t k : known_) known |= k == m;
      if (known) continue;
      std::string_view v = members_[m].second;
      // Only an object or an array can hold keys, so other values need no further look.
      if (v.empty() || (v.front() != '{' && v.front() != '[')) continue;
      // The parsed document is dropped; the parse is done only for the error it may give.
      auto doc = parse_strict_json(v);
      if (!doc) {
        st_.fail(doc.error());
        return;
      }
    }
  }

 private:
  std::string_view type_;
  size_t count_;
  // Shared with the records nested in this one, so an error deep inside also stops the outer
  // records.
  Status& st_;
  bool array_ = false;
  // Keys are strings of their own, values are views into the record's text.
  std::vector<std::pair<std::string, std::string_view>> members_;
  std::vector<std::string_view> elements_;
  // Indices into members_ of the fields that get has found; finish passes over these.
  std::vector<size_t> known_;
};

// An absent value leaves out as it is, which is how the defaults of the records survive; the other
// read functions do the same. The value must come without leading blanks, as its first character
// decides the type.
void read_text(std::optional<std::string_view> v, std::string& out, Status& st) {
  if (!v || !st.ok()) return;
  if (v->empty() || v->front() != '"' || !decode_json_string(*v, out)) st.fail(type_mismatch(*v, "a string"));
}

void read_bool(std::optional<std::string_view> v, bool& out, Status& st) {
  if (!v || !st.ok()) return;
  if (*v == "true") out = true;
  else if (*v == "false") out = false;
  else st.fail(type_mismatch(*v, "a boolean"));
}

// Digits with an optional minus sign. A lone `-` is refused, and so are `1.0` and `1e3`, even
// though their values are whole.
bool is_integer_text(std::string_view v) {
  if (v.empty()) return false;
  size_t i = v.front() == '-' ? 1 : 0;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

// Parsing straight into T makes from_chars do the range check. For a u32 field 4294967296
// overflows and `-1` does not parse, as from_chars takes a minus sign only for signed types; both
// end in the error below. The target is written only when the whole text was used.
template <class T>
void read_int(std::optional<std::string_view> v, T& out, std::string_view kind, Status& st) {
  if (!v || !st.ok()) return;
  T n{};
  if (is_integer_text(*v)) {
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size()) {
      out = n;
      return;
    }
  }
  st.fail(describe_mismatch(*v, kind));
}

void read_f32(std::optional<std::string_view> v, float& out, Status& st) {
  if (!v || !st.ok()) return;
  const char c = v->empty() ? '\0' : v->front();
  // from_chars also takes the words `inf` and `nan`, so the first character must be that of a JSON
  // number.
  if (c == '-' || (c >= '0' && c <= '9')) {
    double d = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), d);
    if (p == v->data() + v->size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      // from_chars leaves d alone when the number is out of range and does not tell too large from
      // too small. strtod does: 1e999 becomes infinity, which the finite checks of the validate
      // functions refuse, while 1e-999 becomes zero or nearly so. It needs a terminated string,
      // hence the copy.
      if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(*v).c_str(), nullptr);
      out = float(d);
      return;
    }
  }
  st.fail(describe_mismatch(*v, "f32"));
}

// Decodes the list straight from the request text, without the view per element that split_array
// would store.
void read_bytes(std::optional<std::string_view> v, std::vector<uint8_t>& out, Status& st) {
  if (!v || !st.ok()) return;
  std::string reason;
  if (!parse_byte_array(*v, out, reason)) st.fail(reason);
}

// The index of the matching name becomes the enumerator, so names must be listed in the order of
// E, starting at 0. The comparison is case-sensitive. Aliases are tried after the names and do not
// appear in the error message.
template <class E, size_t N>
void read_enum(std::optional<std::string_view> v, E& out, const std::string_view (&names)[N],
               std::initializer_list<std::pair<std::string_view, E>> aliases, Status& st) {
  if (!v || !st.ok()) return;
  std::string s;
  if (v->empty() || v->front() != '"' || !decode_json_string(*v, s)) {
    st.fail(type_mismatch(*v, "variant identifier"));
    return;
  }
  for (size_t i = 0; i < N; ++i)
    if (s == names[i]) {
      out = E(i);
      return;
    }
  for (const auto& [alias, e] : aliases)
    if (s == alias) {
      out = e;
      return;
    }
  std::string expected;
  for (size_t i = 0; i < N; ++i) expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  st.fail("unknown variant `" + s + "`, expected one of " + expected);
}

// These four tables must follow the order of their enumerations, as read_enum casts the index.
// Their texts are the same as those of the name functions, so a written name can be read back.
constexpr std::string_view kResizeModes[] = {"original", "long_edge", "short_edge", "exact", "percentage"};
constexpr std::string_view kFormats[] = {"jpeg", "png", "tiff"};
constexpr std::string_view kPolicies[] = {"preserve_all", "shooting_only", "remove_gps", "remove_all"};
constexpr std::string_view kPositions[] = {"top_left", "top",         "top_right", "left",        "center",
                                           "right",    "bottom_left", "bottom",    "bottom_right"};

// The number given to get is the field's place in the array form, and the count given to Record is
// the highest length allowed. A new field therefore goes at the end and raises the count.
// `["long_edge",0,0,2048]` sets mode and pixels and leaves percent at 100.
void read_resize(std::string_view text, ResizeOptions& o, Status& st) {
  Record r(text, "ResizeOptions", 6, st);
  read_enum(r.get(0, {"mode"}), o.mode, kResizeModes, {}, st);
  read_int(r.get(1, {"width"}), o.width, "u32", st);
  read_int(r.get(2, {"height"}), o.height, "u32", st);
  read_int(r.get(3, {"pixels"}), o.pixels, "u32", st);
  read_f32(r.get(4, {"percent"}), o.percent, st);
  read_bool(r.get(5, {"prevent_upscale"}), o.prevent_upscale, st);
  r.finish();
}

void read_watermark(std::string_view text, WatermarkOptions& o, Status& st) {
  Record r(text, "WatermarkOptions", 7, st);
  read_bool(r.get(0, {"enabled"}), o.enabled, st);
  read_text(r.get(1, {"text"}), o.text, st);
  read_text(r.get(2, {"logo_path"}), o.logo_path, st);
  read_enum(r.get(3, {"position"}), o.position, kPositions, {}, st);
  read_f32(r.get(4, {"opacity"}), o.opacity, st);
  read_int(r.get(5, {"margin"}), o.margin, "u32", st);
  read_f32(r.get(6, {"scale_percent"}), o.scale_percent, st);
  r.finish();
}

// Without a policy the default RemoveAll stays in force.
void read_metadata(std::string_view text, MetadataOptions& o, Status& st) {
  Record r(text, "MetadataOptions", 3, st);
  read_enum(r.get(0, {"policy"}), o.policy, kPolicies, {}, st);
  read_text(r.get(1, {"artist"}), o.artist, st);
  read_text(r.get(2, {"copyright"}), o.copyright, st);
  r.finish();
}

void read_options(std::string_view text, ExportOptions& o, Status& st) {
  Record r(text, "ExportOptions", 4, st);
  if (auto v = r.get(0, {"resize"})) read_resize(*v, o.resize, st);
  if (auto v = r.get(1, {"watermark"})) {
    o.watermark = WatermarkOptions{};  // a given watermark object has its own defaults (centre)
    read_watermark(*v, o.watermark, st);
  }
  if (auto v = r.get(2, {"metadata"})) read_metadata(*v, o.metadata, st);
  // `jpg` is read as Jpeg, but format_name writes `jpeg`.
  read_enum(r.get(3, {"format"}), o.format, kFormats, {{"jpg", ExportFormat::Jpeg}}, st);
  r.finish();
}

// Each key left out keeps its neutral default: `{"in_gamma":1.2}` changes gamma alone and leaves
// both ranges at 0..255.
void read_levels(std::string_view text, LevelsRecipe& l, Status& st) {
  Record r(text, "LevelsRecipe", 5, st);
  read_f32(r.get(0, {"in_black"}), l.in_black, st);
  read_f32(r.get(1, {"in_gamma"}), l.in_gamma, st);
  read_f32(r.get(2, {"in_white"}), l.in_white, st);
  read_f32(r.get(3, {"out_black"}), l.out_black, st);
  read_f32(r.get(4, {"out_white"}), l.out_white, st);
  r.finish();
}

// The place in the list decides the colour, from red to magenta. The length is not limited here;
// validate_render_recipe refuses more than 8.
void read_hsl(std::string_view text, std::vector<HslChannelRecipe>& out, Status& st) {
  std::vector<std::string_view> elems;
  if (!split_array(text, elems, st)) return;
  // New elements start with zero shifts, so `{}` leaves its colour unchanged and can hold the
  // place of one that is not adjusted.
  out.resize(elems.size());
  for (size_t i = 0; i < elems.size() && st.ok(); ++i) {
    Record r(elems[i], "HslChannelRecipe", 3, st);
    read_f32(r.get(0, {"h"}), out[i].h, st);
    read_f32(r.get(1, {"s"}), out[i].s, st);
    read_f32(r.get(2, {"l"}), out[i].l, st);
    r.finish();
  }
}

void read_shadow_highlight(std::string_view text, ShadowHighlightRecipe& s, Status& st) {
  Record r(text, "ShadowHighlightRecipe", 4, st);
  read_f32(r.get(0, {"shadow_amount"}), s.shadow_amount, st);
  read_f32(r.get(1, {"shadow_width"}), s.shadow_width, st);
  read_f32(r.get(2, {"highlight_amount"}), s.highlight_amount, st);
  read_f32(r.get(3, {"highlight_width"}), s.highlight_width, st);
  r.finish();
}

// Values are taken as they come; the range -100..100 is checked by validate_render_recipe.
void read_develop(std::string_view text, DevelopRecipe& d, Status& st) {
  Record r(text, "DevelopRecipe", 8, st);
  read_f32(r.get(0, {"temperature"}), d.temperature, st);
  read_f32(r.get(1, {"tint"}), d.tint, st);
  read_f32(r.get(2, {"distortion"}), d.distortion, st);
  read_f32(r.get(3, {"chromatic_aberration"}), d.chromatic_aberration, st);
  read_f32(r.get(4, {"sharpen"}), d.sharpen, st);
  read_f32(r.get(5, {"noise_reduction"}), d.noise_reduction, st);
  read_f32(r.get(6, {"vignette"}), d.vignette, st);
  read_f32(r.get(7, {"grain"}), d.grain, st);
  r.finish();
}

// No field is required, so `{}` gives a recipe of defaults. Fields are read one by one; whether
// they fit together, such as lut_size and the length of lut_rgba8, is for validate_render_recipe
// to find out.
void read_recipe(std::string_view text, RenderRecipe& rc, Status& st) {
  Record r(text, "RenderRecipe", 10, st);
  read_f32(r.get(0, {"exposure_ev", "exposure"}), rc.exposure_ev, st);
  if (auto v = r.get(1, {"levels"}); v && st.ok()) read_levels(*v, rc.levels, st);
  read_bytes(r.get(2, {"curves_lut"}), rc.curves_lut, st);
  if (auto v = r.get(3, {"hsl"}); v && st.ok()) read_hsl(*v, rc.hsl, st);
  if (auto v = r.get(4, {"shadow_highlight"}); v && st.ok()) read_shadow_highlight(*v, rc.shadow_highlight, st);
  if (auto v = r.get(5, {"develop"}); v && st.ok()) read_develop(*v, rc.develop, st);
  read_int(r.get(6, {"lut_size"}), rc.lut_size, "u32", st);
  read_bytes(r.get(7, {"lut_rgba8"}), rc.lut_rgba8, st);
  read_f32(r.get(8, {"lut_strength"}), rc.lut_strength, st);
  read_int(r.get(9, {"jpeg_quality"}), rc.jpeg_quality, "i32", st);
  r.finish();
}

// Both paths and params must be present, though params may be `{}`. Without options the item keeps
// the defaults of ExportOptions.
void read_item(std::string_view text, ExportItem& it, Status& st) {
  Record r(text, "ExportItem", 4, st);
  read_text(r.require(0, {"input_path", "input"}), it.input_path, st);
  read_text(r.require(1, {"output_path", "output"}), it.output_path, st);
  if (auto v = r.require(2, {"params"}); v && st.ok()) read_recipe(*v, it.params, st);
  if (auto v = r.get(3, {"options"}); v && st.ok()) read_options(*v, it.options, st);
  r.finish();
}

void read_job(std::string_view text, ExportJob& job, Status& st) {
  Record r(text, "ExportJob", 2, st);
  read_text(r.require(0, {"job_id"}), job.job_id, st);
  if (auto v = r.require(1, {"items"}); v && st.ok()) {
    std::vector<std::string_view> elems;
    if (split_array(*v, elems, st)) {
      // Sized first, so that each item is filled in place. An empty list is accepted and gives a
      // job without items.
      job.items.resize(elems.size());
      for (size_t i = 0; i < elems.size() && st.ok(); ++i) read_item(elems[i], job.items[i], st);
    }
  }
  r.finish();
}

// Common entry of the three readers. A first pass finds the end of the value, so malformed text
// and anything but blanks after it, as in `{} x`, are refused before a field is read. The reader
// then fills a default-constructed T, and a partly filled one is dropped on error.
template <class T, class F>
Expected<T> read_whole(std::string_view text, F reader) {
  Status st;
  size_t end = 0;
  std::string reason;
  if (!skip_json_value(text, 0, end, reason)) return fail(reason);
  for (size_t i = end; i < text.size(); ++i)
    if (!is_blank(text[i])) return fail("trailing characters");
  T value;
  reader(text, value, st);
  if (!st.ok()) return fail(st.error);
  return value;
}

}  // namespace

// The results own their strings and vectors, so the request text may go once the call returns.
Expected<ExportJob> read_export_job(std::string_view text) { return read_whole<ExportJob>(text, read_job); }
Expected<RenderRecipe> read_render_recipe(std::string_view text) { return read_whole<RenderRecipe>(text, read_recipe); }
Expected<ExportOptions> read_export_options(std::string_view text) {
  return read_whole<ExportOptions>(text, read_options);
}

}  // namespace orvelo
