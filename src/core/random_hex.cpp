/*
 * Collects bytes from getrandom, which may deliver fewer than asked, then writes each as two
 * digits, high half first.
 */
#include "core/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace orvelo {

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes, 0);
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    // Interrupted by a signal before any byte arrived: ask again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(bytes * 2);
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace orvelo
