#pragma once

// Structured logging over spdlog. Every notable line starts with its bracketed area tag
// ("[SYNC]", "[CRDT]", ...) and carries a stable snake_case code as the field `op`:
//   [SYNC] delta broadcast failed op=delta_broadcast_failed space=...
// Secrets never go into a field.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Where a record was written, filled in at the call site. (SourceLocation needs compiler
// support that clang 14 lacks with this standard library; both compilers have the builtins.)
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

struct Field {
  std::string_view key;
  std::string value;
};

// `area` is the tag without brackets ("SYNC"); `code` the stable code; `message` free text.
// The record's target is "vorn_lib::" followed by the area in lower case.
void write(Level level, std::string_view area, std::string_view code, std::string_view message,
           std::initializer_list<Field> fields = {}, SourceLocation where = SourceLocation::current());
// The same under a named target ("vorn_lib::core::events", "gtk").
void write_to(std::string_view target, Level level, std::string_view area, std::string_view code,
              std::string_view message, std::initializer_list<Field> fields = {},
              SourceLocation where = SourceLocation::current());

inline void trace(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {},
                  SourceLocation w = SourceLocation::current()) {
  write(Level::Trace, a, c, m, f, w);
}
inline void debug(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {},
                  SourceLocation w = SourceLocation::current()) {
  write(Level::Debug, a, c, m, f, w);
}
inline void info(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {},
                 SourceLocation w = SourceLocation::current()) {
  write(Level::Info, a, c, m, f, w);
}
inline void warn(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {},
                 SourceLocation w = SourceLocation::current()) {
  write(Level::Warn, a, c, m, f, w);
}
inline void error(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {},
                  SourceLocation w = SourceLocation::current()) {
  write(Level::Error, a, c, m, f, w);
}

// "vorn_lib::" + the area in lower case ("SYNC" -> "vorn_lib::sync").
std::string default_target(std::string_view area);
std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// An open span of the calling thread: records written while it lives carry its name and fields.
// Spans nest (a thread-local stack); destroy them in reverse order of creation.
struct SpanData {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};
class Span {
 public:
  Span(std::string name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};
// The calling thread's open spans, outermost first.
const std::vector<SpanData>& open_spans();

// One record as a record sink receives it.
struct Record {
  Level level;
  std::string_view target;
  std::string_view area;
  std::string_view code;
  std::string_view message;
  std::initializer_list<Field> fields;
  std::optional<std::string_view> file;  // the emitting source file and line, when known
  std::optional<unsigned> line;
  const std::vector<SpanData>& spans;
};

// Filter of the form "LEVEL" or "prefix=LEVEL", comma-separated; for a target the longest
// matching prefix wins, a bare level sets the default. Levels: trace, debug, info, warn, error,
// off (any case).
class Filter {
 public:
  // nullopt when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  // The most detailed level any target may reach (nullopt: everything off).
  std::optional<Level> most_detailed() const;

 private:
  std::optional<Level> default_;  // nullopt: off
  bool default_set_ = false;
  std::vector<std::pair<std::string, std::optional<Level>>> directives_;
};

// While a record sink is installed, every record that `enabled` admits goes to it (and not to
// the spdlog logger). Both may be called from any thread. Passing an empty sink removes it.
using RecordSink = std::function<void(const Record&)>;
void set_record_sink(RecordSink sink, std::function<bool(Level, std::string_view)> enabled);

// The text a line carries after the level: "[AREA] message op=code k=v ...".
std::string format_line(std::string_view area, std::string_view code, std::string_view message,
                        std::initializer_list<Field> fields);

// Sends the log to a file: daily rolling ("<stem>_YYYY-MM-DD<ext>") or one plain file. The
// level filter follows a RUST_LOG-like text ("info", "debug"); empty keeps the current one.
bool log_to_file(const std::filesystem::path& path, bool daily, std::string_view filter = {});
void set_level(Level level);
// Whether the logging library (not an installed record sink) writes records of `level`.
bool backend_enabled(Level level);
// Flushes and closes the log; later records from any thread are dropped. For the end of a
// program whose worker threads may still be logging.
void shutdown();

// One captured line, for tests.
struct Entry {
  Level level;
  std::string area;
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string target;
};

// While alive, every written line is also recorded here (all levels). Captures nest.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> entries() const;
  bool has_code(std::string_view code) const;
  std::size_t count_code(std::string_view code) const;
};

}  // namespace vorn::log
