#pragma once
// The CSV report of a folder's sidecars, optionally saved through the atomic metadata writer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dam_listing.h"
#include "orvelo/expected.h"

namespace orvelo::dam {

inline constexpr size_t kMaxCsvPaths = 5000;

// A text field as written: quoted when it holds a comma, a quote, CR or LF; a field that starts
// like a spreadsheet formula (=, +, -, @, tab, CR) is quoted with a leading apostrophe.
std::string csv_field(std::string_view text);
// Byte-order mark, header and one LF-terminated row per entry.
std::string sidecar_csv(const std::vector<FolderEntry>& entries);

struct CsvRequest {
  std::string folder;
  bool recursive = false;
  std::optional<std::string> save_to;
  std::optional<std::vector<std::string>> paths;
};
// {rowCount, csv, savedTo}.
Expected<nlohmann::ordered_json> export_sidecar_csv(const CsvRequest& request);

}  // namespace orvelo::dam
