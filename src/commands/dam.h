#pragma once
// The photo library: folder listings, thumbnails, sidecars, EXIF search, CSV reports.
#include "shell/command.h"

namespace orvelo::cmd {

void list_folder_command(Args a, Reply reply);
void read_thumbnail_command(Args a, Reply reply);
void update_sidecar_command(Args a, Reply reply);
void list_folder_tags_command(Args a, Reply reply);
void list_subdirectories_command(Args a, Reply reply);
void search_exif_command(Args a, Reply reply);
void batch_update_sidecar_command(Args a, Reply reply);
void export_sidecar_csv_command(Args a, Reply reply);
Expected<std::shared_ptr<void>> read_batch_sidecar_updates_record(std::string_view json_text);

}  // namespace orvelo::cmd
