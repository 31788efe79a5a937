/*
 * Log records are rendered twice, as a JSON line for a daily file and as a text line for a console
 * or a supplied writer. The installed sink renders both and queues the JSON line; a single
 * background thread takes queued lines in batches and appends them to the file of the day they
 * were queued on. A mutex guards the queue and its flags, while the file itself is touched outside
 * that lock by the background thread alone once it runs. The file must open before the thread
 * starts, and the thread must exist before the sink is installed; teardown goes the other way.
 */
#include "desktop_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/known_folders.hpp"
#include "util/json.hpp"

namespace vorn::desktop {

namespace {

// Creation time (statx birth time) when the file system keeps it, else modification time, in ns.
std::int64_t created_ns(const fs::path& file) {
  struct statx sx {};
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME) {
      return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
    }
    return static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  }
  // A file that cannot be examined gets time 0, so pruning ranks it among the oldest.
  return 0;
}

// gmtime_r fills the caller's own buffer, so threads that format times at once share no static
// result.
std::tm utc_tm(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

std::string_view colour_of(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

// The record's message with its area tag, as the file's "message" field and the text line.
std::string tagged_message(const log::Record& r) {
  std::string m;
  if (!r.area.empty()) {
    m += '[';
    m += r.area;
    m += "] ";
  }
  m += r.message;
  return m;
}

util::Json span_json(const log::SpanData& span) {
  util::Json j = util::Json::object();
  j["name"] = span.name;
  for (const auto& [k, v] : span.fields) j[k] = v;
  return j;
}

// Invalid UTF-8 in a record is replaced during serialisation; the default handler would throw out
// of the logging call.
constexpr auto kReplace = util::Json::error_handler_t::replace;

}  // namespace

fs::path log_folder() {
  auto roaming = platform::roaming_app_data_dir();
  fs::path base = roaming ? *roaming : platform::temp_dir();
  return base / "vorn" / "logs";
}

std::string log_file_name(std::chrono::system_clock::time_point when) {
  std::tm tm = utc_tm(when);
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(kLogPrefix) + buf;
}

void prune_log_files(const fs::path& folder, std::size_t keep) {
  std::error_code ec;
  std::vector<std::pair<std::int64_t, fs::path>> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (!it->path().filename().string().starts_with(kLogPrefix)) continue;
    files.emplace_back(created_ns(it->path()), it->path());
  }
  if (files.size() <= keep) return;
  // Pairs sort by time and then by path, so files with equal times go in name order, which for
  // dated names is day order.
  std::sort(files.begin(), files.end());
  // With 16 files and keep 13, i runs over 0, 1 and 2, leaving 13. A file that cannot be removed
  // is passed over.
  for (std::size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i].second, ec);
}

log::Filter filter_from_env() {
  if (const char* value = std::getenv(kLogFilterEnv)) {
    if (auto parsed = log::Filter::parse(value)) return *parsed;
  }
  // Dereferenced unchecked, so kDefaultLogFilter must stay a string that the filter parser
  // accepts.
  return *log::Filter::parse(kDefaultLogFilter);
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. For -1
  // microsecond, secs 0 and frac -1 become secs -1 and frac 999999, printed as 23:59:59.999999 of
  // the day before.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm = utc_tm(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

std::string current_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  // Initialised once per thread on its first call here, so a thread keeps its number and numbers
  // are not reused after it ends.
  thread_local std::uint64_t id = next.fetch_add(1);
  return "ThreadId(" + std::to_string(id) + ")";
}

std::string json_record(const log::Record& r, std::string_view timestamp, std::string_view thread_id) {
  util::Json j = util::Json::object();
  j["timestamp"] = timestamp;
  j["level"] = log::level_name(r.level);
  util::Json fields = util::Json::object();
  fields["message"] = tagged_message(r);
  if (!r.code.empty()) fields["op"] = r.code;
  // These share one object with "message" and "op", so a field with either key replaces the value
  // set above.
  for (const auto& f : r.fields) fields[std::string(f.key)] = f.value;
  j["fields"] = std::move(fields);
  j["target"] = r.target;
  if (r.file) j["filename"] = *r.file;
  if (r.line) j["line_number"] = *r.line;
  if (!r.spans.empty()) {
    j["span"] = span_json(r.spans.back());
    util::Json all = util::Json::array();
    for (const auto& s : r.spans) all.push_back(span_json(s));
    j["spans"] = std::move(all);
  }
  j["threadId"] = thread_id;
  // Indent -1 keeps the record on one line, and line feeds inside strings are escaped, so one
  // record stays one line of the file.
  return j.dump(-1, ' ', false, kReplace);
}

std::string text_record(const log::Record& r, std::string_view timestamp, bool colour) {
  std::string line;
  if (colour) line += "\x1b[2m";
  line += timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  std::string_view level = log::level_name(r.level);
  if (colour) line += colour_of(r.level);
  // Right-aligns the level in five columns: a four-letter name gets one space. The min keeps the
  // unsigned subtraction from wrapping for a longer name.
  line.append(5 - std::min<std::size_t>(5, level.size()), ' ');
  line += level;
  if (colour) line += "\x1b[0m";
  line += ' ';
  for (const auto& s : r.spans) {
    line += colour ? "\x1b[1m" + s.name + "\x1b[0m" : s.name;
    if (!s.fields.empty()) {
      line += '{';
      bool first = true;
      for (const auto& [k, v] : s.fields) {
        if (!first) line += ' ';
        first = false;
        line += k + "=" + v;
      }
      line += '}';
    }
    line += ": ";
  }
  if (colour) line += "\x1b[2m";
  line += r.target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += tagged_message(r);
  if (!r.code.empty()) {
    line += " op=";
    line += r.code;
  }
  for (const auto& f : r.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(fs::path folder,
                                                                                   std::optional<std::size_t> limit) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(std::move(folder), limit));
  // Opening today's file at once reports an unusable folder to the caller instead of at the first
  // line.
  if (auto opened = w->open_for(std::chrono::system_clock::now()); !opened) return std::unexpected(opened.error());
  return w;
}

