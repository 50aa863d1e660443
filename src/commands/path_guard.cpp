/*
 * Decides which paths commands may touch. A path is first resolved to its real location, then
 * compared with the built-in roots and the granted ones, and the program's own folders are refused
 * before either. New roots come in two steps: one command proposes a root, the other accepts it,
 * saves it to the grants file and updates the cache. The cache and the proposals have a mutex
 * each, and the two are not held at the same time.
 */
#include "commands/path_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/answer.h"
#include "core/file_io.h"
#include "core/replace_file.h"
#include "core/known_folders.h"
#include "framework/app.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

std::shared_mutex g_roots_mu;
// nullopt means the grants file has not been read yet; an empty list means it was read and gave no
// roots.
std::optional<std::vector<fs::path>> g_roots_cache;

// Roots proposed by prepare_path_grant_command in this process; only these may be granted.
std::mutex g_proposals_mu;
std::set<std::string> g_proposals;

std::atomic<uint64_t> g_tmp_counter{0};

// lstat looks at the link itself, so a link whose target is gone still counts as existing.
bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A missing, unreadable or malformed file gives an empty list, not an error. Entries that are not
// text or not absolute are skipped one by one, and the rest still count.
std::vector<fs::path> read_grants_file() {
  std::vector<fs::path> roots;
  auto file = granted_roots_path();
  if (!file) return roots;
  std::vector<uint8_t> bytes;
  std::string err;
  if (!read_whole_file(*file, bytes, err)) return roots;
  const std::string text(bytes.begin(), bytes.end());
  // The false argument turns exceptions off; a syntax error gives a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return roots;
  auto it = j.find("roots");
  if (it == j.end() || !it->is_array()) return roots;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    fs::path p(e.get<std::string>());
    if (p.is_absolute()) roots.push_back(std::move(p));
  }
  return roots;
}

// Writes the whole file through a temporary file in its folder, so a failure keeps the old one.
bool write_grants_file(const fs::path& file, const std::string& text, std::string& err) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto written = replace_file_contents(file, std::span(&bytes, 1), {".allowed-roots-", 32, &g_tmp_counter});
  if (!written) err = written.error();
  return bool(written);
}

// dump throws on text that is not valid UTF-8, and that is the test. Checking a root first keeps
// the later dump of the grants document from throwing.
bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Expected<fs::path> canonicalize(const fs::path& p) {
  char buf[PATH_MAX];
  // realpath resolves links, "." and "..", and fails when the path does not exist. The checks
  // below rely on this form.
  if (!::realpath(p.c_str(), buf)) return fail(os_error_text(errno));
  return fs::path(buf);
}

std::vector<fs::path> builtin_roots() {
  std::vector<fs::path> roots;
  std::vector<fs::path> wanted;
  // Desktop and Downloads are listed besides home because they may be links, whose resolved places
  // can lie outside it. Folders that cannot be resolved are dropped.
  if (auto home = platform::profile_dir()) wanted = {*home, *home / "Desktop", *home / "Downloads"};
  wanted.push_back(platform::temp_dir());
  for (const auto& w : wanted)
    if (auto c = canonicalize(w)) roots.push_back(std::move(*c));
  return roots;
}

