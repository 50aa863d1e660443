/*
 * Resolves an export destination to an absolute path below its nearest existing folder, refuses
 * taken or ambiguous names, and writes finished bytes there without replacing anything. Validation
 * yields the rebuilt path; publishing validates that path again, opens its folder, fills a
 * temporary file, validates once more and links the file to its final name. Publishing has to be
 * given a result of validation, because its rechecks demand exact equality. The only state shared
 * between calls is the counter that keeps temporary names apart.
 */
#include "export/safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "scope/path_guard.h"
#include "core/log.h"
#include "core/replace_file.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

constexpr const char* kLogTarget = "app_lib::export::safe_output";
constexpr int kTempAttempts = 64;
constexpr const char* kTempPrefix = ".qs-export-";

// Shared by all threads, so two exports publishing at once in this process draw different numbers;
// the process id in the name separates processes.
std::atomic<uint64_t> g_temp_counter{0};

bool is_dot_name(const fs::path& name) { return name == "." || name == ".."; }

// Windows would silently change or misread these names, so they are refused everywhere.
bool ambiguous_component(const std::string& s) {
  // Has to come first, since back() on an empty string is undefined.
  if (s.empty()) return false;
  return s.back() == '.' || s.back() == ' ' || s.find(':') != std::string::npos;
}

// Loops because write() may accept fewer bytes than asked, and retries when a signal interrupts
// it. `err` is set only on failure; an empty span succeeds without a write.
bool write_all(int fd, std::span<const uint8_t> bytes, int& err) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    off += size_t(w);
  }
  return true;
}


}  // namespace

// The root locale keeps the mapping independent of the user's language, so "a.jpg" and "A.JPG"
// share a key everywhere. Only the text is compared: links and dot components are not resolved
// here.
std::string path_compare_key(const fs::path& p) {
  std::string out;
  icu::UnicodeString::fromUTF8(p.native()).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// lstat looks at a final link itself instead of following it. An errno other than the two
// "missing" ones is a failure, so a folder that cannot be inspected is not mistaken for a free
// name.
Expected<Done> ensure_export_output_absent(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return fail("export output already exists (no overwrite): " + path.string());
  // A name below a regular file cannot exist either; the parent check reports that case.
  if (errno == ENOENT || errno == ENOTDIR) return Done{};
  return fail("inspect export output " + path.string() + ": " + os_error_text(errno));
}

// The path is checked for absence twice: as given, and again once rebuilt on the canonical
// ancestor, since links on the way can make the two differ.
Expected<fs::path> validate_export_output(std::string_view destination) {
  if (destination.empty()) return fail("export output path is empty");
  fs::path path(destination);
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("current_dir: " + os_error_text(ec.value()));
    path = cwd / path;
  }
  if (auto r = ensure_export_output_absent(path); !r) return fail(r.error());
  // Dot names are skipped because "." would otherwise fail the trailing-dot test.
  for (const auto& comp : path.relative_path()) {
    if (is_dot_name(comp)) continue;
    if (ambiguous_component(comp.string())) return fail("ambiguous Windows export path component");
  }
  const fs::path file_name = path.filename();
  if (file_name.empty() || is_dot_name(file_name)) return fail("export output has no filename");
  if (!path.has_parent_path() || path.parent_path() == path) return fail("export output has no parent");

  // Climbs until something exists, collecting the missing names deepest first. For /a/b/c/x.jpg
  // with only /a present, `missing` becomes c, b, and the reverse loop below rebuilds
  // /a/b/c/x.jpg.
  std::vector<fs::path> missing;
  fs::path ancestor = path.parent_path();
  for (;;) {
    struct stat st;
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return fail("inspect export parent: " + os_error_text(errno));
    const fs::path name = ancestor.filename();
    // A ".." under a missing folder cannot be resolved on disk, and dropping it would change the
    // destination. A "." or the empty name left by a trailing slash can be dropped without that
    // effect.
    if (name == "..") return fail("export parent has unresolved dot components");
    if (!name.empty() && name != ".") missing.push_back(name);
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) return fail("export output has no existing parent");
    ancestor = ancestor.parent_path();
  }
  auto canonical = check_read_scope(ancestor.string());
  if (!canonical) return fail(canonical.error());
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return fail("export output parent is not a directory");

  fs::path rebuilt = *canonical;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) rebuilt /= *it;
  rebuilt /= file_name;
  if (auto r = ensure_export_output_absent(rebuilt); !r) return fail(r.error());
  auto scoped = check_write_scope(rebuilt.string());
  if (!scoped) return fail(scoped.error());
  if (*scoped != rebuilt) return fail("export output resolves to a different path");
  return rebuilt;
}

