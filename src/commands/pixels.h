#pragma once
// Small pixel commands: inversion and raw file bytes.
#include "framework/command.h"

namespace orvelo::cmd {

Answer invert_pixels(Args& a);
Answer read_image_bytes(Args& a);

}  // namespace orvelo::cmd
