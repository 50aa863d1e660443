#pragma once
// The one logger: levels error..trace, a target per line (the module path of the code that
// logs), installed at Warn. Lines read "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message".
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace orvelo::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr size_t kMaxLogFileBytes = 40'000;

// Installs the sinks (`console` for the standard-output sink, the file capped at 40,000 bytes)
// and the level filter. Before this, nothing is written.
void install(const std::filesystem::path& file, Level filter, std::FILE* console = stdout);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// The line as written, without its line end (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace orvelo::log
