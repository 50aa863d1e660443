#pragma once
// The web UI's files, brotli-compressed and embedded at build time.
#include <cstddef>
#include <span>
#include <string_view>

namespace orvelo::platform {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-abc.js"
  const char* mime;
  const unsigned char* brotli;
  size_t brotli_size;
  size_t size;  // decompressed
};

std::span<const EmbeddedAsset> embedded_assets();
const EmbeddedAsset* find_asset(std::string_view path);
// Decompresses an asset; empty on failure.
std::string decompress_asset(const EmbeddedAsset& a);

}  // namespace orvelo::platform
