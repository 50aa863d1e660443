/*
 * Builds the CSV report of photo sidecars and, on request, saves it to disk. export_sidecar_csv
 * gathers rows either by listing the folder or from explicit paths, each of which must lie inside
 * that folder. sidecar_csv turns the rows into text, with csv_field quoting the free-text columns.
 * The text is returned in the answer whether or not it was also written, but a refused destination
 * or a failed write fails the whole request.
 */
#include "commands/dam_csv.h"

#include <set>

#include "commands/dam_sidecar.h"
#include "commands/dam_text.h"
#include "scope/path_guard.h"

namespace fs = std::filesystem;

namespace orvelo::dam {
namespace {

// Compares ASCII letters in either case: "report.CSV" passes, while "report.csvx" fails on length.
bool has_csv_extension(const std::string& save_to) {
  const ParentAndName parts = split_parent_name(fs::path(save_to));
  if (!parts.name) return false;
  auto ext = file_extension(parts.name->native());
  if (!ext || ext->size() != 3) return false;
  const std::string_view e = *ext;
  auto is = [](char c, char lower) { return c == lower || c == char(lower - 'a' + 'A'); };
  return is(e[0], 'c') && is(e[1], 's') && is(e[2], 'v');
}

}  // namespace

std::string csv_field(std::string_view text) {
  // A spreadsheet runs a cell starting with one of these as a formula; a leading apostrophe
  // makes it text.
  const bool formula_like = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  if (!formula_like && text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  // For example, =1+1 is written as "'=1+1" and a"b as "a""b", since a quote inside a quoted field
  // is doubled.
  std::string out = formula_like ? "\"'" : "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string sidecar_csv(const std::vector<FolderEntry>& entries) {
  // The first three bytes are the UTF-8 byte-order mark. A hex escape runs on through every hex
  // digit, so a first column name beginning with 0-9 or a-f would have to start in a separate
  // literal.
  std::string out = "\xEF\xBB\xBFpath,fileName,rating,tags,colorLabel,flag,sizeBytes,modifiedMs,isRaw\n";
  for (const auto& e : entries) {
    // Tags are joined before csv_field sees them, so its formula check looks at the first tag's
    // first character.
    std::string tags;
    for (size_t i = 0; i < e.sidecar.tags.size(); ++i) {
      if (i) tags += ';';
      tags += e.sidecar.tags[i];
    }
    out += csv_field(path_text(e.path));
    out += ',';
    out += csv_field(path_text(e.path.filename()));
    out += ',';
    out += std::to_string(e.sidecar.rating);
    out += ',';
    out += csv_field(tags);
    out += ',';
    out += csv_field(e.sidecar.color_label.value_or(""));
    out += ',';
    out += csv_field(e.sidecar.flag.value_or(""));
    out += ',';
    out += std::to_string(e.size_bytes);
    out += ',';
    out += std::to_string(e.modified_ms);
    out += ',';
    out += e.is_raw ? '1' : '0';
    out += '\n';
  }
  return out;
}

Expected<nlohmann::ordered_json> export_sidecar_csv(const CsvRequest& req) {
  // Needed even when explicit paths are given, because root is the boundary they are tested
  // against.
  auto root = checked_folder(req.folder);
  if (!root) return fail(root.error());

  std::vector<FolderEntry> rows;
  if (!req.paths) {
    auto listed = list_folder(root->native(), req.recursive);
    if (!listed) return fail(listed.error());
    rows = std::move(*listed);
  } else {
    if (req.paths->size() > kMaxCsvPaths) return fail("too many CSV paths (max 5000)");
    std::set<fs::path> seen;
    for (const auto& p : *req.paths) {
      auto canonical = check_read_scope(p);
      if (!canonical) return fail(canonical.error());
      // Without recursive the photo must sit directly in the folder: for /p, /p/a/1.jpg is refused
      // and /p/1.jpg accepted.
      const bool inside = is_under(*root, *canonical) && (req.recursive || canonical->parent_path() == *root);
      if (!inside) return fail("CSV image path is outside the requested folder scope");
      // Duplicates are found by canonical path, so two spellings of one photo give one row, and
      // rowCount may be lower than the number of paths sent.
      if (!seen.insert(*canonical).second) continue;
      auto entry = build_folder_entry(canonical->native());
      if (!entry) return fail(entry.error());
      rows.push_back(std::move(*entry));
    }
  }

  const std::string csv = sidecar_csv(rows);
  // Stays null unless the write succeeds, which tells the caller that the text was only returned.
  nlohmann::ordered_json saved_to = nullptr;
  if (req.save_to) {
    if (!has_csv_extension(*req.save_to)) return fail("CSV destination must have a .csv extension");
    auto destination = validate_metadata_destination(fs::path(*req.save_to));
    if (!destination) return fail(destination.error());
    auto written = write_metadata_atomically(
        *destination, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(csv.data()), csv.size()));
    if (!written) return fail(written.error());
    saved_to = path_text(*destination);
  }
  nlohmann::ordered_json out;
  out["rowCount"] = rows.size();
  out["csv"] = csv;
  out["savedTo"] = std::move(saved_to);
  return out;
}

}  // namespace orvelo::dam
