/*
 * Checks an export job as a whole before its files are processed and yields the resolved paths.
 * The first problem found ends the check with an error, so a caller gets either paths for the full
 * job or none. The results stand in the same order as the job's items, and canonicalize_export_job
 * relies on that when it writes them back. The extension and logo checks also serve exports that
 * run outside a job.
 */
#include "export/job_checks.h"

#include <sys/stat.h>
#include <unicode/unistr.h>

#include <set>

#include "scope/path_guard.h"
#include "export/safe_output.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

// ICU replaces malformed sequences with U+FFFD, so such text does not survive the round trip: a
// lone FF byte comes back as EF BF BD.
bool valid_utf8(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  std::string back;
  u.toUTF8String(back);
  return back == s;
}

// Inputs are read by the worker later: a FIFO, device or folder would hold or fail it there.
Expected<bool> check_regular_input(const fs::path& canonical, std::string_view what) {
  struct stat st;
  // stat follows symbolic links, so the target's type counts. A missing file gives the same
  // message as one of the wrong type.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(what) + " is not a regular file: " + canonical.string());
  return true;
}

}  // namespace

// "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". The result is empty for no extension, a
// trailing dot, a name like ".png" (all stem to std::filesystem) or invalid UTF-8.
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
  // Collects the extensions tried so far; it is complete only when none matched, which is when the
  // message needs it.
  std::string allowed;
  for (std::string_view e : format_extensions(format)) {
    if (ext == e) return true;
    if (!allowed.empty()) allowed += ", ";
    allowed += e;
  }
  return fail("output extension ." + ext + " does not match the selected " + std::string(format_display_name(format)) +
              " format (expected one of: " + allowed + ")");
}

// An empty optional means that no logo is needed. The path of a disabled watermark is not looked
// at, so a stale one cannot fail the export.
Expected<std::optional<fs::path>> check_watermark_logo(const ExportOptions& options) {
  if (!options.watermark.enabled || options.watermark.logo_path.empty()) return std::optional<fs::path>{};
  auto canonical = check_read_scope(options.watermark.logo_path);
  if (!canonical) return fail("watermark logo path: " + canonical.error());
  if (auto r = check_regular_input(*canonical, "watermark logo"); !r) return fail(r.error());
  return std::optional<fs::path>(*canonical);
}

Expected<std::vector<ValidatedItemPaths>> validate_export_job(const ExportJob& job) {
  if (job.items.empty()) return fail("Export job has no items");
  if (job.items.size() > kMaxExportItems) return fail("Export job exceeds the 500 item limit");
  // All inputs are resolved before the first output is looked at, because an output must differ
  // from the inputs of later items too: item 1 writing over the input of item 3 would destroy it
  // before it is read.
  std::vector<fs::path> inputs;
  inputs.reserve(job.items.size());
  for (const ExportItem& it : job.items) {
    auto in = check_read_scope(it.input_path);
    if (!in) return fail(in.error());
    if (auto r = check_regular_input(*in, "export input"); !r) return fail(r.error());
    inputs.push_back(std::move(*in));
  }
  std::set<std::string> output_keys;
  std::vector<ValidatedItemPaths> out;
  out.reserve(job.items.size());
  for (size_t i = 0; i < job.items.size(); ++i) {
    const ExportItem& it = job.items[i];
    if (auto r = validate_render_recipe(it.params); !r) return fail(r.error());
    if (auto r = validate_export_options(it.options); !r) return fail(r.error());
    if (auto r = check_output_extension(it.output_path, it.options.format); !r) return fail(r.error());
    auto dest = check_output_not_input(it.output_path, inputs);
    if (!dest) return fail(dest.error());
    // insert reports false when an earlier item has the same key, in which case one export would
    // replace the other.
    if (!output_keys.insert(path_compare_key(*dest)).second)
      return fail("duplicate export output in job: " + dest->string());
    auto logo = check_watermark_logo(it.options);
    if (!logo) return fail(logo.error());
    // The input is copied, not moved: the next rounds still compare their outputs with the
    // complete list.
    out.push_back({inputs[i], std::move(*dest), std::move(*logo)});
  }
  return out;
}

// Works on its own copy of the job and replaces the paths only after the whole job has passed. An
// item without a checked logo keeps its logo path as received.
Expected<ExportJob> canonicalize_export_job(ExportJob job) {
  auto paths = validate_export_job(job);
  if (!paths) return fail(paths.error());
  for (size_t i = 0; i < job.items.size(); ++i) {
    ExportItem& it = job.items[i];
    const ValidatedItemPaths& p = (*paths)[i];
    it.input_path = p.input.string();
    it.output_path = p.output.string();
    if (p.logo) it.options.watermark.logo_path = p.logo->string();
  }
  return job;
}

}  // namespace orvelo
