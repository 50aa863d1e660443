#pragma once
// RAW previews.
#include "framework/command.h"

namespace orvelo::cmd {

void decode_raw_preview(Args a, Reply reply);

}  // namespace orvelo::cmd
