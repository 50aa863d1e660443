/*
 * Keeps a small JSON file beside each photo with its rating, tags, colour label, flag and update
 * time. Access goes through a folder that is opened and checked once, with the sidecar then
 * inspected, opened or replaced relative to it; folder walks pass in the folder they already hold.
 * An update checks the photo, takes one process-wide lock, reads the sidecar, applies the change
 * in memory and writes the whole record back. Batches run the same update item by item. Plain
 * reads and direct writes do not take the lock.
 */
#include "commands/dam_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>

#include "commands/dam_text.h"
#include "scope/path_guard.h"
#include "core/log.h"
#include "core/replace_file.h"
#include "core/strict_json.h"
#include "orvelo/file_read.h"

namespace fs = std::filesystem;

namespace orvelo::dam {
namespace {

// Shared by the writers of this process for temporary file names. It is atomic because
// write_metadata_atomically can run without the update lock.
std::atomic<uint64_t> g_temp_counter{0};

// Owns a descriptor and closes it on whichever path leaves the scope; a negative value means there
// is none.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A label or flag as given: trimmed and lower-cased; empty clears, other values must be listed.
Expected<std::optional<std::string>> choice(const std::string& given, std::initializer_list<std::string_view> allowed,
                                            const char* what) {
  std::string v = lower_unicode(trim_unicode(given));
  if (v.empty()) return std::optional<std::string>();
  for (auto a : allowed)
    if (v == a) return std::optional<std::string>(std::move(v));
  return fail(std::string("invalid ") + what + ": " + v);
}

// A text field that may be null; `names` are the key and its alias, of which only one may appear.
std::optional<std::string> nullable_text(RecordReader& r, const nlohmann::json& obj, std::string_view key,
                                         std::string_view alias) {
  // The result is nullopt for an absent field, a null and a failure alike. Failures are recorded
  // in r, so the caller must check r.ok() before trusting the value.
  const bool has_key = obj.contains(std::string(key));
  if (!alias.empty() && has_key && obj.contains(std::string(alias))) {
    r.fail("", "duplicate field `" + std::string(key) + "`");
    return std::nullopt;
  }
  const nlohmann::json* f = alias.empty() ? r.find({key}) : r.find({key, alias});
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_string()) {
    r.fail(key, describe_value_mismatch(*f, "a string"));
    return std::nullopt;
  }
  return f->get<std::string>();
}

// f must not be null. One element that is not a string rejects the whole list, and nullopt always
// comes with a failure recorded in r.
std::optional<std::vector<std::string>> text_list(RecordReader& r, const nlohmann::json* f, std::string_view key) {
  if (!f->is_array()) {
    r.fail(key, describe_value_mismatch(*f, "a sequence"));
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(f->size());
  for (const auto& e : *f) {
    if (!e.is_string()) {
      r.fail(key, describe_value_mismatch(e, "a string"));
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Serves both the file and the replies to callers. An absent label or flag is written as null,
// which parse_sidecar reads back as absent.
nlohmann::ordered_json sidecar_json(const SidecarMeta& m) {
  nlohmann::ordered_json j;
  j["rating"] = m.rating;
  j["tags"] = m.tags;
  j["colorLabel"] = m.color_label ? nlohmann::ordered_json(*m.color_label) : nlohmann::ordered_json(nullptr);
  j["flag"] = m.flag ? nlohmann::ordered_json(*m.flag) : nlohmann::ordered_json(nullptr);
  j["updatedAt"] = m.updated_at;
  return j;
}

std::string sidecar_file_text(const SidecarMeta& m) {
  // With the replace handler, invalid UTF-8 in a tag becomes a replacement character; the default
  // handler would throw.
  return sidecar_json(m).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Expected<SidecarMeta> parse_sidecar(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return fail(doc.error());
  RecordReader r(*doc, /*null_is_absent=*/false);
  if (!r.ok()) return fail(r.error());
  // A field missing from the file keeps its default from SidecarMeta. Field failures gather in r
  // and are checked once at the end, so a partly read record is not returned.
  SidecarMeta m;
  if (auto v = r.u8({"rating"})) m.rating = *v;
  if (const auto* f = r.find({"tags"})) {
    if (auto t = text_list(r, f, "tags")) m.tags = std::move(*t);
  }
  m.color_label = nullable_text(r, *doc, "colorLabel", "color_label");
  m.flag = nullable_text(r, *doc, "flag", "");
  // Either spelling is accepted but not both, the rule nullable_text applies to the colour label.
  if (doc->contains("updatedAt") && doc->contains("updated_at")) r.fail("", "duplicate field `updatedAt`");
  if (auto v = r.unsigned_int({"updatedAt", "updated_at"}, UINT64_MAX, "u64")) m.updated_at = *v;
  if (!r.ok()) return fail(r.error());
  return m;
}

// The photo's extension stays in the name: a.jpg gets a.jpg.qsmeta.json, so a.jpg and a.png in one
// folder have separate sidecars.
fs::path sidecar_path(const fs::path& photo) {
  fs::path name = photo.filename();
  name += ".qsmeta.json";
  return photo.parent_path() / name;
}

// Splits by components, dropping empty ones and any "." after the first. "a/./b/" gives parent "a"
// and name "b"; a lone "b" gives an empty but present parent; "a/.." gives parent "a" and no name;
// "/" gives neither.
ParentAndName split_parent_name(const fs::path& p) {
  std::vector<fs::path> comps;
  bool first = true;
  for (const auto& c : p) {
    const bool keep = !c.empty() && !(c == "." && !first);
    first = false;
    if (keep) comps.push_back(c);
  }
  ParentAndName out;
  if (comps.empty() || comps.back() == "/") return out;
  fs::path parent;
  for (size_t i = 0; i + 1 < comps.size(); ++i) parent /= comps[i];
  out.parent = parent;
  if (comps.back() != "." && comps.back() != "..") out.name = comps.back();
  return out;
}

Expected<std::vector<uint8_t>> read_file_bounded(const fs::path& path, uint64_t max, const PrefixRule& prefix) {
  // The open never blocks: a FIFO named like a photo is refused before anything is read.
  std::string open_err;
  bool not_regular = false;
  Fd file(open_regular_file(path.c_str(), open_err, &not_regular));
  if (file.fd < 0 && !not_regular) return fail("open " + path_text(path) + ": " + open_err);
  if (not_regular) return fail("metadata read exceeds " + std::to_string(max) + " bytes or is not a file");
  return read_file_bounded(file.fd, max, prefix);
}

// Reads from the descriptor's current offset and leaves it open for the caller to close. max must
// be below the largest uint64_t, because one is added to it.
Expected<std::vector<uint8_t>> read_file_bounded(int fd, uint64_t max, const PrefixRule& prefix) {
  struct stat st{};
  // Type and size come from the open descriptor, so they describe the very file that is read.
  if (::fstat(fd, &st) != 0) return fail("file metadata: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > max)
    return fail("metadata read exceeds " + std::to_string(max) + " bytes or is not a file");
  const int flags = ::fcntl(fd, F_GETFL);
  // Callers open with O_NONBLOCK so that the open cannot hang; once the file is known to be
  // regular the flag has done its work.
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  const uint64_t limit = max + 1;  // one byte more shows a file that grew past max
  std::vector<uint8_t> buf;
  size_t got = 0;
  // One byte past the size the file had shows a file that grew; a prefix is looked for in steps.
  const uint64_t whole = std::min<uint64_t>(limit, uint64_t(st.st_size) + 1);
  // Without a prefix rule, a file of 200000 bytes gets a buffer of 200001, and the spare byte lets
  // the next read report the end without growing. With a rule the buffer starts at 65536 at most
  // and doubles: 131072, then 262144, capped at the limit.
  size_t target = size_t(prefix ? std::min<uint64_t>(whole, 65536) : whole);
  buf.resize(target);
  for (;;) {
    if (got == buf.size()) {
      // A full buffer at the limit holds max + 1 bytes, so the check after the loop reports the
      // file as too large.
      if (buf.size() >= limit) break;
      size_t grow = prefix ? std::max<size_t>(buf.size(), 65536) : 65536;
      buf.resize(size_t(std::min<uint64_t>(limit, uint64_t(buf.size()) + grow)));
    }
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("read metadata: " + os_error_text(errno));
    }
    if (r == 0) break;
    got += size_t(r);
    if (prefix && got <= max) {
      // The rule sees everything read so far, not just the new bytes. While it gives no answer
      // reading goes on, and if it never does the whole file is returned.
      if (auto keep = prefix(std::span<const uint8_t>(buf.data(), got))) {
        // Capped at got, since the end named by the rule may lie beyond the bytes read so far.
        buf.resize(std::min(*keep, got));
        return buf;
      }
    }
  }
  if (got > max) return fail("metadata read exceeds " + std::to_string(max) + " bytes");
  buf.resize(got);
  return buf;
}

namespace {

// Steps after the folder: the candidate inspected without following links, and checked.
Expected<Done> inspect_metadata_candidate(const ScopedFile& folder, const fs::path& name, fs::path& path, bool& exists) {
  path = folder.path() / name;
  struct stat st;
  // A missing file is a success with exists left false, so the same check serves reads and the
  // first write of a sidecar.
  exists = false;
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail("inspect metadata destination: " + os_error_text(errno));
  } else if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return fail("metadata destination must be a regular file, not a link: " + path_text(path));
  } else {
    exists = true;
  }
  // The scope is tested on the joined path, for a file that does not exist yet as well.
  if (!is_path_allowed(path)) return fail("write path outside allowed scope: " + path.string());
  return Done{};
}

// Takes the sidecar's own name, not the photo's. A missing sidecar gives the defaults, while one
// that cannot be read or parsed is an error.
Expected<SidecarMeta> read_sidecar_at(const ScopedFile& folder, const fs::path& name) {
  fs::path path;
  bool exists = false;
  if (auto r = inspect_metadata_candidate(folder, name, path, exists); !r) return fail(r.error());
  if (!exists) return SidecarMeta{};
  // The file can change between the inspection and this open. O_NOFOLLOW refuses a link put there
  // meanwhile, and the ENOENT and ELOOP cases below answer as the inspection would have.
  Fd file(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno == ENOENT) return SidecarMeta{};
    if (errno == ELOOP) return fail("metadata destination must be a regular file, not a link: " + path_text(path));
    return fail("open " + path_text(path) + ": " + os_error_text(errno));
  }
  auto bytes = read_file_bounded(file.fd, kSidecarMaxBytes);
  if (!bytes) return fail(bytes.error());
  auto meta = parse_sidecar(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!meta) return fail("invalid sidecar " + path_text(path) + ": " + meta.error());
  return meta;
}

fs::path sidecar_name(const fs::path& photo_name) {
  fs::path name = photo_name;
  name += ".qsmeta.json";
  return name;
}

}  // namespace

Expected<MetadataTarget> open_metadata_destination(const fs::path& destination) {
  const ParentAndName parts = split_parent_name(destination);
  if (!parts.parent) return fail("metadata destination has no parent");
  // The folder is opened and checked once; the file is then reached only relative to it.
  auto parent = open_read_scope(parts.parent->native());
  if (!parent) return fail(parent.error());
  struct stat st;
  // Tested on the opened descriptor, because the parent part of the path may name a file.
  if (::fstat(parent->fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("metadata destination parent is not a directory");
  if (!parts.name) return fail("metadata destination has no filename");
  MetadataTarget t;
  t.name = *parts.name;
  if (auto r = inspect_metadata_candidate(*parent, t.name, t.path, t.exists); !r) return fail(r.error());
  // Moved last because the inspection above still uses the folder. From here t keeps it open for
  // the caller.
  t.folder = std::move(*parent);
  return t;
}

// Hands back just the path; the opened folder goes with t. A later write therefore runs the checks
// again through write_metadata_atomically.
Expected<fs::path> validate_metadata_destination(const fs::path& destination) {
  auto t = open_metadata_destination(destination);
  if (!t) return fail(t.error());
  return t->path;
}

Expected<Done> write_metadata_atomically(const fs::path& destination, std::span<const uint8_t> bytes) {
  auto target = open_metadata_destination(destination);
  if (!target) return fail(target.error());
  // Made and renamed relative to the checked folder, so a later change of a name cannot move it.
  const TempFileNames names{".qsmeta-", kTempNameAttempts, &g_temp_counter, "metadata", kLogTarget, 0644,
                            "could not create unique metadata temporary file", "replace metadata "};
  // The bytes are passed as a list of one piece.
  auto written = replace_file_contents(target->folder.fd(), target->path, std::span(&bytes, 1), names);
  if (!written) return fail(written.error());
  return Done{};
}

// Reads the counter without advancing it, so another thread may use the number first.
uint64_t next_metadata_temp_number() { return g_temp_counter.load(); }

// Takes the photo's path and reports a damaged sidecar as an error. update_sidecar relies on this:
// with defaults instead, its write would replace the damaged file and lose what it held.
Expected<SidecarMeta> read_sidecar(const fs::path& photo) {
  auto target = open_metadata_destination(sidecar_path(photo));
  if (!target) return fail(target.error());
  return read_sidecar_at(target->folder, target->name);
}

// For callers that must go on: a failure is logged and the photo appears with default metadata.
SidecarMeta read_sidecar_or_default(const fs::path& photo) {
  auto meta = read_sidecar(photo);
  if (meta) return std::move(*meta);
  log::warn(kLogTarget, "[DAM] {}", meta.error());
  return SidecarMeta{};
}

// The same for a photo met in a folder walk, using the walk's open folder instead of opening the
// parent again for each photo.
SidecarMeta read_sidecar_or_default(const ScopedFile& folder, const fs::path& name) {
  auto meta = read_sidecar_at(folder, sidecar_name(name));
  if (meta) return std::move(*meta);
  log::warn(kLogTarget, "[DAM] {}", meta.error());
  return SidecarMeta{};
}

// Does not lock. Code that reads, changes and writes back must hold sidecar_update_lock across all
// three steps, as update_sidecar does.
Expected<Done> write_sidecar(const fs::path& photo, const SidecarMeta& meta) {
  const std::string text = sidecar_file_text(meta);
  return write_metadata_atomically(sidecar_path(photo),
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

SidecarUpdateLock& sidecar_update_lock() {
  // Created on first use, which the language makes thread-safe, and shared by the whole process.
  static SidecarUpdateLock lock;
  return lock;
}

// Remembers how many exceptions are in flight, so that the destructor can tell a new one from one
// already unwinding when the guard was made.
SidecarUpdateGuard::SidecarUpdateGuard(SidecarUpdateLock& l)
    : lock_(l), hold_(l.mu), exceptions_(std::uncaught_exceptions()) {}

SidecarUpdateGuard::~SidecarUpdateGuard() {
  // A plain error return does not mark the lock as failed, but an exception leaving the guarded
  // block does. The mark is set while the mutex is still held, as members are destroyed after this
  // body.
  if (std::uncaught_exceptions() > exceptions_) lock_.failed = true;
}

// Trims before testing, keeps the first of equal tags and preserves order. Case counts: " sea ",
// "sea", "Sea" and "" give "sea" and "Sea". Blank, overlong and surplus tags are dropped without
// an error, and the length limit is in bytes.
std::vector<std::string> normalize_tags(const std::vector<std::string>& given) {
  std::vector<std::string> kept;
  for (const auto& t : given) {
    if (kept.size() >= kMaxTags) break;
    std::string_view trimmed = trim_unicode(t);
    if (trimmed.empty() || trimmed.size() > kMaxTagBytes) continue;
    if (std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

Expected<SidecarMeta> update_sidecar(std::string_view path, const SidecarChange& change) {
  auto photo = open_read_scope(path);
  if (!photo) return fail(photo.error());
  struct stat st;
  if (::fstat(photo->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file: " + std::string(path));
  // Points into photo, which must outlive it. Using the opened file's path rather than the given
  // text decides where the sidecar lies.
  const fs::path* canonical = &photo->path();
  if (change.rating && *change.rating > 5) return fail("rating must be 0..5");

  SidecarUpdateGuard guard(sidecar_update_lock());
  if (guard.poisoned()) return fail("sidecar update lock poisoned");
  // Read under the lock, so two updates of one photo in this process cannot overwrite each other's
  // changes.
  auto meta = read_sidecar(*canonical);
  if (!meta) return fail(meta.error());
  if (change.rating) meta->rating = *change.rating;
  if (change.tags) meta->tags = normalize_tags(*change.tags);
  // An absent field leaves the old value alone, while an empty text clears it. A bad choice
  // returns before the write, so the file on disk keeps its old contents even if rating or tags
  // were already changed in memory.
  if (change.color_label) {
    auto label = choice(*change.color_label, {"red", "yellow", "green", "blue", "purple"}, "color_label");
    if (!label) return fail(label.error());
    meta->color_label = std::move(*label);
  }
  if (change.flag) {
    auto flag = choice(*change.flag, {"pick", "reject"}, "flag");
    if (!flag) return fail(flag.error());
    meta->flag = std::move(*flag);
  }
  // Stamped even when the change holds no fields.
  meta->updated_at = now_unix_ms();
  auto written = write_sidecar(*canonical, *meta);
  if (!written) return fail(written.error());
  return meta;
}

// One malformed entry refuses the whole list before anything is written. Rules on values, such as
// rating 0..5, are left to update_sidecar, so a rating of 7 parses here and later fails as a
// single item.
Expected<std::vector<BatchSidecarUpdate>> parse_batch_sidecar_updates(std::string_view json_text) {
  auto doc = parse_strict_json(json_text);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(describe_value_mismatch(*doc, "a sequence"));
  std::vector<BatchSidecarUpdate> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    RecordReader r(e);
    if (!r.ok()) return fail(r.error());
    BatchSidecarUpdate u;
    const nlohmann::json* path = r.find({"path"});
    if (!path) return fail("missing field `path`");
    if (!path->is_string()) return fail("field `path`: " + describe_value_mismatch(*path, "a string"));
    u.path = path->get<std::string>();
    u.change.rating = r.u8({"rating"});
    // A null leaves the tags unchanged, whereas an empty list removes them all.
    if (const auto* f = r.find({"tags"}); f && !f->is_null()) u.change.tags = text_list(r, f, "tags");
    u.change.color_label = r.text({"colorLabel"});
    u.change.flag = r.text({"flag"});
    if (!r.ok()) return fail(r.error());
    out.push_back(std::move(u));
  }
  return out;
}

// Results come in the order of the updates. A failing item is reported in its own entry and the
// rest still run; items already written stay written.
Expected<nlohmann::ordered_json> batch_update_sidecar(const std::vector<BatchSidecarUpdate>& updates) {
  // Checked before the first item, so an oversized batch changes nothing.
  if (updates.size() > kMaxBatchUpdates) return fail("too many updates (max 5000)");
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& u : updates) {
    nlohmann::ordered_json r;
    r["path"] = u.path;
    auto meta = update_sidecar(u.path, u.change);
    r["ok"] = meta.ok();
    // Error texts can contain paths, which need not be UTF-8, while JSON text must be.
    r["error"] = meta ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lossy_utf8(meta.error()));
    r["meta"] = meta ? sidecar_json(*meta) : nlohmann::ordered_json(nullptr);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace orvelo::dam
