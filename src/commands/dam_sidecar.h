#pragma once
// Sidecar metadata: the .qsmeta.json file beside each photo, bounded reads of small metadata
// files, the atomic metadata writer and the process-wide update lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scope/path_guard.h"
#include "orvelo/expected.h"

namespace orvelo::dam {

inline constexpr uint64_t kSidecarMaxBytes = 1'048'576;
inline constexpr uint64_t kImageReadMaxBytes = 67'108'864;
inline constexpr size_t kMaxBatchUpdates = 5000;
inline constexpr int kTempNameAttempts = 32;
inline constexpr size_t kMaxTags = 32;
inline constexpr size_t kMaxTagBytes = 64;
inline constexpr const char* kLogTarget = "app_lib::commands::dam";

struct Done {};

struct SidecarMeta {
  uint8_t rating = 0;
  std::vector<std::string> tags;
  std::optional<std::string> color_label;
  std::optional<std::string> flag;
  uint64_t updated_at = 0;
  bool operator==(const SidecarMeta&) const = default;
};

// The compact answer form, keys rating, tags, colorLabel, flag, updatedAt.
nlohmann::ordered_json sidecar_json(const SidecarMeta& m);
// The file form: two-space indent, the five keys in order, no final newline.
std::string sidecar_file_text(const SidecarMeta& m);
// Strict reading: duplicate keys, wrong types and out-of-range values are errors.
Expected<SidecarMeta> parse_sidecar(std::string_view text);

// "<folder>/<file name>.qsmeta.json".
std::filesystem::path sidecar_path(const std::filesystem::path& photo);

// The parent and last name of a path, with the path's own component rules: trailing
// separators and inner "." are ignored; a root has neither; ".." has no name.
struct ParentAndName {
  std::optional<std::filesystem::path> parent;
  std::optional<std::filesystem::path> name;
};
ParentAndName split_parent_name(const std::filesystem::path& p);

// Decides from the bytes read so far whether a leading part of the file is all the caller
// needs: answers that part's length, or nothing to read on.
using PrefixRule = std::function<std::optional<size_t>(std::span<const uint8_t> head)>;

// Reads a regular file of at most `max` bytes. With a rule, reading stops as soon as the rule
// answers a length, and only that leading part is answered.
Expected<std::vector<uint8_t>> read_file_bounded(const std::filesystem::path& path, uint64_t max,
                                                 const PrefixRule& prefix = nullptr);

// The same on a descriptor already open (for example by the scope check).
Expected<std::vector<uint8_t>> read_file_bounded(int fd, uint64_t max, const PrefixRule& prefix = nullptr);

Expected<std::filesystem::path> validate_metadata_destination(const std::filesystem::path& destination);
// What validate_metadata_destination checks, with the checked folder kept open.
struct MetadataTarget {
  ScopedFile folder;
  std::filesystem::path path;  // the candidate
  std::filesystem::path name;
  bool exists = false;
};
Expected<MetadataTarget> open_metadata_destination(const std::filesystem::path& destination);
Expected<Done> write_metadata_atomically(const std::filesystem::path& destination, std::span<const uint8_t> bytes);
// The number the next temporary-file attempt will use (".qsmeta-<pid>-<n>.tmp").
uint64_t next_metadata_temp_number();

Expected<SidecarMeta> read_sidecar(const std::filesystem::path& photo);
// Any error is logged as a warning "[DAM] <error>" and answers the default record.
SidecarMeta read_sidecar_or_default(const std::filesystem::path& photo);
// The same for the photo `name` of a folder already opened and checked (a folder walk's).
SidecarMeta read_sidecar_or_default(const ScopedFile& folder, const std::filesystem::path& name);
Expected<Done> write_sidecar(const std::filesystem::path& photo, const SidecarMeta& meta);

// Serialises every sidecar update of the process. `failed` is set when a holder leaves by an
// exception; later updates then refuse to run.
struct SidecarUpdateLock {
  std::mutex mu;
  bool failed = false;
};
SidecarUpdateLock& sidecar_update_lock();

class SidecarUpdateGuard {
 public:
  explicit SidecarUpdateGuard(SidecarUpdateLock& l);
  ~SidecarUpdateGuard();
  SidecarUpdateGuard(const SidecarUpdateGuard&) = delete;
  SidecarUpdateGuard& operator=(const SidecarUpdateGuard&) = delete;
  bool poisoned() const { return lock_.failed; }

 private:
  SidecarUpdateLock& lock_;
  std::unique_lock<std::mutex> hold_;
  int exceptions_;
};

// Trimmed, non-empty, at most 64 bytes, first occurrence only, at most 32.
std::vector<std::string> normalize_tags(const std::vector<std::string>& given);

struct SidecarChange {
  std::optional<uint8_t> rating;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> color_label;
  std::optional<std::string> flag;
};
Expected<SidecarMeta> update_sidecar(std::string_view path, const SidecarChange& change);

struct BatchSidecarUpdate {
  std::string path;
  SidecarChange change;
};
// The `updates` argument: a list of objects with path, rating, tags, colorLabel, flag.
Expected<std::vector<BatchSidecarUpdate>> parse_batch_sidecar_updates(std::string_view json_text);
// The list of {path, ok, error, meta}, or "too many updates (max 5000)".
Expected<nlohmann::ordered_json> batch_update_sidecar(const std::vector<BatchSidecarUpdate>& updates);

}  // namespace orvelo::dam
