#include "export/job_checks.h"

#include <unicode/unistr.h>

#include "commands/path_guard.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

bool valid_utf8(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  std::string back;
  u.toUTF8String(back);
  return back == s;
}

}  // namespace

std::string lower_extension(std::string_view path) {
  const fs::path p{std::string(path)};
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (ext.empty() || !valid_utf8(ext)) return "";
  std::string out;
  icu::UnicodeString::fromUTF8(ext).toLower().toUTF8String(out);
  return out;
}

Expected<bool> check_output_extension(std::string_view output_path, ExportFormat format) {
  const std::string ext = lower_extension(output_path);
  std::string allowed;
  for (std::string_view e : format_extensions(format)) {
    if (ext == e) return true;
    if (!allowed.empty()) allowed += ", ";
    allowed += e;
  }
  return fail("output extension ." + ext + " does not match the selected " + std::string(format_display_name(format)) +
              " format (expected one of: " + allowed + ")");
}

Expected<std::optional<fs::path>> check_watermark_logo(const ExportOptions& options) {
  if (!options.watermark.enabled || options.watermark.logo_path.empty()) return std::optional<fs::path>{};
  auto canonical = check_read_scope(options.watermark.logo_path);
  if (!canonical) return fail("watermark logo path: " + canonical.error());
  return std::optional<fs::path>(*canonical);
}

}  // namespace orvelo
