#pragma once
// RAW previews.
#include "commands/framework/command.h"

namespace orvelo::cmd {

void decode_raw_preview(Args a, Reply reply);

}  // namespace orvelo::cmd
