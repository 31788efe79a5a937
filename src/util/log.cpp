/*
 * Takes a log call to at most one destination: the installed record sink or, without one, spdlog's
 * default logger. `write` derives the target from the area and passes on to `write_to`, which
 * first copies the record into the capture buffer while a Capture is alive, then offers it to the
 * sink, and only without a sink builds a text line for spdlog. Captures, the sink slot and the
 * shutdown flag are process-wide, each behind its own mutex; open spans are per thread and reach
 * only the sink. `shutdown` closes the spdlog path alone, so captures and a sink still receive
 * records after it.
 */
#include "util/log.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/details/registry.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

namespace vorn::log {

namespace {

std::mutex g_capture_mutex;
std::vector<Entry> g_captured;
// Number of live Capture objects; records are buffered only while it is above zero. Guarded by
// g_capture_mutex, as g_captured is.
int g_capture_depth = 0;
// Writers hold it shared; `shutdown` takes it alone, so no record is being written while the
// logging library tears its loggers down, and none is attempted afterwards.
std::shared_mutex g_shutdown_mutex;
// Set once under the exclusive lock and not reset, so the spdlog path stays closed for the rest of
// the process.
bool g_shut_down = false;

struct SinkSlot {
  RecordSink sink;
  // May be empty; the sink then gets every record.
  std::function<bool(Level, std::string_view)> enabled;
};
// Replaced whole under the mutex; writers take a copy of the pointer.
std::mutex g_sink_mutex;
std::shared_ptr<const SinkSlot> g_sink;

// A record sees only the spans of the thread that writes it, and no lock is needed.
thread_local std::vector<SpanData> t_spans;

// spdlog's registry, and the default logger inside it, is a function-local static of
// libspdlog.so, whose guard ThreadSanitizer cannot see there: a thread logging just after another
// built it looked unordered with that construction. Every use goes through this guard of ours
// first, so the construction is visibly ordered before each later use.
void spdlog_ready() {
  static const bool built = (spdlog::details::registry::instance(), true);
  (void)built;
}

// The lock covers only the pointer copy. The sink is called outside it, and a slot replaced
// meanwhile lives on until its last user lets go.
std::shared_ptr<const SinkSlot> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

// A level name, or "off" (`out` empty); false for anything else.
bool parse_level(std::string_view text, std::optional<Level>& out) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Cleared first, so "off" returns true with an empty level, while an unknown name returns false.
  out.reset();
  if (lower == "trace") out = Level::Trace;
  else if (lower == "debug") out = Level::Debug;
  else if (lower == "info") out = Level::Info;
  else if (lower == "warn" || lower == "warning") out = Level::Warn;
  else if (lower == "error") out = Level::Error;
  else if (lower != "off") return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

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

// For example, area "SYNC", code "x", message "sent" and a field n=2 give "[SYNC] sent op=x n=2";
// an empty area or code drops its part along with the space.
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

std::string default_target(std::string_view area) {
  std::string target = "vorn_lib";
  if (area.empty()) return target;
  target += "::";
  for (char c : area) target.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return target;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void write(Level level, std::string_view area, std::string_view code, std::string_view message,
           std::initializer_list<Field> fields, SourceLocation where) {
  write_to(default_target(area), level, area, code, message, fields, where);
}

void write_to(std::string_view target, Level level, std::string_view area, std::string_view code,
              std::string_view message, std::initializer_list<Field> fields, SourceLocation where) {
  {
    // This scope ends before the sink or spdlog runs, so a sink that reads a Capture does not
    // block on this lock. No level check comes first: captures see records that the filters below
    // refuse.
    std::lock_guard lock(g_capture_mutex);
    if (g_capture_depth > 0) {
      Entry e{level, std::string(area), std::string(code), std::string(message), {}, std::string(target)};
      for (const auto& f : fields) e.fields.emplace_back(std::string(f.key), f.value);
      g_captured.push_back(std::move(e));
    }
  }
  if (auto slot = current_sink()) {
    // A record the sink refuses ends here and does not fall back to spdlog.
    if (slot->enabled && !slot->enabled(level, target)) return;
    std::optional<std::string_view> file;
    std::optional<unsigned> line;
    if (where.file_name() != nullptr && where.file_name()[0] != '\0') {
      file = where.file_name();
      if (where.line() != 0) line = where.line();
    }
    // The record only borrows its text, fields and span stack. They hold for the duration of the
    // call, so a sink that keeps a record must copy them.
    Record record{level, target, area, code, message, fields, file, line, t_spans};
    slot->sink(record);
    return;
  }
  auto lvl = to_spd(level);
  spdlog_ready();
  // Held across both the check and the write, so `shutdown` cannot come between them.
  std::shared_lock lock(g_shutdown_mutex);
  if (g_shut_down || !spdlog::should_log(lvl)) return;
  // The line is an argument and not the format string, so braces in a message are not taken for
  // placeholders.
  spdlog::log(lvl, "{}", format_line(area, code, message, fields));
}

// An empty `sink` leaves the slot null, which sends records to spdlog again. A thread that took
// the old slot just before may still call the old sink after this returns.
void set_record_sink(RecordSink sink, std::function<bool(Level, std::string_view)> enabled) {
  std::shared_ptr<const SinkSlot> next;
  if (sink) next = std::make_shared<const SinkSlot>(SinkSlot{std::move(sink), std::move(enabled)});
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(next);
}

Span::Span(std::string name, std::initializer_list<Field> fields) {
  SpanData data{std::move(name), {}};
  for (const auto& f : fields) data.fields.emplace_back(std::string(f.key), f.value);
  t_spans.push_back(std::move(data));
}
Span::~Span() {
  // Removes the innermost entry without checking whose it is, so a span must also end on the
  // thread that opened it.
  if (!t_spans.empty()) t_spans.pop_back();
}
const std::vector<SpanData>& open_spans() { return t_spans; }

// One bad part fails the whole text, blank parts are skipped, and a text of nothing but commas
// gives nullopt. "info, vorn_lib::sync=debug" sets the default to Info and adds one directive; of
// several bare levels the last one counts.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      std::optional<Level> level;
      if (eq == std::string_view::npos) {
        if (parse_level(part, level)) {
          filter.default_ = level;
          filter.default_set_ = true;
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        if (!parse_level(trim(part.substr(eq + 1)), level) || !valid_target(target)) return std::nullopt;
        filter.directives_.emplace_back(std::string(target), level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // With directives only, other targets get Error. The flag is needed because an explicit "off"
  // also leaves default_ empty and must stay off.
  if (!filter.default_set_) filter.default_ = Level::Error;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const std::pair<std::string, std::optional<Level>>* best = nullptr;
  for (const auto& d : directives_) {
    // A plain text prefix: "vorn_lib::s" matches "vorn_lib::sync" too. With >= the later of two
    // equal prefixes wins.
    if (target.starts_with(d.first) && (!best || d.first.size() >= best->first.size())) best = &d;
  }
  std::optional<Level> limit = best ? best->second : default_;
  return limit && static_cast<int>(level) >= static_cast<int>(*limit);
}

std::optional<Level> Filter::most_detailed() const {
  std::optional<Level> most = default_;
  for (const auto& d : directives_) {
    // A smaller value is more detailed: "off,a=warn,b=debug" goes from empty to Warn to Debug.
    if (d.second && (!most || static_cast<int>(*d.second) < static_cast<int>(*most))) most = d.second;
  }
  return most;
}

void shutdown() {
  std::unique_lock lock(g_shutdown_mutex);
  if (g_shut_down) return;
  g_shut_down = true;
  spdlog_ready();
  spdlog::shutdown();
}

void set_level(Level level) {
  spdlog_ready();
  spdlog::set_level(to_spd(level));
}

bool backend_enabled(Level level) {
  spdlog_ready();
  return spdlog::should_log(to_spd(level));
}

// Returns false when spdlog throws, as it does when the file cannot be opened or a logger named
// "vorn" is already registered; the default logger is then unchanged.
bool log_to_file(const std::filesystem::path& path, bool daily, std::string_view filter) {
  spdlog_ready();
  try {
    std::shared_ptr<spdlog::logger> logger;
    if (daily) {
      logger = spdlog::daily_logger_mt("vorn", path.string(), 0, 0);
    } else {
      logger = spdlog::basic_logger_mt("vorn", path.string());
    }
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    // One level name, read by spdlog and not by Filter::parse; a name spdlog does not know means
    // off.
    if (!filter.empty()) spdlog::set_level(spdlog::level::from_str(std::string(filter)));
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

Capture::Capture() {
  std::lock_guard lock(g_capture_mutex);
  // Only the outermost capture starts from an empty buffer; a nested one shares it and also sees
  // the entries made before it.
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
