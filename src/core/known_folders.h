#pragma once
// The user's folders, as the operating system names them. Declared below the shell so the scope
// checks can ask for them; the platform defines them (src/platform/common/known_folders.cpp).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvelo::platform {

inline constexpr const char* kAppIdentifier = "com.orvelo.app";

// The profile (home) folder from the password database, or the override.
std::optional<std::filesystem::path> profile_dir();
// The system temporary folder.
std::filesystem::path temp_dir();
// The per-user folder for the app's settings (<config>/com.orvelo.app), or the override.
std::optional<std::filesystem::path> app_config_dir();
// The folder that holds the log file.
std::optional<std::filesystem::path> app_log_dir();
// The per-user data folder (<data>/com.orvelo.app): web storage and the log live below it.
std::optional<std::filesystem::path> app_data_dir();

// Changes whenever an override changes what the functions above answer.
uint64_t known_folders_generation();

// The dev host's --home and --data-dir.
void override_profile_dir(std::filesystem::path dir);
void override_app_dirs(std::filesystem::path dir);
// Tests point the temporary-folder root at a folder of their own (none: the system's again).
void override_temp_dir(std::optional<std::filesystem::path> dir);

}  // namespace orvelo::platform
