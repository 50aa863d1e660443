#include "commands/project_io.h"

#include "core/strict_json.h"

namespace orvelo::cmd {

void save_project_file_command(Args, Reply reply) { reply(not_implemented("save_project_file_command")); }
void export_image_file_command(Args, Reply reply) { reply(not_implemented("export_image_file_command")); }

}  // namespace orvelo::cmd
