#pragma once
// The program's one JPEG and PNG codec: libjpeg-turbo and libpng, used by the pyramid decode, the
// 16-bit JPEG encoder and the export.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvelo::codec {

// A JPEG starts with its start-of-image marker (FF D8).
bool is_jpeg(std::span<const uint8_t> head);
bool is_png(std::span<const uint8_t> head);

// The frame size of a JPEG from its header; false with `error` when it cannot be read. The header
// is read by the decoder itself, so a warning (junk before a marker) is not a failure.
bool jpeg_size(std::span<const uint8_t> jpeg, uint32_t& width, uint32_t& height, std::string& error);

// Decodes a JPEG into `out`, width x height x channels bytes (3: RGB, 4: RGBA with alpha 255).
// A damaged stream that still yields its rows counts as decoded, as it does for viewers.
bool decode_jpeg(std::span<const uint8_t> jpeg, uint32_t channels, uint8_t* out, std::string& error);

// Decodes a JPEG from an open file a few rows at a time, with the settings and pixels of
// decode_jpeg, so a caller can work on the first rows while later ones decode. The file is read in
// chunks as the decoder needs them, never whole.
class JpegRowReader {
 public:
  JpegRowReader();
  ~JpegRowReader();
  JpegRowReader(const JpegRowReader&) = delete;
  JpegRowReader& operator=(const JpegRowReader&) = delete;

  // Reads the header from the file's current position: false with `error` when the decoder
  // cannot read it (warnings do not count).
  bool open(std::FILE* file, uint32_t channels, std::string& error);
  // After open; both as jpeg_size gives them.
  uint32_t width() const;
  uint32_t height() const;
  // After open: about the most the decoder allocates itself while it decodes (the coefficients of
  // the whole image for a file of several scans).
  uint64_t working_bytes() const;
  // Decodes the next `count` rows (width x channels bytes each) into `rows`; false with `error`
  // on a fatal error. A damaged stream goes on as decode_jpeg does.
  bool read_rows(uint8_t* const* rows, uint32_t count, std::string& error);
  // Reads what follows the last row; false with `error` where decode_jpeg would fail there.
  bool finish(std::string& error);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;  // per sample, as stored: 1, 2, 4, 8 or 16
};

// The header of a PNG, read without decoding pixels.
bool png_header(std::span<const uint8_t> png, PngHeader& header, std::string& error);

// The size of a PNG from its header.
bool png_size(std::span<const uint8_t> png, uint32_t& width, uint32_t& height, std::string& error);

// How 16-bit samples become 8 bits: their high byte (v >> 8), or rounded ((v + 128) / 257).
enum class Png16 { HighByte, Rounded };

struct PngDecodeOptions {
  uint32_t channels = 4;             // 4: RGBA (alpha 255 where the file has none); 3: RGB, alpha dropped
  Png16 sixteen = Png16::HighByte;
  std::vector<uint8_t>* exif = nullptr;  // when set: the eXIf chunk's TIFF block, empty without one
};

// Decodes a PNG to 8 bits per sample into `out` (width x height x channels bytes): palettes and
// grey expanded, transparency to alpha.
bool decode_png(std::span<const uint8_t> png, uint8_t* out, const PngDecodeOptions& options, std::string& error);

// decode_png from an open file read as the decoder goes, never held whole: once the header is
// read, `room` answers where the width x height x channels bytes go (null stops the decode).
bool decode_png_file(std::FILE* file, const PngDecodeOptions& options, const std::function<uint8_t*(const PngHeader&)>& room,
                     std::string& error);

// decode_png to RGBA with 16-bit samples reduced to their high byte.
bool decode_png_rgba8(std::span<const uint8_t> png, uint8_t* out, std::string& error);

// Baseline JPEG of 8-bit RGB: chroma subsampled 2 x 2 at quality 90 and below, full above.
// `quality` is clamped to 1..100.
bool encode_jpeg_rgb8(const uint8_t* rgb, uint32_t width, uint32_t height, int quality, std::vector<uint8_t>& out,
                      std::string& error);

}  // namespace orvelo::codec
