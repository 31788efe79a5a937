#pragma once

// JSON-lines files of the board kind: one item a line. Lines that a verb does not change keep
// their exact text, so that two devices' edits of different items merge item by item.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest.hpp"

namespace vorn::guest {

struct Line {
  Json value;
  std::string text;  // as read; replaced by the compact form of `value` when dirty
  bool dirty = false;
  bool removed = false;
};

// The lines of a file (blank lines skipped, CR LF read as LF); the error names the first line
// that is not a JSON object.
std::optional<std::string> parse_lines(std::string_view text, std::vector<Line>& out);
// The file text: each kept line, LF-joined, with a final LF.
std::string write_lines(const std::vector<Line*>& order);

// Reads `path` through the host; a missing or malformed file is an error answer text.
struct Loaded {
  std::vector<Line> lines;
  std::string error;  // empty on success
};
Loaded load_lines(const std::string& path);

// Member access that never throws.
std::string text_of(const Json& j, const char* key, std::string fallback = {});
double number_of(const Json& j, const char* key, double fallback);
bool bool_of(const Json& j, const char* key, bool fallback);
// An id text: a non-empty string, or a number written in decimal.
std::optional<std::string> id_of(const Json& j, const char* key);

}  // namespace vorn::guest
