#include "util/log.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

namespace vorn::log {

namespace {

std::mutex g_capture_mutex;
std::vector<Entry> g_captured;
int g_capture_depth = 0;
// Writers hold it shared; `shutdown` takes it alone, so no record is being written while the
// logging library tears its loggers down, and none is attempted afterwards.
std::shared_mutex g_shutdown_mutex;
bool g_shut_down = false;

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string format_line(std::string_view area, std::string_view code, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(area.size() + message.size() + code.size() + 16);
  if (!area.empty()) {
    line.push_back('[');
    line += area;
    line += "] ";
  }
  line += message;
  if (!code.empty()) {
    line += " op=";
    line += code;
  }
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.key;
    line.push_back('=');
    line += f.value;
  }
  return line;
}

void write(Level level, std::string_view area, std::string_view code, std::string_view message,
           std::initializer_list<Field> fields) {
  {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture_depth > 0) {
      Entry e{level, std::string(area), std::string(code), std::string(message), {}};
      for (const auto& f : fields) e.fields.emplace_back(std::string(f.key), f.value);
      g_captured.push_back(std::move(e));
    }
  }
  auto lvl = to_spd(level);
  std::shared_lock lock(g_shutdown_mutex);
  if (g_shut_down || !spdlog::should_log(lvl)) return;
  spdlog::log(lvl, "{}", format_line(area, code, message, fields));
}

void shutdown() {
  std::unique_lock lock(g_shutdown_mutex);
  if (g_shut_down) return;
  g_shut_down = true;
  spdlog::shutdown();
}

void set_level(Level level) { spdlog::set_level(to_spd(level)); }

bool log_to_file(const std::filesystem::path& path, bool daily, std::string_view filter) {
  try {
    std::shared_ptr<spdlog::logger> logger;
    if (daily) {
      logger = spdlog::daily_logger_mt("vorn", path.string(), 0, 0);
    } else {
      logger = spdlog::basic_logger_mt("vorn", path.string());
    }
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    if (!filter.empty()) spdlog::set_level(spdlog::level::from_str(std::string(filter)));
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  if (g_capture_depth++ == 0) g_captured.clear();
}
Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  if (--g_capture_depth == 0) g_captured.clear();
}
std::vector<Entry> Capture::entries() const {
  std::lock_guard lock(g_capture_mutex);
  return g_captured;
}
bool Capture::has_code(std::string_view code) const { return count_code(code) > 0; }
std::size_t Capture::count_code(std::string_view code) const {
  std::lock_guard lock(g_capture_mutex);
  return static_cast<std::size_t>(
      std::count_if(g_captured.begin(), g_captured.end(), [&](const Entry& e) { return e.code == code; }));
}

}  // namespace vorn::log
