#pragma once

// The desktop program's logging: one JSON-lines file per UTC day in <roaming>/vorn/logs (at most
// 14 kept), written by one writer thread behind a bounded queue, and a readable copy of every
// record on standard output. One filter (VORN_LOG, else "info,vorn=debug") governs both.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/log.hpp"

namespace vorn::desktop {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogPrefix = "debug.log";
inline constexpr std::size_t kLogFilesKept = 14;
inline constexpr std::size_t kLogQueueLines = 128'000;
inline constexpr std::string_view kDefaultLogFilter = "info,vorn=debug";
inline constexpr const char* kLogFilterEnv = "VORN_LOG";

// <roaming application data>/vorn/logs, else <temporary folder>/vorn/logs.
fs::path log_folder();
// "debug.log.YYYY-MM-DD" for the UTC day of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);
// Removes the oldest files whose names begin with "debug.log" (by creation time, else
// modification time) until at most `keep` remain. Other names and folders are never touched.
void prune_log_files(const fs::path& folder, std::size_t keep);
// VORN_LOG when it is set and parses, else the default filter.
log::Filter filter_from_env();

// RFC 3339 UTC with six fractional digits and "Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);
// "ThreadId(<n>)": a small number per thread, counted from 1 in order of first use.
std::string current_thread_id();

// The file record: timestamp, level, fields (message first), target, filename, line_number,
// span, spans, threadId, in that order.
std::string json_record(const log::Record& record, std::string_view timestamp, std::string_view thread_id);
// The standard-output line (with colour sequences when `colour`), ending in a line feed.
std::string text_record(const log::Record& record, std::string_view timestamp, bool colour);

// Writes "<prefix>.YYYY-MM-DD" by UTC day; with a limit, prunes before each open.
class DailyFileWriter {
 public:
  static std::expected<std::unique_ptr<DailyFileWriter>, std::string> open(fs::path folder,
                                                                           std::optional<std::size_t> limit);
  ~DailyFileWriter();
  void write_line(std::string_view line, std::chrono::system_clock::time_point when);
  void flush();

 private:
  DailyFileWriter(fs::path folder, std::optional<std::size_t> limit) : folder_(std::move(folder)), limit_(limit) {}
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point when);

  fs::path folder_;
  std::optional<std::size_t> limit_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

// The writer thread and its bounded queue. A full queue drops the new line.
class LogWriterThread {
 public:
  static std::expected<std::unique_ptr<LogWriterThread>, std::string> start(std::unique_ptr<DailyFileWriter> writer,
                                                                            std::size_t capacity = kLogQueueLines);
  ~LogWriterThread();  // writes what is queued, then stops
  bool push(std::string line);
  // Waits until every line queued so far is written and flushed (tests).
  void drain();

 private:
  explicit LogWriterThread(std::unique_ptr<DailyFileWriter> writer, std::size_t capacity)
      : writer_(std::move(writer)), capacity_(capacity) {}
  void loop();

  std::unique_ptr<DailyFileWriter> writer_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<std::string, std::chrono::system_clock::time_point>> queue_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

struct DesktopLogOptions {
  std::optional<fs::path> folder;     // default: log_folder()
  std::optional<log::Filter> filter;  // default: filter_from_env()
  bool to_stdout = true;
  std::optional<bool> colour;  // default: unless NO_COLOR is set non-empty
  // Where the text lines go (default: standard output).
  std::function<void(std::string_view)> text_writer;
};

// Installs the pipeline as the process-wide record sink. On failure the text to print is
// "initializing rolling file appender failed: <error>".
class DesktopLog {
 public:
  static std::expected<std::unique_ptr<DesktopLog>, std::string> install(DesktopLogOptions options = {});
  ~DesktopLog();  // removes the sink and writes out the queue
  void drain() { writer_->drain(); }
  const fs::path& folder() const { return folder_; }

 private:
  DesktopLog() = default;
  fs::path folder_;
  std::unique_ptr<LogWriterThread> writer_;
};

}  // namespace vorn::desktop
