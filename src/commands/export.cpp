#include "commands/export.h"

#include "core/strict_json.h"

namespace orvelo::cmd {

void submit_export_job(Args, Reply reply) { reply(not_implemented("submit_export_job")); }
Answer cancel_export_job(Args&) { return not_implemented("cancel_export_job"); }
void export_pyramid_full_resolution_with_id_command(Args, Reply reply) { reply(not_implemented("export_pyramid_full_resolution_with_id_command")); }
Expected<std::shared_ptr<void>> read_export_job_record(std::string_view json_text) {
  auto j = parse_strict_json(json_text);
  if (!j) return fail(j.error());
  return std::shared_ptr<void>(std::make_shared<nlohmann::json>(std::move(*j)));
}
Expected<std::shared_ptr<void>> read_render_recipe_record(std::string_view json_text) {
  auto j = parse_strict_json(json_text);
  if (!j) return fail(j.error());
  return std::shared_ptr<void>(std::make_shared<nlohmann::json>(std::move(*j)));
}
Expected<std::shared_ptr<void>> read_export_options_record(std::string_view json_text) {
  auto j = parse_strict_json(json_text);
  if (!j) return fail(j.error());
  return std::shared_ptr<void>(std::make_shared<nlohmann::json>(std::move(*j)));
}

}  // namespace orvelo::cmd
