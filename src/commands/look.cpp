/*
 * Writes look files, reads them back and lists the built-in looks. Export and import pass the
 * look's text through unchanged: export replaces the destination by way of a temporary file, and
 * import checks size, UTF-8 and JSON syntax in that order before returning the text. The built-in
 * looks take another route, as parse_look_json reads their embedded texts into records with a
 * fixed field order. The commands share no state apart from the counter for temporary files.
 */
#include "commands/look.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dam_text.h"
#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/replace_file.h"
#include "core/strict_json.h"

namespace orvelo::cmd {
namespace {

constexpr const char* kLookTarget = "app_lib::commands::look";
// A look is a few kilobytes of develop settings; a larger file is not a look.
constexpr uint64_t kLookMaxBytes = 4 * 1024 * 1024;
constexpr int kLookTempAttempts = 64;
// Shared by all exports in the process; being atomic, it can be advanced by exports running at the
// same time without a lock.
std::atomic<uint64_t> g_look_temp_counter{0};

// True when the last name ends in ".look", compared without letter case.
bool has_look_extension(const std::filesystem::path& p) {
  // "a/My.LOOK" gives ".look" and passes. A file named just ".look" has no extension by the rules
  // of std::filesystem, so it is refused.
  std::string ext = p.extension().string();
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".look";
}

// One row of the built-in table: the text is what gets parsed, id stands in when the parsed id is
// empty, and file_name appears only in the warning about a failed parse.
struct BuiltinLook {
  const char* id;
  const char* file_name;
  std::string_view text;
};

// Must stay readable by parse_look_json, which needs id, name and created_at. The lut id in this
// and the other built-in looks is also an id in the LUT preset table, so renaming a preset there
// means changing it here.
constexpr std::string_view kCinematicWarm = R"({
  "id": "cinematic_warm",
  "name": "Cinematic Warm",
  "created_at": "2026-06-16T00:00:00Z",
  "params": {
    "lut": { "id": "identity", "intensity": 1.0 },
    "exposure": 0.15,
    "contrast": 0.2,
    "saturation": 0.1,
    "brightness": 0,
    "levels": { "inBlack": 0, "inGamma": 1, "inWhite": 1, "outBlack": 0, "outWhite": 1 },
    "shadowHighlight": {
      "shadowAmount": 10,
      "shadowWidth": 40,
      "highlightAmount": -15,
      "highlightWidth": 50
    }
  },
  "tags": ["warm", "cinematic", "portrait"]
}
)";

constexpr std::string_view kBwClassic = R"({
  "id": "bw_classic",
  "name": "B&W Classic",
  "created_at": "2026-06-16T00:00:00Z",
  "params": {
    "lut": { "id": "ilford_hp5_bw", "intensity": 0.8 },
    "exposure": 0,
    "contrast": 0.3,
    "saturation": -1.0,
    "brightness": 0.05,
    "levels": { "inBlack": 0, "inGamma": 1, "inWhite": 1, "outBlack": 0, "outWhite": 1 },
    "shadowHighlight": {
      "shadowAmount": 5,
      "shadowWidth": 60,
      "highlightAmount": -10,
      "highlightWidth": 60
    }
  },
  "tags": ["bw", "classic", "monochrome"]
}
)";

constexpr std::string_view kVintageFade = R"({
  "id": "vintage_fade",
  "name": "Vintage Fade",
  "created_at": "2026-06-16T00:00:00Z",
  "params": {
    "lut": { "id": "vintage_70s_fade", "intensity": 0.7 },
    "exposure": 0.1,
    "contrast": -0.15,
    "saturation": -0.2,
    "brightness": 0.1,
    "levels": { "inBlack": 0, "inGamma": 1.05, "inWhite": 0.95, "outBlack": 0.05, "outWhite": 0.95 },
    "shadowHighlight": {
      "shadowAmount": 15,
      "shadowWidth": 50,
      "highlightAmount": -20,
      "highlightWidth": 60
    }
  },
  "tags": ["vintage", "fade", "film"]
}
)";

constexpr std::string_view kPunchyLandscape = R"({
  "id": "punchy_landscape",
  "name": "Punchy Landscape",
  "created_at": "2026-06-16T00:00:00Z",
  "params": {
    "lut": { "id": "fuji_velvia_50", "intensity": 0.6 },
    "exposure": -0.05,
    "contrast": 0.25,
    "saturation": 0.3,
    "brightness": 0,
    "levels": { "inBlack": 0, "inGamma": 1, "inWhite": 1, "outBlack": 0, "outWhite": 1 },
    "shadowHighlight": {
      "shadowAmount": 20,
      "shadowWidth": 40,
      "highlightAmount": -25,
      "highlightWidth": 50
    }
  },
  "tags": ["landscape", "punchy", "vivid"]
}
)";

// The order of the rows is the order of the answer. The views point at string literals, so they
// stay valid for the whole run.
constexpr BuiltinLook kBuiltinLooks[] = {
    {"cinematic_warm", "cinematic_warm.look", kCinematicWarm},
    {"bw_classic", "bw_classic.look", kBwClassic},
    {"vintage_fade", "vintage_fade.look", kVintageFade},
    {"punchy_landscape", "punchy_landscape.look", kPunchyLandscape},
};

