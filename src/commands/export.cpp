#include "commands/export.h"

#include "export/request.h"

namespace orvelo::cmd {

void submit_export_job(Args, Reply reply) { reply(not_implemented("submit_export_job")); }
Answer cancel_export_job(Args&) { return not_implemented("cancel_export_job"); }
void export_pyramid_full_resolution_with_id_command(Args, Reply reply) { reply(not_implemented("export_pyramid_full_resolution_with_id_command")); }

namespace {
template <class T>
Expected<std::shared_ptr<void>> shared_record(Expected<T> r) {
  if (!r) return fail(r.error());
  return std::shared_ptr<void>(std::make_shared<T>(std::move(*r)));
}
}  // namespace

Expected<std::shared_ptr<void>> read_export_job_record(std::string_view json_text) {
  return shared_record(read_export_job(json_text));
}
Expected<std::shared_ptr<void>> read_render_recipe_record(std::string_view json_text) {
  return shared_record(read_render_recipe(json_text));
}
Expected<std::shared_ptr<void>> read_export_options_record(std::string_view json_text) {
  return shared_record(read_export_options(json_text));
}

}  // namespace orvelo::cmd
