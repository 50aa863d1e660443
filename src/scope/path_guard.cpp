/*
 * Decides where the program may read and write, by finding a path's real location and comparing it
 * name by name with a set of allowed roots. The roots are gathered into an immutable snapshot; a
 * grant changes the cached grants and raises a generation counter, which makes the snapshot stale.
 * A read locates the file through a descriptor, checks where that lies and then reopens it, while
 * a write opens an existing folder, checks it and walks down the missing names. A new root needs
 * two calls in order: propose_grant_root records it, grant_root then accepts and saves it.
 */
#include "scope/path_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <climits>
#include <cstdio>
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
#include "core/pseudo_file_system.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

std::shared_mutex g_roots_mu;
// Unset until the first load. A set but empty list means that the grants file gave no roots, and
// it is not read again.
std::optional<std::vector<fs::path>> g_roots_cache;

// Roots proposed by prepare_path_grant_command in this process; only these may be granted.
std::mutex g_proposals_mu;
// Holds canonical path text, the form grant_root looks up, so another spelling of the same folder
// still matches once resolved. A grant leaves its entry here.
std::set<std::string> g_proposals;

std::atomic<uint64_t> g_tmp_counter{0};

// The allowed roots resolved once: built-in roots, granted roots and the program's own folders.
// Built again when the grants or the known folders change, at most a second after the last
// build, and before any refusal, so a root that appears or moves is seen.
struct ResolvedRoots {
  std::vector<fs::path> allowed;
  std::vector<fs::path> program;
  // Both generations are compared with the live counters; a difference in either makes this
  // snapshot stale.
  uint64_t folders_generation = 0;
  uint64_t grants_generation = 0;
  std::chrono::steady_clock::time_point built;
};
constexpr auto kRootsMaxAge = std::chrono::seconds(1);
// Taken before g_roots_mu when a rebuild loads the grants, so code that holds g_roots_mu must not
// ask for the resolved roots.
std::mutex g_resolved_mu;
// Replaced whole and never edited, so a caller can go on using its snapshot after the lock is
// released.
std::shared_ptr<const ResolvedRoots> g_resolved;
std::atomic<uint64_t> g_grants_generation{0};

// True for a dangling link as well, since lstat looks at the link itself. A failure of another
// kind, such as a folder that may not be searched, counts as absent.
bool lexists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Treats a missing, unreadable or malformed file as no grants, and skips single entries that are
// not strings or not absolute, so one bad entry does not cost the others.
std::vector<fs::path> read_grants_file() {
  std::vector<fs::path> roots;
  auto file = granted_roots_path();
  if (!file) return roots;
  std::vector<uint8_t> bytes;
  std::string err;
  if (!read_whole_file(*file, bytes, err)) return roots;
  const std::string text(bytes.begin(), bytes.end());
  // With exceptions turned off, a syntax error comes back as a discarded value, tested below.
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

// Relies on dump() throwing for text that is not UTF-8. grant_root asks this first because a root
// that fails here would also throw when the grants document is written.
bool valid_utf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Needs the whole path to exist: one missing name or dangling link makes it fail with the system's
// text.
Expected<fs::path> canonicalize(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return fail(os_error_text(errno));
  return fs::path(buf);
}

std::vector<fs::path> builtin_roots() {
  std::vector<fs::path> roots;
  std::vector<fs::path> wanted;
  if (auto home = platform::profile_dir()) wanted = {*home, *home / "Desktop", *home / "Downloads"};
  wanted.push_back(platform::temp_dir());
  // A folder that is absent now fails to resolve and is left out; a later build picks it up once
  // it exists.
  for (const auto& w : wanted)
    if (auto c = canonicalize(w)) roots.push_back(std::move(*c));
  return roots;
}

// Compares whole names, so /home/ann holds /home/ann/a.png but not /home/anna. No links or ".."
// are resolved here, so both paths must already be in final form. An empty root would hold
// everything, which is why the root lists take absolute paths only.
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
  std::vector<fs::path> missing;
  // Names are collected from the end: if /home/u exists but /home/u/x/logs does not, `missing`
  // becomes logs, x, and the reverse walk below puts them back as x/logs. The climb ends at "/",
  // which is its own parent.
  while (!lexists(p) && p.has_parent_path() && p.parent_path() != p) {
    missing.push_back(p.filename());
    p = p.parent_path();
  }
  auto c = canonicalize(p);
  // A dangling link passes lexists but cannot be canonicalised; its unresolved spelling is kept,
  // so the folder does not drop off the list.
  fs::path out = c ? *c : p;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  return out;
}

