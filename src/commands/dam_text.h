#pragma once
// Text helpers of the photo library: UTF-8 forms of paths, Unicode trimming and lower-casing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvelo::dam {

bool is_valid_utf8(std::string_view s);
// The path's bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Full Unicode lower-casing (language-independent rules).
std::string lower_unicode(std::string_view s);

// The extension of a file name as the last dot splits it ("a.JPG" -> "JPG"); none for names
// without a dot, dot files such as ".jpg", and "..".
std::optional<std::string_view> file_extension(std::string_view file_name);

}  // namespace orvelo::dam