// A LookJson record: id, name, created_at required; params any value (null when absent); tags
// a list of text. Objects inside params come out with their keys in ascending byte order.
Expected<nlohmann::ordered_json> parse_look_json(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return fail(doc.error());
  // With null_is_absent off, a field given as null counts as present and is not treated like a
  // missing one.
  RecordReader r(*doc, /*null_is_absent=*/false);
  r.require({"id"});
  r.require({"name"});
  r.require({"created_at"});
  auto id = r.text({"id"});
  auto name = r.text({"name"});
  auto created_at = r.text({"created_at"});
  std::vector<std::string> tags;
  // Missing tags leave the list empty. A value that is not an array, or the first element that is
  // not text, marks the whole record as failed.
  if (const auto* f = r.find({"tags"})) {
    if (!f->is_array()) r.fail("tags", describe_value_mismatch(*f, "a sequence"));
    else
      for (const auto& t : *f) {
        if (!t.is_string()) {
          r.fail("tags", describe_value_mismatch(t, "a string"));
          break;
        }
        tags.push_back(t.get<std::string>());
      }
  }
  // This check has to come before the three fields are dereferenced below, since they hold values
  // only when reading succeeded.
  if (!r.ok()) return fail(r.error());
  nlohmann::ordered_json look;
  look["id"] = *id;
  look["name"] = *name;
  look["created_at"] = *created_at;
  const auto* params = r.find({"params"});
  // Absent params still produce the key, with null as its value, so every record has the same five
  // fields.
  look["params"] = params ? nlohmann::ordered_json(*params) : nlohmann::ordered_json(nullptr);
  look["tags"] = tags;
  return look;
}

// Checks JSON syntax without building a document; `error` holds the parser's message.
class SyntaxCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
};

}  // namespace

Answer export_look_file(Args& a) {
  const std::string& given = a.text("path");
  const std::string& json = a.text("json");
  auto destination = open_write_scope(given, /*create_folders=*/false);
  if (!destination) return Answer::error(destination.error());
  // The extension is tested on the resolved destination, the name that will really be written,
  // while the message shows the path as the caller gave it.
  if (!has_look_extension(destination->path)) return Answer::error("export_look_file: path must end in .look: " + given);
  // A negative descriptor means the folder could not be opened, and folder_error says why. Folders
  // are not created here because create_folders is false.
  if (destination->folder.fd() < 0)
    return Answer::error("export_look_file: write " + given + " failed: " + destination->folder_error);
  // A view of the argument's own bytes, not a copy; json has to stay alive until the write is
  // over.
  const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  // The contents are passed as a list of pieces, here a list of one. Going through
  // replace_file_contents keeps an existing look in place when the write fails.
  auto written = replace_file_contents(destination->folder.fd(), destination->path, std::span(&text, 1),
                                       {".qs-look-", kLookTempAttempts, &g_look_temp_counter});
  if (!written) return Answer::error("export_look_file: write " + given + " failed: " + written.error());
  log::info(kLookTarget, "[export_look_file] wrote {} bytes to {}", json.size(), given);
  return Answer::null();
}

Answer import_look_file(Args& a) {
  const std::string& given = a.text("path");
  auto source = open_read_scope(given);
  if (!source) return Answer::error(source.error());
  std::vector<uint8_t> bytes;
  std::string err;
  // One byte more than the limit is asked for, so that a file of exactly 4194304 bytes can be told
  // from a larger one: reading 4194305 bytes proves it is too large, without loading the rest.
  if (!read_file_head(source->fd(), kLookMaxBytes + 1, bytes, err)) return Answer::error("import_look_file: read " + given + " failed: " + err);
  if (bytes.size() > kLookMaxBytes)
    return Answer::error("import_look_file: read " + given + " failed: the file is larger than " + std::to_string(kLookMaxBytes) +
                         " bytes");
  const std::string text(bytes.begin(), bytes.end());
  bytes = {};
  // Checked before parsing so that bad encoding gets its own message, and because the text is
  // later quoted into a JSON answer.
  if (!dam::is_valid_utf8(text))
    return Answer::error("import_look_file: read " + given + " failed: stream did not contain valid UTF-8");
  SyntaxCheck check;
  bool ok = false;
  try {
    // An exception leaves ok false, so it ends in the same "invalid JSON" error as a syntax error,
    // with its own text as the reason.
    ok = nlohmann::json::sax_parse(text, &check);
  } catch (const std::exception& e) {
    check.error = e.what();
  }
  if (!ok) return Answer::error("import_look_file: invalid JSON in " + given + ": " + check.error);
  log::info(kLookTarget, "[import_look_file] read {} bytes from {}", text.size(), given);
  // The answer is the file's text as one JSON string, not the parsed value, so spacing, key order
  // and number forms survive. Look fields are not checked here: a file holding just [] is
  // accepted.
  return Answer::json_text(json_quote(text));
}

Answer list_look_presets(Args&) {
  nlohmann::ordered_json looks = nlohmann::ordered_json::array();
  for (const auto& row : kBuiltinLooks) {
    auto look = parse_look_json(row.text);
    // A look that fails to parse is left out with a warning and the remaining ones are still
    // answered.
    if (!look) {
      log::warn(kLookTarget, "[list_look_presets] parse {} failed: {}", row.file_name, look.error());
      continue;
    }
    // parse_look_json has already made sure that id exists and is text, so get cannot throw here.
    if ((*look)["id"].get<std::string>().empty()) (*look)["id"] = row.id;
    looks.push_back(std::move(*look));
  }
  log::info(kLookTarget, "[list_look_presets] returned {} presets", looks.size());
  return json_answer(looks);
}

}  // namespace orvelo::cmd
