#pragma once
// The two-step folder grant: propose a root for a refused path, then grant it.
#include <filesystem>

#include "framework/command.h"

namespace orvelo {

class App;

// Opens a granted root to the page's file-system facility.
void register_granted_root(App& app, const std::filesystem::path& root);

namespace cmd {
Answer prepare_path_grant_command(Args& a);
Answer grant_path_root_command(Args& a);
}  // namespace cmd

}  // namespace orvelo
