/*
 * Answers where the home, temporary, configuration, data and log folders are. An override set at
 * run time wins; otherwise the home comes from the password database, and the configuration and
 * data folders from the XDG variables or that home. The overrides share one mutex, and each change
 * raises a generation number, by which a caller can tell that folders it kept are out of date.
 */
#include "core/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvelo::platform {
namespace {

// Guards the three overrides. It is not recursive, so a function holding it must not call another
// one here that locks.
std::mutex g_mu;
std::optional<std::filesystem::path> g_profile_override;
std::optional<std::filesystem::path> g_app_override;
std::optional<std::filesystem::path> g_temp_override;
std::atomic<uint64_t> g_generation{0};

std::optional<std::filesystem::path> lookup_passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // An unknown user is not an error to getpwuid_r: it returns 0 and leaves out null, so both are
  // tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir || !*out->pw_dir)
    return std::nullopt;
  // pw_dir points into buf, so the path is copied out before the buffer goes.
  return std::filesystem::path(out->pw_dir);
}

// The account's home does not change while the process runs: look it up once.
std::optional<std::filesystem::path> passwd_home() {
  static const std::optional<std::filesystem::path> home = lookup_passwd_home();
  return home;
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are ignored, as
// the XDG rules say), else the home joined with the fallback.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  // This is the account's home, not profile_dir(), so override_profile_dir does not move the
  // application folders.
  auto home = passwd_home();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

uint64_t known_folders_generation() { return g_generation.load(); }

std::optional<std::filesystem::path> profile_dir() {
  std::lock_guard lock(g_mu);
  if (g_profile_override) return g_profile_override;
  return passwd_home();
}

std::filesystem::path temp_dir() {
  std::lock_guard lock(g_mu);
  if (g_temp_override) return *g_temp_override;
  return "/tmp";
}

std::optional<std::filesystem::path> app_config_dir() {
  {
    std::lock_guard lock(g_mu);
    if (g_app_override) return g_app_override;
  }
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> app_data_dir() {
  {
    std::lock_guard lock(g_mu);
    // One override serves configuration and data alike; both functions then return the same
    // folder, without kAppIdentifier added.
    if (g_app_override) return g_app_override;
  }
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> app_log_dir() {
  auto d = app_data_dir();
  if (!d) return std::nullopt;
  return *d / "logs";
}

void override_profile_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_mu);
  g_profile_override = std::move(dir);
  // Raised after the new value is in place and still under the lock, so whoever sees the new
  // number and then asks gets the new folder.
  g_generation.fetch_add(1);
}

// Passing nullopt removes the override and brings "/tmp" back.
void override_temp_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_mu);
  g_temp_override = std::move(dir);
  g_generation.fetch_add(1);
}

void override_app_dirs(std::filesystem::path dir) {
  std::lock_guard lock(g_mu);
  g_app_override = std::move(dir);
  g_generation.fetch_add(1);
}

}  // namespace orvelo::platform
