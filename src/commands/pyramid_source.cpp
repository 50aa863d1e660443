/*
 * Forwards a full-resolution read to the pyramid store and moves the resulting pixel buffer into
 * the caller's image type.
 */
#include "core/pyramid_source.h"

#include "commands/pyramid.h"

namespace orvelo {

Expected<PyramidImage> read_pyramid_full_resolution(const std::string& image_id) {
  auto full = cmd::pyramid_store().read_full_resolution(image_id);
  if (!full) return fail(full.error());
  return PyramidImage{std::move(full->rgba), full->width, full->height};
}

}  // namespace orvelo
