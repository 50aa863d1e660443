#pragma once
// Which EXIF data an exported JPEG keeps, by the item's metadata policy.
#include <cstdint>
#include <span>
#include <vector>

#include "export/request.h"

namespace orvelo {

// The APP1 segment(s) (marker, length and payload) to insert into the output JPEG; empty for none.
// Output pixels are always upright, so an orientation that rotates or flips becomes 1.
std::vector<uint8_t> exif_segments_for_policy(std::span<const uint8_t> source, MetadataPolicy policy);

}  // namespace orvelo
