/*
 * Turns JSON-lines text into a list of Line items and back, and reads single members out of the
 * parsed values with a fallback. load_lines reads a file and hands its text to parse_lines;
 * callers then mark items dirty or removed, and write_lines builds the new text from those marks.
 * An unmarked item goes out as the text it came in with.
 */
#include "lines.hpp"

#include <cmath>

namespace vorn::guest {

std::optional<std::string> parse_lines(std::string_view text, std::vector<Line>& out) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto value = parse_json(line);
    if (!value || !value->is_object()) return "line " + std::to_string(number) + " is not a JSON object";
    // `line` is a view into the caller's text, so the item takes its own copy.
    out.push_back(Line{std::move(*value), std::string(line)});
  }
  return std::nullopt;
}

std::string write_lines(const std::vector<Line*>& order) {
  std::string out;
  for (const Line* l : order) {
    if (l->removed) continue;
    out += l->dirty ? l->value.dump() : l->text;
    out.push_back('\n');
  }
  return out;
}

Loaded load_lines(const std::string& path) {
  Loaded out;
  auto read = read_file(path);
  if (!read.ok) {
    out.error = error("file_unreadable", "could not read " + path + ": " + read.data);
    return out;
  }
  // On failure the items before the bad line stay in `lines`, so test `error` first.
  if (auto bad = parse_lines(read.data, out.lines)) out.error = error("malformed_file", path + ": " + *bad);
  return out;
}

std::string text_of(const Json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

double number_of(const Json& j, const char* key, double fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  double v = it->get<double>();
  return std::isfinite(v) ? v : fallback;
}

bool bool_of(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::optional<std::string> id_of(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

}  // namespace vorn::guest
