/*
 * Answers the two steps of a folder grant by calling the path guard: the first returns a proposed
 * root, the second grants it. The page's file scope is opened only after grant_root has succeeded.
 */
#include "commands/path_grant.h"

#include <nlohmann/json.hpp>

#include "core/answer.h"
#include "framework/app.h"
#include "scope/path_guard.h"

namespace orvelo {

void register_granted_root(App& app, const std::filesystem::path& root) { app.allow_fs_scope(root); }

namespace cmd {

Answer prepare_path_grant_command(Args& a) {
  auto root = propose_grant_root(a.text("rejectedPath"));
  if (!root) return Answer::error(root.error());
  return json_answer(nlohmann::json::array({root->string(), root->string()}));
}

Answer grant_path_root_command(Args& a) {
  auto root = grant_root(a.text("root"));
  if (!root) return Answer::error(root.error());
  register_granted_root(a.app(), *root);
  return Answer::null();
}

}  // namespace cmd
}  // namespace orvelo
