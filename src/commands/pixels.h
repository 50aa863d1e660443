#pragma once
// Small pixel commands: inversion and raw file bytes.
#include <cstdint>

#include "framework/command.h"

namespace orvelo::cmd {

// read_image_bytes answers the whole file on the event loop: files above 1 GiB are refused.
inline constexpr uint64_t kImageFileMaxBytes = 1'073'741'824;

Answer invert_pixels(Args& a);
Answer read_image_bytes(Args& a);

}  // namespace orvelo::cmd
