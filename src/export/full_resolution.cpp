/*
 * Exports one image at full resolution in a single blocking call. The recipe, options and paths
 * are checked first, then 16-bit RGB samples come either from a RAW decode or from the pyramid's
 * 8-bit pixels. From there both paths share the same steps: recipe, resize and watermark, encode,
 * publish. The source file's bytes are kept alongside the pixels because the encoder takes EXIF
 * data from them. Publishing is the last step that can return a failure, and running out of memory
 * is turned into an ordinary error by the public function.
 */
#include "export/full_resolution.h"

#include <chrono>
#include <new>

#include <nlohmann/json.hpp>

#include "scope/path_guard.h"
#include "core/answer.h"
#include "core/file_io.h"
#include "core/log.h"
#include "export/decode.h"
#include "export/encode.h"
#include "export/engine_entries.h"
#include "export/job_checks.h"
#include "core/pyramid_source.h"
#include "export/recipe.h"
#include "export/resize.h"
#include "export/safe_output.h"
#include "export/worker.h"
#include "orvelo/pixels.h"

namespace fs = std::filesystem;

namespace orvelo {

std::string ExportPyramidResult::to_json() const {
  nlohmann::ordered_json j = {{"output_path", output_path},
                              {"width", width},
                              {"height", height},
                              {"encoded_bytes", encoded_bytes},
                              {"elapsed_ms", elapsed_ms}};
  // Compact output with the keys in the order above. A path need not be valid UTF-8, and the
  // default error handler would throw on it; `replace` puts U+FFFD in place of the bad bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

Expected<ExportPyramidResult> export_full_resolution(const std::string& image_id, const std::string& output_path,
                                                     const RenderRecipe& recipe, const ExportOptions& options,
                                                     const std::optional<std::string>& source_path) {
  const auto started = std::chrono::steady_clock::now();
  if (auto r = validate_render_recipe(recipe); !r) return fail(r.error());
  if (auto r = validate_export_options(options); !r) return fail(r.error());
  // Holds the path returned by the scope check, and the reads below go through it rather than
  // through the string received.
  std::optional<fs::path> source;
  if (source_path) {
    auto s = check_read_scope(*source_path);
    if (!s) return fail(s.error());
    source = std::move(*s);
  }
  // The source is the only input an export could overwrite here; without one the list is empty.
  std::vector<fs::path> inputs;
  if (source) inputs.push_back(*source);
  auto destination = check_output_not_input(output_path, inputs);
  if (!destination) return fail(destination.error());
  // Only the verdict matters here: an unusable logo ends the export before the costly decode.
  if (auto logo = check_watermark_logo(options); !logo) return fail(logo.error());

  std::vector<uint16_t> samples;
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> metadata_source;
  bool have_metadata = false;
  if (source_path && is_raw_path(*source_path)) {
    if (!source) return fail("missing validated RAW source");
    std::string err;
    if (!read_file_in_read_scope(source->native(), engine::kRawFileMaxBytes, metadata_source, err))
      return fail("read RAW source " + source->string() + ": " + err);
    // The RAW bytes just read serve twice, for the decode and later as the EXIF source.
    have_metadata = true;
    samples = engine::decode_raw_to_rgb16(metadata_source, w, h);
    // The decoder returns no error value; a zero dimension or an empty buffer is how its failure
    // shows.
    if (w == 0 || h == 0 || samples.empty()) return fail("LibRaw RGB16 decode failed for " + source->string());
    auto expected = checked_pixel_buffer_len(w, h, 3);
    if (!expected) return fail(expected.error());
    if (samples.size() != *expected)
      return fail("LibRaw RGB16 size mismatch for " + source->string() + ": expected " + std::to_string(*expected) +
                  " samples, got " + std::to_string(samples.size()));
  } else {
    auto full = read_pyramid_full_resolution(image_id);
    if (!full) return fail(full.error());
    // The loop below reads four bytes for each pixel, so the size must match exactly: 200x100
    // needs 80000 bytes.
    if (full->width == 0 || full->height == 0 || full->rgba.empty() ||
        full->rgba.size() != size_t(full->width) * full->height * 4)
      return fail("reassemble pyramid failed for image_id=" + image_id);
    if (source) {
      std::string err;
      // Read whole for its EXIF, so capped as an export input of its kind is.
      if (!read_file_in_read_scope(source->native(), kStandardImageFileMaxBytes, metadata_source, err))
        return fail("read metadata source: " + err);
      have_metadata = true;
    }
    Image8 img{full->width, full->height, 4, std::move(full->rgba)};
    // Exports are upright (their EXIF says Orientation 1): a pyramid that holds a JPEG source as
    // stored is turned here; one already turned (sides swapped against the stored frame) is not.
    if (have_metadata) {
      const uint16_t o = jpeg_orientation(metadata_source);
      auto stored = probe_jpeg_frame(metadata_source);
      // Orientations 5 to 8 swap the sides, so the dimensions tell whether it was done. With a
      // stored frame of 6000x4000 and orientation 6, a pyramid of 4000x6000 is already turned and
      // stays as it is, while one of 6000x4000 gets turned. Square frames and orientations 2 to 4
      // give no such sign and are taken to be as stored.
      const bool turned = o >= 5 && stored && stored->width == img.height && stored->height == img.width &&
                          stored->width != stored->height;
      if (!turned) apply_orientation(img, o);
    }
    // Read only now, because turning the image can swap its sides.
    w = img.width;
    h = img.height;
    samples.resize(size_t(w) * h * 3);
    const uint8_t* p = img.pixels.data();
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i, p += 4) {
      // Multiplying by 257 spreads 0..255 over the full 16-bit range: 128 becomes 32896 and 255
      // becomes 65535. The fourth byte, alpha, is skipped.
      samples[i * 3] = uint16_t(p[0] * 257u);
      samples[i * 3 + 1] = uint16_t(p[1] * 257u);
      samples[i * 3 + 2] = uint16_t(p[2] * 257u);
    }
  }

  if (auto r = apply_render_recipe(samples, w, h, recipe); !r) return fail(r.error());
  if (auto r = check_output_extension(output_path, options.format); !r) return fail(r.error());
  // The samples are moved away here. From now on the size to use is the one in `sized`, as `w` and
  // `h` describe the image before resizing.
  auto sized = resize_and_watermark(std::move(samples), w, h, options);
  if (!sized) return fail(sized.error());
  std::optional<std::span<const uint8_t>> meta;
  // A view, not a copy: `metadata_source` must stay alive and unchanged until the encoder returns.
  // Without a source `meta` stays absent and no EXIF is written.
  if (have_metadata) meta = std::span<const uint8_t>(metadata_source);
  auto bytes = encode_output_image(sized->samples, sized->width, sized->height, options.format,
                                   std::clamp<int32_t>(recipe.jpeg_quality, 1, 100), meta, options.metadata);
  if (!bytes) return fail(bytes.error());
  if (bytes->empty() || sized->width == 0 || sized->height == 0)
    return fail("export_pyramid_full_resolution failed for image_id=" + image_id);
  // Writes to the checked destination, while the result below reports the path as the caller gave
  // it.
  if (auto r = publish_export_output(*destination, *bytes); !r) return fail(r.error());

  // The time covers everything from validation to publishing, on a clock that does not jump when
  // the system time is changed.
  ExportPyramidResult result{output_path, sized->width, sized->height, bytes->size(),
                             uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count())};
  log::info("app_lib::commands::export", "[export_pyramid_full_resolution_with_id] {}x{} -> {} ({} bytes, {}ms, {})",
            result.width, result.height, output_path, result.encoded_bytes, result.elapsed_ms,
            format_display_name(options.format));
  return result;
}

}  // namespace

Expected<ExportPyramidResult> export_pyramid_full_resolution(const std::string& image_id, const std::string& output_path,
                                                             const RenderRecipe& recipe, const ExportOptions& options,
                                                             const std::optional<std::string>& source_path) {
  try {
    return export_full_resolution(image_id, output_path, recipe, options, source_path);
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to export image_id=" + image_id + " at full resolution");
  }
}

}  // namespace orvelo
