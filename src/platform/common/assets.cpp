#include "platform/assets.h"

#include <string>

#include <brotli/decode.h>

namespace orvelo::platform {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : embedded_assets())
    if (path == a.path) return &a;
  return nullptr;
}

std::string decompress_asset(const EmbeddedAsset& a) {
  std::string out(a.size, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(a.brotli_size, a.brotli, &n, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return {};
  out.resize(n);
  return out;
}

}  // namespace orvelo::platform
