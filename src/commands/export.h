#pragma once
// Export jobs: submission, cancelling and the full-resolution export of a pyramid.
#include "export/request.h"
#include "framework/command.h"

namespace orvelo {

// Checks the job, rewrites its paths to their resolved forms and queues it; answers the job id.
Expected<std::string> submit_export_job_blocking(App& app, ExportJob job);

namespace cmd {

void submit_export_job(Args a, Reply reply);
Answer cancel_export_job(Args& a);
void export_pyramid_full_resolution_with_id_command(Args a, Reply reply);
Expected<std::shared_ptr<void>> read_export_job_record(std::string_view json_text);
Expected<std::shared_ptr<void>> read_render_recipe_record(std::string_view json_text);
Expected<std::shared_ptr<void>> read_export_options_record(std::string_view json_text);

}  // namespace cmd
}  // namespace orvelo
