#pragma once

// Structured logging over spdlog. Every notable line starts with its bracketed area tag
// ("[SYNC]", "[CRDT]", ...) and carries a stable snake_case code as the field `op`:
//   [SYNC] delta broadcast failed op=delta_broadcast_failed space=...
// Secrets never go into a field.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string value;
};

// `area` is the tag without brackets ("SYNC"); `code` the stable code; `message` free text.
void write(Level level, std::string_view area, std::string_view code, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Trace, a, c, m, f);
}
inline void debug(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Debug, a, c, m, f);
}
inline void info(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Info, a, c, m, f);
}
inline void warn(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Warn, a, c, m, f);
}
inline void error(std::string_view a, std::string_view c, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Error, a, c, m, f);
}

// The text a line carries after the level: "[AREA] message op=code k=v ...".
std::string format_line(std::string_view area, std::string_view code, std::string_view message,
                        std::initializer_list<Field> fields);

// Sends the log to a file: daily rolling ("<stem>_YYYY-MM-DD<ext>") or one plain file. The
// level filter follows a RUST_LOG-like text ("info", "debug"); empty keeps the current one.
bool log_to_file(const std::filesystem::path& path, bool daily, std::string_view filter = {});
void set_level(Level level);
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