std::vector<fs::path> program_folders() {
  std::vector<fs::path> out;
  // A folder not created yet is listed too, so the refusal already holds before the program first
  // writes there.
  for (const auto& dir : {platform::app_config_dir(), platform::app_data_dir(), platform::app_log_dir()})
    if (dir && dir->is_absolute()) out.push_back(resolve_prefix(*dir));
  return out;
}

std::shared_ptr<const ResolvedRoots> build_roots() {
  auto r = std::make_shared<ResolvedRoots>();
  // The counters are read before the roots. A change in between leaves an old number beside the
  // roots, and the next call builds again; read afterwards, the new number could hide old roots.
  r->folders_generation = platform::known_folders_generation();
  r->grants_generation = g_grants_generation.load();
  r->built = std::chrono::steady_clock::now();
  r->allowed = builtin_roots();
  for (auto& g : load_granted_roots()) r->allowed.push_back(std::move(g));
  r->program = program_folders();
  return r;
}

std::shared_ptr<const ResolvedRoots> resolved_roots(bool fresh) {
  // Held during the build too, so callers that meet a stale snapshot at the same time wait for one
  // build and share it.
  std::lock_guard lock(g_resolved_mu);
  const auto now = std::chrono::steady_clock::now();
  if (fresh || !g_resolved || g_resolved->folders_generation != platform::known_folders_generation() ||
      g_resolved->grants_generation != g_grants_generation.load() || now - g_resolved->built > kRootsMaxAge)
    g_resolved = build_roots();
  return g_resolved;
}

// What no root opens: the program's own settings, data and log, written by its own code only,
// and the pseudo-file systems, which hold the kernel's own state rather than files.
bool kept_out_by(const ResolvedRoots& roots, const fs::path& canonical) {
  // Outranks the allowed roots: the profile folder may be allowed while a settings folder inside
  // it stays refused.
  for (const auto& dir : roots.program)
    if (is_under(dir, canonical)) return true;
  return platform::pseudo_file_system(canonical).has_value();
}

bool allowed_by(const ResolvedRoots& roots, const fs::path& canonical) {
  for (const auto& r : roots.allowed)
    if (is_under(r, canonical)) return true;
  return false;
}

// A refusal is decided on roots resolved afresh, so a root created or moved meanwhile counts.
bool allowed_now(const fs::path& canonical) {
  // The cached snapshot is enough for a yes. Before a no, `roots` is replaced by a fresh build
  // inside the condition, so the kept-out test below uses the same snapshot that allowed the path.
  auto roots = resolved_roots(false);
  if (!allowed_by(*roots, canonical) && !allowed_by(*(roots = resolved_roots(true)), canonical)) return false;
  return !kept_out_by(*roots, canonical);
}

std::string pseudo_file_system_sentence(const fs::path& path, const std::string& kind) {
  return "cannot grant a folder on " + kind + ", a pseudo-file system holding the system's own state rather than files: " +
         path.string();
}

// Where an open descriptor really lies now.
Expected<fs::path> descriptor_path(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  // readlink adds no terminator and cuts a long target without an error, so a result that fills
  // the buffer is reported as too long instead of being used.
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return fail(os_error_text(errno));
  if (size_t(n) >= sizeof buf) return fail(os_error_text(ENAMETOOLONG));
  return fs::path(std::string(buf, size_t(n)));
}

