/*
 * Installs the process-wide spdlog default logger in one of two forms: an asynchronous one that
 * appends to a file from level info up, or a direct one that sends warnings to standard error.
 * Each setup call replaces the default, so the last successful one decides where later lines go.
 */
#include <unistd.h>

#include <chrono>
#include <memory>

#include <spdlog/async.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "console.hpp"
#include "util/log.hpp"

namespace vorn::cli {

bool log_to_console_file(const std::filesystem::path& log_path) {
  try {
    std::error_code ec;
    // A failure is kept in ec and not looked at, since opening the file below then throws and
    // gives false.
    if (log_path.has_parent_path()) std::filesystem::create_directories(log_path.parent_path(), ec);
    spdlog::init_thread_pool(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path.string(), false);
    auto logger = std::make_shared<spdlog::async_logger>("vorn", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("pid=" + std::to_string(::getpid()) + " %Y-%m-%dT%H:%M:%S.%fZ %l %v",
                        spdlog::pattern_time_type::utc);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    // Comes after set_level so that levels from the environment win over info.
    spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL; an unknown level name is ignored
    spdlog::flush_every(std::chrono::seconds(1));
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void log_warnings_to_stderr() {
  auto logger = std::make_shared<spdlog::logger>("vorn", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%l %v");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::warn);
}

void stop_logging() { log::shutdown(); }

}  // namespace vorn::cli
