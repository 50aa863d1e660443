#pragma once
// Whole-file and bounded reads of regular files (the open never blocks) with the system's error text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvelo {

bool read_whole_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string& err);
// Reads exactly min(size, limit) bytes, the size taken from the file's metadata first.
bool read_file_head(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& out, std::string& err);

}  // namespace orvelo
