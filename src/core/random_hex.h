#pragma once
// Random bytes from the kernel, as lower-case hex: tokens and nonces.
#include <cstddef>
#include <string>

namespace orvelo {

// `bytes` random bytes as 2 * `bytes` hex digits.
std::string random_hex(size_t bytes);

}  // namespace orvelo