DailyFileWriter::~DailyFileWriter() {
  if (file_) std::fclose(file_);
}

std::expected<void, std::string> DailyFileWriter::open_for(std::chrono::system_clock::time_point when) {
  std::string name = log_file_name(when);
  // The limit counts the file about to be opened.
  if (limit_ && *limit_ > 0) prune_log_files(folder_, *limit_ - 1);
  std::FILE* f = std::fopen((folder_ / name).c_str(), "ae");
  if (!f) return std::unexpected(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  // The old file is closed only after the new one has opened. If the open fails, the old file and
  // its name stay, so lines keep going there and the next write tries again.
  if (file_) std::fclose(file_);
  file_ = f;
  current_name_ = std::move(name);
  return {};
}

void DailyFileWriter::write_line(std::string_view line, std::chrono::system_clock::time_point when) {
  if (log_file_name(when) != current_name_) (void)open_for(when);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
}

void DailyFileWriter::flush() {
  if (file_) std::fflush(file_);
}

std::expected<std::unique_ptr<LogWriterThread>, std::string> LogWriterThread::start(
    std::unique_ptr<DailyFileWriter> writer, std::size_t capacity) {
  std::unique_ptr<LogWriterThread> t(new LogWriterThread(std::move(writer), capacity));
  try {
    // The thread holds a raw pointer, which stays valid when the unique_ptr is moved because the
    // object itself does not move. The destructor joins before any member goes away.
    t->thread_ = std::thread([raw = t.get()] { raw->loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to spawn the log writer thread: ") + e.what());
  }
  return t;
}

LogWriterThread::~LogWriterThread() {
  {
    // Setting the flag under the mutex keeps the loop from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LogWriterThread::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Never waits for room. The capacity counts only lines still in the queue, not the batch being
    // written.
    if (stop_ || queue_.size() >= capacity_) return false;
    queue_.emplace_back(std::move(line), std::chrono::system_clock::now());
  }
  wake_.notify_one();
  return true;
}

void LogWriterThread::drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the loop empties it before writing, and writing_ covers that
  // gap.
  idle_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void LogWriterThread::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Stopping alone does not end the loop; lines still queued are written in one more round
    // first.
    if (queue_.empty() && stop_) break;
    std::deque<std::pair<std::string, std::chrono::system_clock::time_point>> batch;
    // Taking the whole queue lets the lock go during disk writes, so push is not held up by them,
    // and one flush serves the batch.
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const auto& [line, when] : batch) writer_->write_line(line, when);
    writer_->flush();
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<DesktopLog>, std::string> DesktopLog::install(DesktopLogOptions options) {
  std::unique_ptr<DesktopLog> dl(new DesktopLog());
  dl->folder_ = options.folder ? *options.folder : log_folder();
  std::error_code ec;
  fs::create_directories(dl->folder_, ec);  // a failure shows when the file cannot be opened
  auto writer = DailyFileWriter::open(dl->folder_, kLogFilesKept);
  // The second attempt has no limit, so it skips pruning, and a writer opened this way does not
  // prune on later days either.
  if (!writer) writer = DailyFileWriter::open(dl->folder_, std::nullopt);
  if (!writer) return std::unexpected("initializing rolling file appender failed: " + writer.error());
  auto thread = LogWriterThread::start(std::move(*writer));
  if (!thread) return std::unexpected(thread.error());
  dl->writer_ = std::move(*thread);

  log::Filter filter = options.filter ? *options.filter : filter_from_env();
  bool colour = true;
  // An explicit option wins over the environment; an empty NO_COLOR counts as unset.
  if (options.colour) {
    colour = *options.colour;
  } else if (const char* nc = std::getenv("NO_COLOR"); nc && nc[0] != '\0') {
    colour = false;
  }
  LogWriterThread* queue = dl->writer_.get();
  bool to_stdout = options.to_stdout;
  auto text_writer = options.text_writer;
  if (!text_writer) {
    text_writer = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }
  log::set_record_sink(
      [queue, colour, to_stdout, text_writer](const log::Record& r) {
        const std::string ts = utc_timestamp(std::chrono::system_clock::now());
        // Rendered before queueing, since the writer thread would otherwise record its own id. A
        // line refused by a full queue is dropped from the file without notice but still reaches
        // the text output.
        queue->push(json_record(r, ts, current_thread_id()));
        if (to_stdout) text_writer(text_record(r, ts, colour));
      },
      [filter](log::Level level, std::string_view target) { return filter.enabled(level, target); });
  return dl;
}

// The body runs before the members are destroyed, so the sink, which holds a raw pointer to the
// writer, is taken out before the writer drains its queue and joins.
DesktopLog::~DesktopLog() { log::set_record_sink(nullptr, nullptr); }

}  // namespace vorn::desktop