Expected<Done> recheck_export_output(const fs::path& validated) {
  auto again = validate_export_output(validated.string());
  if (!again) return fail(again.error());
  if (*again != validated) return fail("export output parent changed since validation");
  return Done{};
}

// Comparing keys also refuses a destination that differs from an input only in letter case. The
// inputs are compared as passed in, so they should already be resolved the way the output is.
Expected<fs::path> check_output_not_input(std::string_view destination, const std::vector<fs::path>& inputs) {
  auto out = validate_export_output(destination);
  if (!out) return out;
  const std::string key = path_compare_key(*out);
  for (const auto& in : inputs)
    if (path_compare_key(in) == key) return fail("export output matches a job input: " + out->string());
  return out;
}

Expected<Done> publish_export_output(const fs::path& validated, std::span<const uint8_t> bytes) {
  if (auto r = recheck_export_output(validated); !r) return r;
  if (!validated.has_parent_path() || validated.parent_path() == validated) return fail("export output has no parent");
  // The folder is opened and checked once; the file is made and linked relative to it.
  auto target = open_write_scope(validated.native(), /*create_folders=*/true);
  if (!target) return fail(target.error());
  if (target->folder.fd() < 0) return fail("create export parent: " + target->folder_error);
  if (target->path != validated) return fail("export output parent changed since validation");
  const int dir = target->folder.fd();
  const std::string name = target->name.native();

  // A destination may itself look like a temporary name. Such a candidate is skipped, or the final
  // link would find its name taken by the temporary file.
  const std::string dest_key = path_compare_key(validated);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    const uint64_t n = g_temp_counter.fetch_add(1);
    std::string candidate = kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
    if (path_compare_key(target->folder.path() / candidate) == dest_key) continue;
    // O_EXCL makes creation fail on an existing name, which moves the loop on to the next number;
    // other errors end the export at once.
    fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp = std::move(candidate);
      break;
    }
    if (errno != EEXIST) return fail("create export temporary file: " + os_error_text(errno));
  }
  if (fd < 0) return fail("could not create unique export temporary file");

  Expected<Done> result = Done{};
  int err = 0;
  // The flush precedes the link, so the final name appears only after the data was synced. The
  // comma expression saves errno before another call can change it. The recheck then catches
  // folders that changed during the write, and linkat, unlike a rename, fails if the name was
  // taken meanwhile.
  if (!write_all(fd, bytes, err) || (::fsync(fd) != 0 && (err = errno, true))) {
    result = fail("write export temporary file: " + os_error_text(err));
  } else if (auto r = recheck_export_output(validated); !r) {
    result = r;
  } else if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) {
    result = fail("publish export without overwrite " + validated.string() + " (hard-link support required): " +
                  os_error_text(errno));
  } else {
    ::fsync(dir);
  }
  ::close(fd);
  // Runs after success and failure alike: a linked file has two names, and removing this one
  // leaves the published one. A failure here is only logged, because the result is already
  // decided.
  if (::unlinkat(dir, temp.c_str(), 0) != 0)
    log::warn(kLogTarget, "remove export temporary file {}: {}", (target->folder.path() / temp).string(), os_error_text(errno));
  if (result) remove_stale_temp_files(dir, kTempPrefix);
  return result;
}

}  // namespace orvelo
