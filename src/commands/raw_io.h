#pragma once
// RAW previews.
#include "shell/command.h"

namespace orvelo::cmd {

void decode_raw_preview(Args a, Reply reply);

}  // namespace orvelo::cmd