// Compares whole names, not characters: /data/pics holds /data/pics/a.jpg and itself, but not
// /data/pics2. Both paths should be resolved already, since ".." gets no special treatment.
bool is_under(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

namespace {

// The nearest existing ancestor canonicalised, followed by the missing names: where a path that
// may not exist yet would really lie.
fs::path resolve_prefix(fs::path p) {
  // Names are gathered from the end, so they are appended in reverse. If /a/link leads to /b, then
  // /a/link/x/y with x missing gathers y, x and gives /b/x/y.
  std::vector<fs::path> missing;
  while (!lexists(p) && p.has_parent_path() && p.parent_path() != p) {
    missing.push_back(p.filename());
    p = p.parent_path();
  }
  auto c = canonicalize(p);
  fs::path out = c ? *c : p;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

std::vector<fs::path> program_folders() {
  std::vector<fs::path> out;
  // These folders may not exist yet, so plain canonicalize would fail and leave them out.
  // resolve_prefix protects them before they are created.
  for (const auto& dir : {platform::app_config_dir(), platform::app_data_dir(), platform::app_log_dir()})
    if (dir && dir->is_absolute()) out.push_back(resolve_prefix(*dir));
  return out;
}

}  // namespace

bool is_program_path(const fs::path& canonical) {
  for (const auto& dir : program_folders())
    if (is_under(dir, canonical)) return true;
  return false;
}

bool is_path_allowed(const fs::path& canonical) {
  // The program's own settings, data and log are written by its own code only: no command
  // reads or writes them, whatever root holds them.
  if (is_program_path(canonical)) return false;
  for (const auto& r : builtin_roots())
    if (is_under(r, canonical)) return true;
  for (const auto& r : load_granted_roots())
    if (is_under(r, canonical)) return true;
  return false;
}

Expected<fs::path> check_read_scope(std::string_view path) {
  // A path to read must exist, as canonicalize fails otherwise. Callers get the resolved path
  // back, the one that was checked.
  auto c = canonicalize(fs::path(path));
  if (!c) return fail("path canonicalize failed: " + std::string(path) + ": " + c.error());
  if (!is_path_allowed(*c)) return fail("path outside allowed scope: " + c->string());
  return c;
}

Expected<fs::path> check_write_scope(std::string_view given) {
  fs::path p(given);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("current_dir failed: " + os_error_text(ec.value()));
    p = cwd / p;
  }
  // Existence without following a final link: a dangling link must not carry a write elsewhere.
  std::vector<fs::path> missing;
  fs::path cur = p;
  // Walks up to the nearest existing ancestor. With only /data present, /data/out/a.jpg gathers
  // a.jpg and out, and the result is the resolved /data followed by out/a.jpg.
  while (!lexists(cur)) {
    fs::path name = cur.filename();
    if (name == ".") {
      cur = cur.parent_path();
      continue;
    }
    // A ".." below a missing folder cannot be resolved, so it is refused. The same goes for a
    // missing path that ends in a slash, whose last name is empty.
    if (name.empty() || name == ".." || cur.parent_path() == cur || !cur.has_parent_path())
      return fail("write path has no existing ancestor: " + std::string(given));
    missing.push_back(name);
    cur = cur.parent_path();
  }
  // A dangling link stops the walk because it exists as a link, and then fails here because its
  // target does not.
  auto c = canonicalize(cur);
  if (!c) return fail("path canonicalize failed: " + cur.string() + ": " + c.error());
  fs::path result = *c;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
  if (!is_path_allowed(result)) return fail("write path outside allowed scope: " + std::string(given));
  return result;
}

std::optional<fs::path> granted_roots_path() {
  auto dir = platform::app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "allowed-roots.json";
}

std::vector<fs::path> load_granted_roots() {
  {
    std::shared_lock lock(g_roots_mu);
    // The list is copied out, so callers use it without holding the lock.
    if (g_roots_cache) return *g_roots_cache;
  }
  auto roots = read_grants_file();
  std::unique_lock lock(g_roots_mu);
  g_roots_cache = roots;
  return roots;
}

void register_granted_root(App& app, const fs::path& root) { app.allow_fs_scope(root); }

// Clearing the cache makes the next load read the grants file again. The file itself is left
// alone.
void reset_granted_roots_for_tests() {
  {
    std::unique_lock lock(g_roots_mu);
    g_roots_cache.reset();
  }
  std::lock_guard lock(g_proposals_mu);
  g_proposals.clear();
}

namespace cmd {

Answer prepare_path_grant_command(Args& a) {
  const std::string& given = a.text("rejectedPath");
  auto c = canonicalize(fs::path(given));
  if (!c) return Answer::error("path canonicalize failed: " + given + ": " + c.error());
  // A path that can already be used needs no grant, so nothing is proposed for it.
  if (is_path_allowed(*c)) return Answer::error("path already allowed");
  // A root directory without a drive prefix: the root is "/" and the first name below it.
  auto it = c->begin();
  if (it == c->end() || *it != "/") return Answer::error("cannot derive grant root");
  ++it;
  if (it == c->end() || it->empty()) return Answer::error("cannot derive grant root");
  // The proposal is the top folder, not the file's own: /mnt/photos/a.jpg proposes /mnt. For "/"
  // itself there is no such name, and the step above has already refused it.
  const std::string root = "/" + it->string();
  {
    std::lock_guard lock(g_proposals_mu);
    g_proposals.insert(root);
  }
  return json_answer(nlohmann::json::array({root, root}));
}

Answer grant_path_root_command(Args& a) {
  const std::string& given = a.text("root");
  auto c = canonicalize(fs::path(given));
  if (!c) return Answer::error("root canonicalize failed: " + given + ": " + c.error());
  if (!c->is_absolute()) return Answer::error("grant root must be absolute");
  if (!valid_utf8(c->string())) return Answer::error("grant root is not valid UTF-8: " + json_quote(c->string()));

  std::vector<fs::path> roots = load_granted_roots();
  bool present = false;
  for (const auto& r : roots)
    if (r == *c) present = true;
  // A root that is already granted skips the proposal check and the saving, but is still verified
  // and registered below.
  if (!present) {
    {
      std::lock_guard lock(g_proposals_mu);
      // Compares the resolved text, so the root has to match a proposal exactly; a folder inside a
      // proposed root is not enough.
      if (!g_proposals.count(c->string()))
        return Answer::error("grant root was not proposed by a path grant request: " + c->string());
    }
    roots.push_back(*c);
    // Without a config folder nothing is saved, and the grant lasts as long as the cache in this
    // process.
    if (auto file = granted_roots_path()) {
      std::error_code ec;
      fs::create_directories(file->parent_path(), ec);
      if (ec) return Answer::error("create config dir failed: " + os_error_text(ec.value()));
      nlohmann::ordered_json doc;
      doc["roots"] = nlohmann::ordered_json::array();
      for (const auto& r : roots) doc["roots"].push_back(r.string());
      doc["version"] = 1;
      std::string err;
      if (!write_grants_file(*file, doc.dump(2), err)) return Answer::error("write grants file failed: " + err);
    }
    // The cache changes only after the file was written, so a failed write adds no grant. The lock
    // must end with this block, because is_path_allowed below takes the same mutex.
    std::unique_lock lock(g_roots_mu);
    g_roots_cache = roots;
  }
  if (!is_path_allowed(*c)) return Answer::error("grant root verification failed after persist");
  // The page's file scope is opened last, once the guard itself accepts the root.
  register_granted_root(a.app(), *c);
  return Answer::null();
}

}  // namespace cmd
}  // namespace orvelo
