#pragma once
// PSD documents: open, layer pixels, drop, save.
#include "shell/command.h"

namespace orvelo::cmd {

void psd_meta_command(Args a, Reply reply);
void psd_layer_pixels_command(Args a, Reply reply);
void psd_drop_command(Args a, Reply reply);
void psd_save_command(Args a, Reply reply);
Expected<std::shared_ptr<void>> read_psd_export_layers_record(std::string_view json_text);

}  // namespace orvelo::cmd
