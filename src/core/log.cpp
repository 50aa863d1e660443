#include "core/log.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvelo::log {
namespace {

std::atomic<int> g_filter{0};  // 0: not installed, nothing passes
std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// Control characters written as escapes, so a logged name (a file named with a line break and a
// forged stamp) stays on its own line and cannot pass for a line of its own. C1 controls and the
// Unicode line and paragraph separators count too: some viewers break lines at them.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += char(c);
    }
  }
}

}  // namespace

void install(const std::filesystem::path& file, Level filter, std::FILE* console) {
  std::lock_guard lock(g_mu);
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(console == stderr ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>())
                                    : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
  try {
    std::filesystem::create_directories(file.parent_path());
    // One rotation: at the cap the file moves aside and a new one starts.
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kMaxLogFileBytes, 1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log file %s unavailable: %s\n", file.c_str(), e.what());
  }
  auto logger = std::make_shared<spdlog::logger>("orvelo", sinks.begin(), sinks.end());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  g_logger = std::move(logger);
  g_filter.store(int(filter));
}

bool enabled(Level level) { return int(level) <= g_filter.load(std::memory_order_relaxed); }

std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = stamp;
  line += '[';
  append_escaped(line, target);
  line += "][";
  line += level_name(level);
  line += "] ";
  append_escaped(line, message);
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mu);
    logger = g_logger;
  }
  if (!logger) return;
  logger->log(spdlog::level::info, "{}", format_line(level, target, message));
}

}  // namespace orvelo::log
