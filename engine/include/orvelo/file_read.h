#pragma once
// Opening files for reading: the open never blocks, and only regular files are read.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvelo {

// "<text> (os error N)" for an errno value.
std::string os_error_text(int err);

// Opens `path` read-only without blocking (a FIFO, device or socket cannot stall the open), then
// refuses anything that is not a regular file. Answers the descriptor, or -1 with `err` holding
// the system's error text ("... (os error N)"; a folder gives EISDIR's) or "not a regular file";
// `not_regular`, when given, tells the second kind of failure from the first; `size`, when given,
// gets the file's size as the open found it.
int open_regular_file(const char* path, std::string& err, bool* not_regular = nullptr, uint64_t* size = nullptr);
// The same, as a buffered stdio stream opened "rb"; nullptr with `err` set on failure.
std::FILE* open_regular_stream(const char* path, std::string& err);
// The name a message shows for a path: a descriptor's name ("/proc/self/fd/N", how callers hand
// over a file they opened and checked) is shown as the file it names.
std::string shown_path(const std::string& path);
// Reads `fd` to its end into `out`, sized first for `expected` bytes; past `cap` bytes it stops
// with `out` empty and `over_cap` set (`err` is left alone then).
bool read_to_end(int fd, uint64_t expected, uint64_t cap, std::vector<uint8_t>& out, std::string& err,
                 bool* over_cap = nullptr);
// Reads the whole of a regular file; a file that grew or shrank meanwhile is read as it is now.
bool read_regular_file(const char* path, std::vector<uint8_t>& out, std::string& err);

}  // namespace orvelo
