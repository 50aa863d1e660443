#include "export/pyramid_source.h"

namespace orvelo {

// The store of image ids is not part of the command side yet.
Expected<PyramidImage> read_pyramid_full_resolution(const std::string& image_id) {
  return fail("No pyramid loaded for image_id '" + image_id + "'");
}

}  // namespace orvelo
