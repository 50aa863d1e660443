#pragma once
// EXIF reading of JPEG and RAW files.
#include "framework/command.h"

namespace orvelo::cmd {

void read_exif_command(Args a, Reply reply);
void read_raw_exif_command(Args a, Reply reply);

}  // namespace orvelo::cmd
