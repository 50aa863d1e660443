#pragma once
// Folder grants and the read and write scope checks every file-touching command makes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelo/expected.h"
#include "orvelo/file_read.h"
#include "framework/command.h"

namespace orvelo {

class App;

// The operating system's final absolute form of an existing path (realpath).
Expected<std::filesystem::path> canonicalize(const std::filesystem::path& p);

// The built-in roots that exist now: profile, Desktop, Downloads, temporary folder.
std::vector<std::filesystem::path> builtin_roots();
// True when a root is the path or one of its ancestors, component by component.
bool is_under(const std::filesystem::path& root, const std::filesystem::path& path);
// False inside the program's own configuration, data and log folders, whatever root holds them.
bool is_path_allowed(const std::filesystem::path& canonical);
// True inside the program's own configuration, data and log folders.
bool is_program_path(const std::filesystem::path& canonical);

// Canonical path of an allowed existing path, or the refusal sentence.
Expected<std::filesystem::path> check_read_scope(std::string_view path);
// Canonical existing ancestor plus the missing names, or the refusal sentence.
Expected<std::filesystem::path> check_write_scope(std::string_view path);

std::optional<std::filesystem::path> granted_roots_path();
std::vector<std::filesystem::path> load_granted_roots();
void register_granted_root(App& app, const std::filesystem::path& root);
// Forgets the cached grants and proposals (tests start each case clean).
void reset_granted_roots_for_tests();

namespace cmd {
Answer prepare_path_grant_command(Args& a);
Answer grant_path_root_command(Args& a);
}  // namespace cmd

}  // namespace orvelo