// Goes through the descriptor's /proc entry, which leads to the file already held and not to its
// old name. O_NONBLOCK keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from
// becoming the controlling one.
int reopen_fd_for_reading(int path_fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", path_fd);
  return ::open(link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

bool is_program_path(const fs::path& canonical) {
  for (const auto& dir : resolved_roots(false)->program)
    if (is_under(dir, canonical)) return true;
  return false;
}

bool is_path_allowed(const fs::path& canonical) { return allowed_now(canonical); }

// Says nothing about whether a root allows the path; is_path_allowed combines both questions.
bool is_kept_out(const fs::path& canonical) { return kept_out_by(*resolved_roots(false), canonical); }

ScopedFile& ScopedFile::operator=(ScopedFile&& o) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

ScopedFile::~ScopedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes no scope decision; the caller must check path() before it reopens the file.
Expected<ScopedFile> locate(std::string_view given) {
  const std::string text(given);
  // O_PATH opens nothing behind the name (no device driver, no FIFO wait) until it was checked.
  const int probe = ::open(text.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return fail(os_error_text(errno));
  // Owns the probe from here, so the early return closes it; release() later hands it to the
  // result and it is closed just once.
  ScopedFile held(probe, {});
  auto real = descriptor_path(probe);
  if (!real) return fail(real.error());
  return ScopedFile(held.release(), std::move(*real));
}

// Takes the located file by value, so its O_PATH descriptor is closed on return, whether or not
// the reopen worked. The path is carried over, not looked up again.
Expected<ScopedFile> reopen_for_reading(ScopedFile located) {
  const int fd = reopen_fd_for_reading(located.fd());
  if (fd < 0) return fail(os_error_text(errno));
  return ScopedFile(fd, located.path());
}

Expected<ScopedFile> open_read_scope(std::string_view given) {
  auto located = locate(given);
  if (!located) return fail("path canonicalize failed: " + std::string(given) + ": " + located.error());
  // Must come before the reopen, which is the step that really opens a device or FIFO. The file
  // system is asked about by path and again by descriptor.
  if (!allowed_now(located->path()) || platform::pseudo_file_system_of(located->fd()))
    return fail("path outside allowed scope: " + located->path().string());
  // Copied now because `located` is moved into the next call and the error sentence still needs
  // the path.
  const fs::path where = located->path();
  // Inside the scope but not readable (no permission, a socket): the sentence says the open failed.
  auto file = reopen_for_reading(std::move(*located));
  if (!file) return fail("open " + where.string() + ": " + file.error());
  return file;
}


// Answers a name and holds nothing open, so the result describes the moment of the call;
// open_read_scope keeps the checked file itself.
Expected<fs::path> check_read_scope(std::string_view path) {
  auto c = canonicalize(fs::path(path));
  if (!c) return fail("path canonicalize failed: " + std::string(path) + ": " + c.error());
  if (!allowed_now(*c)) return fail("path outside allowed scope: " + c->string());
  return c;
}

bool read_file_in_read_scope(std::string_view path, uint64_t cap, std::vector<uint8_t>& out, std::string& err) {
  auto file = open_read_scope(path);
  if (!file) {
    err = file.error();
    return false;
  }
  return read_whole_file(file->fd(), cap, out, err);
}

namespace {

// For /home/u/new/a.png with only /home/u present, the ancestor is /home/u and `missing` is new,
// a.png. An empty `missing` means the destination itself exists.
struct WriteResolution {
  fs::path ancestor;               // canonical existing ancestor
  std::vector<fs::path> missing;   // the names below it, top-most first
  fs::path result() const {
    fs::path r = ancestor;
    for (const auto& m : missing) r /= m;
    return r;
  }
};

Expected<WriteResolution> resolve_write(std::string_view given) {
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
  while (!lexists(cur)) {
    fs::path name = cur.filename();
    if (name == ".") {
      cur = cur.parent_path();
      continue;
    }
    // A ".." below a missing folder cannot be resolved, so /home/u/new/../a.png is refused while
    // `new` is absent; a ".." in the existing part is left to canonicalize. A trailing slash after
    // a missing name gives an empty name and is refused as well.
    if (name.empty() || name == ".." || cur.parent_path() == cur || !cur.has_parent_path())
      return fail("write path has no existing ancestor: " + std::string(given));
    missing.push_back(name);
    cur = cur.parent_path();
  }
  // Follows a link at the destination, so the scope check sees its target; a dangling one fails
  // here.
  auto c = canonicalize(cur);
  if (!c) return fail("path canonicalize failed: " + cur.string() + ": " + c.error());
  WriteResolution w{std::move(*c), {}};
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) w.missing.push_back(*it);
  return w;
}

}  // namespace

Expected<fs::path> check_write_scope(std::string_view given) {
  auto w = resolve_write(given);
  if (!w) return fail(w.error());
  fs::path result = w->result();
  if (!allowed_now(result)) return fail("write path outside allowed scope: " + std::string(given));
  return result;
}

Expected<WriteTarget> open_write_scope(std::string_view given, bool create_folders) {
  const std::string refusal = "write path outside allowed scope: " + std::string(given);
  auto w = resolve_write(given);
  if (!w) return fail(w.error());
  // The destination exists: its folder is the resolved path's parent, which exists too.
  if (w->missing.empty()) {
    // "/" is its own parent and has no last name to write, so it is refused.
    if (!w->ancestor.has_parent_path() || w->ancestor.parent_path() == w->ancestor) return fail(refusal);
    // The name has to be taken before the next line shortens the ancestor.
    w->missing.push_back(w->ancestor.filename());
    w->ancestor = w->ancestor.parent_path();
  }
  WriteTarget t;
  t.path = w->result();
  t.name = w->missing.back();
  const int fd = ::open(w->ancestor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("path canonicalize failed: " + w->ancestor.string() + ": " + os_error_text(errno));
  ScopedFile folder(fd, {});
  auto real = descriptor_path(fd);
  if (!real) return fail("path canonicalize failed: " + w->ancestor.string() + ": " + real.error());
  // The check uses where the opened folder lies now, plus the missing names, and comes before the
  // first mkdirat, so a refused write creates nothing.
  fs::path where = *real;
  for (const auto& m : w->missing) where /= m;
  if (!allowed_now(where)) return fail(refusal);
  fs::path folder_path = *real;
  // Stops before the last name: for a, b, c.png it enters a and b and leaves c.png to the caller.
  for (size_t i = 0; i + 1 < w->missing.size(); ++i) {
    const fs::path& name = w->missing[i];
    // EEXIST is accepted because the folder may have appeared meanwhile; the openat below then
    // insists on a real folder, not a link.
    if (create_folders && ::mkdirat(folder.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      // Returned as a success with no open folder, so callers must look at `folder` and
      // folder_error too. Folders made in earlier rounds stay.
      t.folder_error = os_error_text(errno);
      return t;
    }
    const int sub = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      t.folder_error = os_error_text(errno);
      return t;
    }
    // The assignment closes the parent, which is no longer needed now that the child is open.
    folder = ScopedFile(sub, {});
    folder_path /= name;
  }
  t.folder = ScopedFile(folder.release(), std::move(folder_path));
  return t;
}

std::optional<fs::path> granted_roots_path() {
  auto dir = platform::app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "allowed-roots.json";
}

std::vector<fs::path> load_granted_roots() {
  {
    // This lock ends with its block because a shared_mutex cannot be upgraded from shared to
    // exclusive, and storing the cache below needs the exclusive one.
    std::shared_lock lock(g_roots_mu);
    if (g_roots_cache) return *g_roots_cache;
  }
  auto roots = read_grants_file();
  std::unique_lock lock(g_roots_mu);
  g_roots_cache = roots;
  return roots;
}

void reset_granted_roots_for_tests() {
  {
    std::unique_lock lock(g_roots_mu);
    g_roots_cache.reset();
    // Makes the resolved snapshot stale as well; clearing the cache alone would leave old roots in
    // use.
    g_grants_generation.fetch_add(1);
  }
  std::lock_guard lock(g_proposals_mu);
  g_proposals.clear();
}

Expected<fs::path> propose_grant_root(std::string_view rejected_path) {
  const std::string given(rejected_path);
  auto c = canonicalize(fs::path(given));
  if (!c) return fail("path canonicalize failed: " + given + ": " + c.error());
  if (is_path_allowed(*c)) return fail("path already allowed");
  // A root directory without a drive prefix: the root is "/" and the first name below it.
  auto it = c->begin();
  if (it == c->end() || *it != "/") return fail("cannot derive grant root");
  ++it;
  if (it == c->end() || it->empty()) return fail("cannot derive grant root");
  // The root climbs from the path towards "/" and its first name, never onto a pseudo-file
  // system: a file in /dev/shm (tmpfs) gets /dev/shm, not /dev (devtmpfs).
  if (auto kind = platform::pseudo_file_system(*c)) return fail(pseudo_file_system_sentence(*c, *kind));
  const fs::path top = fs::path("/") / *it;
  // Starts at the path itself: /mnt/photos/a.raw climbs through /mnt/photos and stops at /mnt. A
  // path directly below "/" is its own root.
  fs::path root = *c;
  while (root != top && !platform::pseudo_file_system(root.parent_path())) root = root.parent_path();
  {
    std::lock_guard lock(g_proposals_mu);
    g_proposals.insert(root.string());
  }
  return root;
}

Expected<fs::path> grant_root(std::string_view root) {
  const std::string given(root);
  auto c = canonicalize(fs::path(given));
  if (!c) return fail("root canonicalize failed: " + given + ": " + c.error());
  if (!c->is_absolute()) return fail("grant root must be absolute");
  if (!valid_utf8(c->string())) return fail("grant root is not valid UTF-8: " + json_quote(c->string()));
  if (auto kind = platform::pseudo_file_system(*c)) return fail(pseudo_file_system_sentence(*c, *kind));

  // A copy, so a grant that fails later leaves the cache as it was. A root already in it skips
  // both the proposal test and the write.
  std::vector<fs::path> roots = load_granted_roots();
  bool present = false;
  for (const auto& r : roots)
    if (r == *c) present = true;
  if (!present) {
    {
      std::lock_guard lock(g_proposals_mu);
      if (!g_proposals.count(c->string()))
        return fail("grant root was not proposed by a path grant request: " + c->string());
    }
    roots.push_back(*c);
    // When no configuration folder is known, the grant lives in the cache alone and ends with the
    // process.
    if (auto file = granted_roots_path()) {
      std::error_code ec;
      fs::create_directories(file->parent_path(), ec);
      if (ec) return fail("create config dir failed: " + os_error_text(ec.value()));
      nlohmann::ordered_json doc;
      doc["roots"] = nlohmann::ordered_json::array();
      for (const auto& r : roots) doc["roots"].push_back(r.string());
      doc["version"] = 1;
      std::string err;
      // The file is written before the cache changes, so a failed write grants nothing in this
      // process either.
      if (!write_grants_file(*file, doc.dump(2), err)) return fail("write grants file failed: " + err);
    }
    // Released at the end of this block, before the verification: that check rebuilds the roots,
    // which takes g_roots_mu again and would deadlock.
    std::unique_lock lock(g_roots_mu);
    g_roots_cache = roots;
    g_grants_generation.fetch_add(1);
  }
  // Runs the ordinary check, so a root that lies inside the program's own folders still ends in an
  // error.
  if (!is_path_allowed(*c)) return fail("grant root verification failed after persist");
  return c;
}

}  // namespace orvelo
