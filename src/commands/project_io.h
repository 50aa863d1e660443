#pragma once
// Project file saving and canvas image export.
#include "shell/command.h"

namespace orvelo::cmd {

void save_project_file_command(Args a, Reply reply);
void export_image_file_command(Args a, Reply reply);

}  // namespace orvelo::cmd
