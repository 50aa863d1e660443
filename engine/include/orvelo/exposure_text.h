#pragma once
// Display text of an exposure time, shared by the JPEG and RAW metadata readers.
#include <string>

namespace orvelo::engine {

// "1/N" with N the nearest whole number to 1 / seconds (halves round up); seconds > 0.
std::string reciprocal_exposure_text(double seconds);
// Seconds rounded to one digit after the point, a trailing ".0" dropped ("0.4", "1.3", "30").
std::string decimal_exposure_text(double seconds);
// Up to a quarter second the reciprocal form, above it the decimal one; times that are not above 0
// read as their decimal ("0").
std::string exposure_text(double seconds);

}  // namespace orvelo::engine
