#include "platform/fs_scope.h"

#include <algorithm>

#include "scope/path_guard.h"
#include "core/file_io.h"
#include "core/known_folders.h"

namespace fs = std::filesystem;

namespace orvelo::platform {
namespace {

std::optional<fs::path> expand_pattern(const std::string& pattern) {
  std::string_view p = pattern;
  if (p.size() >= 3 && p.substr(p.size() - 3) == "/**") p.remove_suffix(3);
  auto home = profile_dir();
  if (p == "$HOME") return home;
  if (p == "$DESKTOP") return home ? std::optional(*home / "Desktop") : std::nullopt;
  if (p == "$DOWNLOAD") return home ? std::optional(*home / "Downloads") : std::nullopt;
  if (p == "$TEMP") return temp_dir();
  if (!p.empty() && p.front() == '/') return fs::path(p);
  return std::nullopt;
}

}  // namespace

FsScope::FsScope(const std::vector<std::string>& allow_patterns) {
  for (const auto& pattern : allow_patterns)
    if (auto dir = expand_pattern(pattern)) roots_.push_back(std::move(*dir));
}

void FsScope::allow(const fs::path& dir) {
  std::lock_guard lock(mu_);
  if (std::find(roots_.begin(), roots_.end(), dir) == roots_.end()) {
    roots_.push_back(dir);
    resolved_.reset();
  }
}

std::vector<fs::path> FsScope::roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

std::shared_ptr<const std::vector<fs::path>> FsScope::resolved(bool fresh) const {
  std::lock_guard lock(mu_);
  if (fresh || !resolved_) {
    auto r = std::make_shared<std::vector<fs::path>>();
    for (const auto& root : roots_)
      if (auto c = canonicalize(root)) r->push_back(std::move(*c));
    resolved_ = std::move(r);
  }
  return resolved_;
}

bool FsScope::contains(const fs::path& canonical) const {
  // The program's own folders and the pseudo-file systems stay out whatever root holds them,
  // as for the commands' scope checks.
  if (is_kept_out(canonical)) return false;
  // Roots are resolved when the scope changes; a refusal looks again, for a root made since.
  for (bool fresh : {false, true})
    for (const auto& root : *resolved(fresh))
      if (is_under(root, canonical)) return true;
  return false;
}

Expected<fs::path> FsScope::check(std::string_view path) const {
  const std::string refusal = "forbidden path: " + std::string(path);
  fs::path given(path);
  if (path.empty() || !given.is_absolute()) return fail(refusal);
  // Links and ".." are resolved first, so no spelling of a path leads out of the scope.
  auto canonical = canonicalize(given);
  if (!canonical) {
    // A missing path inside the scope is reported as missing, not as forbidden.
    const fs::path lexical = given.lexically_normal();
    for (const auto& root : roots())
      if (is_under(root, lexical)) return fail("failed to open file at path: " + std::string(path) + " with error: " + canonical.error());
    for (const auto& root : *resolved(false))
      if (is_under(root, lexical)) return fail("failed to open file at path: " + std::string(path) + " with error: " + canonical.error());
    return fail(refusal);
  }
  if (contains(*canonical)) return canonical;
  return fail(refusal);
}

Expected<std::vector<uint8_t>> read_file_in_scope(const FsScope& scope, std::string_view path) {
  auto p = scope.check(path);
  if (!p) return fail(p.error());
  const std::string failed = "failed to open file at path: " + std::string(path) + " with error: ";
  // The check is made again on what was opened, so a name changed meanwhile cannot lead out.
  auto located = locate(p->native());
  if (!located) return fail(failed + located.error());
  if (!scope.contains(located->path())) return fail("forbidden path: " + std::string(path));
  auto file = reopen_for_reading(std::move(*located));
  if (!file) return fail(failed + file.error());
  std::vector<uint8_t> bytes;
  std::string err;
  if (!read_whole_file(file->fd(), kFrameworkReadMaxBytes, bytes, err)) return fail(failed + err);
  return bytes;
}

}  // namespace orvelo::platform
