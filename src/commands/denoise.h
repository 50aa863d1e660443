#pragma once
// Edge-preserving denoise command.
#include "framework/command.h"

namespace orvelo::cmd {

void magic_denoise_command(Args a, Reply reply);

}  // namespace orvelo::cmd
