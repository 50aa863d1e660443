#pragma once
// The photo library: folder listings, thumbnails, sidecars, EXIF search, CSV reports.
#include <optional>
#include <string>
#include <vector>

#include "framework/command.h"

namespace orvelo::cmd {

void list_folder_command(Args a, Reply reply);
void read_thumbnail_command(Args a, Reply reply);
void update_sidecar_command(Args a, Reply reply);
void list_folder_tags_command(Args a, Reply reply);
void list_subdirectories_command(Args a, Reply reply);
void search_exif_command(Args a, Reply reply);
void batch_update_sidecar_command(Args a, Reply reply);
void export_sidecar_csv_command(Args a, Reply reply);
// The `updates` argument: a list of BatchSidecarUpdate records, read strictly.
Expected<std::shared_ptr<void>> read_batch_sidecar_updates_record(std::string_view json_text);

// The bodies the handlers run on the blocking pool.
Answer list_folder_blocking(const std::string& folder, bool recursive);
Answer read_thumbnail_blocking(const std::string& path);
Answer list_folder_tags_blocking(const std::string& folder, bool recursive);
Answer list_subdirectories_blocking(const std::string& folder);

}  // namespace orvelo::cmd
