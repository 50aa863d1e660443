/*
 * Finds an embedded file through an index built on first use, whose keys view the table's own path
 * strings, and unpacks its brotli bytes in one call.
 */
#include "platform/assets.h"

#include <string>
#include <unordered_map>

#include <brotli/decode.h>

namespace orvelo::platform {

// Constant-time lookup by the exact path bytes (so "/Logo.png" is not "/logo.png").
const EmbeddedAsset* find_asset(std::string_view path) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const EmbeddedAsset*> m;
    for (const auto& a : embedded_assets()) m.emplace(a.path, &a);
    return m;
  }();
  if (path.empty() || path == "/") path = "/index.html";
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

std::string decompress_asset(const EmbeddedAsset& a) {
  std::string out(a.size, '\0');
  size_t n = out.size();
  // n goes in as the buffer's capacity and comes out as the bytes written; a stream needing more
  // than a.size fails.
  if (BrotliDecoderDecompress(a.brotli_size, a.brotli, &n, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return {};
  out.resize(n);
  return out;
}

}  // namespace orvelo::platform
