#pragma once
// Folder listings of the photo library: which files are photos, the folder walk with its
// 5000-photo cap, folder entries with their sidecars, subfolders and the tags of a folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dam_sidecar.h"
#include "orvelo/expected.h"

namespace orvelo::dam {

inline constexpr size_t kMaxListedPhotos = 5000;

bool is_supported_image_path(const std::filesystem::path& path);
bool is_raw_path(const std::filesystem::path& path);
// The lower-cased extension of the path's file name, or empty when it has none (or it is not UTF-8).
std::string lower_extension(const std::filesystem::path& path);

struct FolderEntry {
  std::filesystem::path path;  // canonical
  uint64_t size_bytes = 0;
  uint64_t modified_ms = 0;
  bool is_raw = false;
  SidecarMeta sidecar;
};
nlohmann::ordered_json folder_entry_json(const FolderEntry& e);

// Unix milliseconds of a file time; 0 for times not after 1970-01-01.
uint64_t unix_ms(const struct timespec& t);

Expected<FolderEntry> build_folder_entry(std::string_view path);

// Visits every photo below `root` (links never followed, subfolders only when `recursive`),
// folders last-pushed first, files in listing order. An error from `visit` ends the walk.
// Unreadable folders are reported on standard error and skipped.
using PhotoVisitor = std::function<std::optional<std::string>(const std::filesystem::path& photo)>;
std::optional<std::string> walk_photos(const std::filesystem::path& root, bool recursive, const PhotoVisitor& visit);

// A photo as the walk meets it: its folder, opened and checked once for all its entries, the
// photo's name in it (never a link) and its path (the folder's canonical path and the name).
struct WalkedPhoto {
  const ScopedFile& folder;
  const std::filesystem::path& name;
  const std::filesystem::path& path;
};
using WalkedPhotoVisitor = std::function<std::optional<std::string>(const WalkedPhoto& photo)>;
std::optional<std::string> walk_folder_photos(const std::filesystem::path& root, bool recursive,
                                              const WalkedPhotoVisitor& visit);
// build_folder_entry for a walked photo, reached relative to its folder without following links.
Expected<FolderEntry> build_folder_entry(const WalkedPhoto& photo);

// The checked, canonical folder of a listing, or "not a directory: <folder>".
Expected<std::filesystem::path> checked_folder(std::string_view folder);

// Newest first; equal times keep walk order.
Expected<std::vector<FolderEntry>> list_folder(std::string_view folder, bool recursive);

struct SubdirEntry {
  std::string name;
  std::string path;
};
Expected<std::vector<SubdirEntry>> list_subdirectories(std::string_view folder);

Expected<std::vector<std::string>> list_folder_tags(std::string_view folder, bool recursive);

}  // namespace orvelo::dam
