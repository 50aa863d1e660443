#pragma once
// Texts of the RAW metadata record, apart from LibRaw so their rules can be checked directly.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvelo::engine {

// Model alone when it starts with the make (ASCII case ignored), else "make model"; either alone
// when the other is empty.
std::string raw_camera_name(std::string_view make, std::string_view model);
// "%.1fs" from 1 second up; below, "1/N" when 1 / seconds is a whole N, else the JPEG reader's
// exposure text ("1/219", "0.8"); empty unless seconds > 0.
std::string raw_shutter_text(float seconds);
// "%Y-%m-%d %H:%M:%S" in local time; empty for timestamps below 1.
std::string raw_capture_time_text(int64_t timestamp);

}  // namespace orvelo::engine
