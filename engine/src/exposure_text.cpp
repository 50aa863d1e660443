/*
 * Formats an exposure time in seconds: above zero and up to 0.25 as a rounded reciprocal such as
 * 1/125, anything else as a decimal with at most one fraction digit.
 */
#include "orvelo/exposure_text.h"

#include <cmath>
#include <cstdio>

namespace orvelo::engine {

std::string reciprocal_exposure_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "1/%.0f", std::floor(1.0 / seconds + 0.5));
  return buf;
}

std::string decimal_exposure_text(double seconds) {
  char buf[64];
  // Rounding happens in whole tenths, so 0.96 becomes 10 and prints "1", while -0.04 becomes 0 and
  // loses its sign.
  const double tenths = std::floor(std::fabs(seconds) * 10.0 + 0.5);
  std::snprintf(buf, sizeof buf, "%s%.0f", seconds < 0 && tenths > 0 ? "-" : "", std::floor(tenths / 10));
  std::string text = buf;
  if (const double digit = std::fmod(tenths, 10.0); digit != 0) text += "." + std::to_string(int(digit));
  return text;
}

std::string exposure_text(double seconds) {
  // A quarter second itself is the 1/4 stop, not "0.3".
  if (seconds > 0 && seconds <= 0.25) return reciprocal_exposure_text(seconds);
  return decimal_exposure_text(seconds);
}

}  // namespace orvelo::engine
