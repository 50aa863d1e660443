#pragma once
// The updater's building blocks: version order, the update manifest, minisign signatures, HTTPS
// transfers and the installation of a verified package. No GTK here; the service that the page
// reaches through the bridge is in updater_service.h.
//
// The manifest (JSON) names the newest release and, per platform ("linux-x86_64"), where its
// package is and the package's signature:
//   {"version": "1.0.19", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../orvelo-1.0.19.tar.gz",
//                                   "signature": "<Base64 of the .minisig text>"}}}
// The package is a tar archive (gzip-compressed or not) of the installation folder's contents,
// paths relative to that folder; it holds the program file under its installed name. A release
// signs it with `minisign -S -s <secret key> -m <package>`; the manifest's signature is the
// Base64 of the .minisig file that writes.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvelo/expected.h"

namespace orvelo::platform::updater {

// Success without a value, or an error sentence.
using Outcome = Expected<std::monostate>;
inline Outcome done() { return std::monostate{}; }

// --- versions ---------------------------------------------------------------------------------

// Dot-separated numeric parts ("1.0.19", an optional leading "v"); parts compare as numbers and
// missing trailing parts count as 0.
struct Version {
  std::vector<uint64_t> parts;
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 as a is older than, equal to or newer than b.
int compare_versions(const Version& a, const Version& b);

// --- manifest ---------------------------------------------------------------------------------

// The manifest's key for this build's platform, "linux-x86_64" on x86-64 Linux.
std::string platform_key();

struct UpdateInfo {
  std::string version;
  std::string notes;     // empty when the manifest has none
  std::string pub_date;  // as the manifest writes it; empty when absent
  std::string url;       // the package, https only
  std::string signature; // Base64 of the .minisig text
  nlohmann::json raw;    // the whole manifest
};

// The update the manifest offers to a program at `current`, nothing when its version is not newer,
// or an error sentence (invalid JSON, missing or bad fields, no entry for `platform`).
Expected<std::optional<UpdateInfo>> parse_manifest(std::string_view body, const Version& current,
                                                   std::string_view platform);

// --- minisign ---------------------------------------------------------------------------------

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};
// The configured key: Base64 of the two-line public-key file (untrusted comment, key line).
Expected<PublicKey> parse_public_key(std::string_view config_base64);

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature || trusted comment
};
// A manifest's signature: Base64 of the four-line .minisig text.
Expected<Signature> parse_signature(std::string_view manifest_base64);

// Checks the key id, the signature over the data (or its hash) and the global signature.
Outcome verify_signature(const PublicKey& key, const Signature& sig, std::string_view data);
// The same for a file, read through a memory map.
Outcome verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

// Key ids as minisign prints them: upper-case hexadecimal, last byte first, no leading zeros.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// --- HTTPS ------------------------------------------------------------------------------------

struct TransferOptions {
  // Whole-request limit for a fetch; for a download, the connect limit and the longest time
  // without a received byte.
  std::chrono::milliseconds timeout{30'000};
  uint64_t max_bytes = 0;
  std::string user_agent;
  // Extra trust anchors (PEM file) instead of the system store; tests only.
  std::string ca_file;
};

// A GET over https whose whole body must arrive within the options' time-out and size cap.
Expected<std::string> fetch(const std::string& url, const TransferOptions& opt);

// Download progress: Started (content length, when the server sends one), then Progress per
// received chunk (byte count). The callbacks run on the downloading thread.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
};
// A GET over https into a new file (created exclusively, flushed before the answer).
Outcome download(const std::string& url, const std::filesystem::path& file, const TransferOptions& opt,
                 const DownloadEvents& events);

// --- installation -----------------------------------------------------------------------------

struct InstallLimits {
  uint64_t max_unpacked_bytes = uint64_t(4) << 30;
  uint64_t max_entries = 100'000;
};

// Unpacks `package` into `staging` / "tree", refusing absolute paths, "..", entries written
// through links, links that resolve outside the tree and anything but files, folders and links;
// requires the file `program_name` at the top. Everything is flushed to disk.
Outcome unpack_package(const std::filesystem::path& package, const std::filesystem::path& staging,
                       const std::string& program_name, const InstallLimits& limits = {});

// Moves each top-level entry of `staging` / "tree" into `install_dir` by rename, the program file
// last; an entry it replaces is exchanged into the staging folder (atomically where the file
// system can). On a failure the entries already moved are put back. The folder is flushed after.
Outcome swap_into_installation(const std::filesystem::path& staging, const std::filesystem::path& install_dir,
                               const std::string& program_name);

// A private (0700) staging folder beside the installation: `install_dir` / ".orvelo-update-XXXXXX".
Expected<std::filesystem::path> make_staging_dir(const std::filesystem::path& install_dir);

}  // namespace orvelo::platform::updater
