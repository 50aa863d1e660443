#include "commands/dam.h"

#include "core/strict_json.h"

namespace orvelo::cmd {

void list_folder_command(Args, Reply reply) { reply(not_implemented("list_folder_command")); }
void read_thumbnail_command(Args, Reply reply) { reply(not_implemented("read_thumbnail_command")); }
void update_sidecar_command(Args, Reply reply) { reply(not_implemented("update_sidecar_command")); }
void list_folder_tags_command(Args, Reply reply) { reply(not_implemented("list_folder_tags_command")); }
void list_subdirectories_command(Args, Reply reply) { reply(not_implemented("list_subdirectories_command")); }
void search_exif_command(Args, Reply reply) { reply(not_implemented("search_exif_command")); }
void batch_update_sidecar_command(Args, Reply reply) { reply(not_implemented("batch_update_sidecar_command")); }
void export_sidecar_csv_command(Args, Reply reply) { reply(not_implemented("export_sidecar_csv_command")); }
Expected<std::shared_ptr<void>> read_batch_sidecar_updates_record(std::string_view json_text) {
  auto j = parse_strict_json(json_text);
  if (!j) return fail(j.error());
  return std::shared_ptr<void>(std::make_shared<nlohmann::json>(std::move(*j)));
}

}  // namespace orvelo::cmd
