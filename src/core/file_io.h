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

// The same on a descriptor already open (for example by the scope check): only a regular file is
// read (a folder gives EISDIR's text, anything else "not a regular file"), and a file above `cap`
// bytes, at the start or while it is read, is refused with file_cap_text(cap) before any buffer
// of its size is made.
bool read_whole_file(int fd, uint64_t cap, std::vector<uint8_t>& out, std::string& err);
bool read_file_head(int fd, uint64_t limit, std::vector<uint8_t>& out, std::string& err);
// The size of the regular file open on `fd` (with the descriptor made blocking again); a folder
// gives EISDIR's text, anything else "not a regular file".
bool regular_file_size(int fd, uint64_t& size, std::string& err);
// "file exceeds the <n> MiB limit (<bytes> bytes)".
std::string file_cap_text(uint64_t cap);

}  // namespace orvelo
