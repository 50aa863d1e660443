#pragma once
// The program's one JPEG and PNG codec: libjpeg-turbo and libpng, used by the pyramid decode, the
// 16-bit JPEG encoder and the export.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvelo::codec {

bool is_jpeg(std::span<const uint8_t> head);
bool is_png(std::span<const uint8_t> head);

// The frame size of a JPEG from its header; false with `error` when it cannot be read.
bool jpeg_size(std::span<const uint8_t> jpeg, uint32_t& width, uint32_t& height, std::string& error);

// Decodes a JPEG into `out`, width x height x channels bytes (3: RGB, 4: RGBA with alpha 255).
// A damaged stream that still yields its rows counts as decoded, as it does for viewers.
bool decode_jpeg(std::span<const uint8_t> jpeg, uint32_t channels, uint8_t* out, std::string& error);

// The size of a PNG from its header.
bool png_size(std::span<const uint8_t> png, uint32_t& width, uint32_t& height, std::string& error);

// Decodes a PNG to 8-bit RGBA into `out` (width x height x 4 bytes): palettes and grey expanded,
// transparency to alpha, 16-bit samples reduced to their high byte.
bool decode_png_rgba8(std::span<const uint8_t> png, uint8_t* out, std::string& error);

// Baseline JPEG of 8-bit RGB: chroma subsampled 2 x 2 at quality 90 and below, full above.
// `quality` is clamped to 1..100.
bool encode_jpeg_rgb8(const uint8_t* rgb, uint32_t width, uint32_t height, int quality, std::vector<uint8_t>& out,
                      std::string& error);

}  // namespace orvelo::codec
