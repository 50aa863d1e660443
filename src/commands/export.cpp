/*
 * Takes export requests from the command layer, does the slow part inside run_blocking and turns
 * the outcome into an Answer. A queued job is canonicalised, handed to the App's queue and can
 * later be cancelled by its job id, while the pyramid export bypasses the queue and answers with
 * its own result. The record readers parse JSON arguments into type-erased pointers that the
 * commands cast back, so the reader and the command for one argument must agree on its type.
 */
#include "commands/export.h"

#include "core/answer.h"
#include "core/log.h"
#include "export/full_resolution.h"
#include "export/job_checks.h"
#include "export/queue.h"
#include "export/request.h"
#include "framework/app.h"
#include "framework/handlers.h"

namespace orvelo {

constexpr const char* kCommandsTarget = "app_lib::commands::export";

Expected<std::string> submit_export_job_blocking(App& app, ExportJob job) {
  ExportQueue* queue = app.export_queue();
  if (!queue) return fail("Export queue unavailable or full: sending on a closed channel");
  auto canonical = canonicalize_export_job(std::move(job));
  if (!canonical) return fail(canonical.error());
  // Id and count are copied before the job is moved into the queue, because the log line and the
  // answer still need them.
  const std::string id = canonical->job_id;
  const size_t count = canonical->items.size();
  auto flag = enqueue_export_job(*queue, std::move(*canonical));
  if (!flag) return fail(flag.error());
  log::info(kCommandsTarget, "[submit_export_job] queued job_id={} ({} items)", id, count);
  return id;
}

namespace cmd {

void submit_export_job(Args a, Reply reply) {
  App& app = a.app();
  auto job = std::static_pointer_cast<ExportJob>(a.record_ptr("job"));
  // The job is moved out of its record, so this closure can do its work once; app is held by
  // reference and has to outlive it.
  run_blocking(reply, "export submit task join error: ", [&app, job]() -> Answer {
    auto id = submit_export_job_blocking(app, std::move(*job));
    if (!id) return Answer::error(id.error());
    return Answer::json_text(json_quote(*id));
  });
}

Answer cancel_export_job(Args& a) {
  const std::string& id = a.text("jobId");
  // Without a queue nothing is flagged, yet the answer is still null.
  if (ExportQueue* q = a.queue()) set_export_cancel_flag(*q, id);
  log::info(kCommandsTarget, "[cancel_export_job] cancel requested for {}", id);
  return Answer::null();
}

void export_pyramid_full_resolution_with_id_command(Args a, Reply reply) {
  auto recipe = std::static_pointer_cast<RenderRecipe>(a.record_ptr("recipe"));
  auto options = std::static_pointer_cast<ExportOptions>(a.record_ptr("options"));
  run_blocking(reply, "Export task join error: ",
               [image_id = a.text("imageId"), output = a.text("outputPath"), recipe, options,
                source = a.opt_text("sourcePath")]() -> Answer {
                 auto r = export_pyramid_full_resolution(image_id, output, *recipe, *options, source);
                 if (!r) return Answer::error(r.error());
                 return Answer::json_text(r->to_json());
               });
}

namespace {
// make_shared<T> remembers how to destroy a T, so the void pointer still releases the record
// correctly.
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

}  // namespace cmd
}  // namespace orvelo
