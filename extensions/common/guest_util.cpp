/*
 * Builds the JSON answers of a back-end and parses its inputs: JSON text, command lines, lists,
 * numbers and lines. The JSON and number parsers report malformed text as nullopt. split_list
 * copies its items, whereas split_lines returns views into the caller's text, which must outlive
 * them.
 */
#include "guest.hpp"

#include <cmath>
#include <cstdlib>

namespace vorn::guest {

std::string ok(Json data) {
  Json j = Json::object();
  j["status"] = "ok";
  j["data"] = std::move(data);
  return j.dump();
}

std::string ok_text(std::string_view data) {
  std::string out;
  // The wrapper adds 23 bytes, so this one reservation covers the whole answer.
  out.reserve(data.size() + 26);
  out += R"({"status":"ok","data":)";
  out += data;
  out += '}';
  return out;
}

std::string error(std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["status"] = "error";
  j["message"] = std::string(message);
  j["code"] = std::string(code);
  return j.dump();
}

std::optional<Json> parse_json(std::string_view text) {
  // The final false turns exceptions off; a syntax error then yields a discarded value, which is
  // tested next.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const std::string* CommandLine::flag(std::string_view name) const {
  // The first match wins when a flag is repeated. The pointer refers into flags and is invalidated
  // when that vector reallocates.
  for (const auto& [k, v] : flags) {
    if (k == name) return &v;
  }
  return nullptr;
}

CommandLine parse_command_line(const std::vector<std::string>& args, std::size_t from) {
  CommandLine out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The length test leaves a lone "--" as a positional argument.
    if (a.size() > 2 && a.starts_with("--")) {
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        // Splits at the first '=', so "--a=b=c" gives the name "a" and the value "b=c", and "--a="
        // gives an empty value.
        out.flags.emplace_back(a.substr(2, eq - 2), a.substr(eq + 1));
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 2 && args[i + 1].starts_with("--"))) {
        // Only two dashes mark a flag, so "--limit -5" stores "-5". The increment below keeps the
        // value from being read again as a positional argument.
        out.flags.emplace_back(a.substr(2), args[i + 1]);
        ++i;
      } else {
        out.flags.emplace_back(a.substr(2), "true");
      }
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    // Without a comma, substr clamps npos to the rest of the text, so the last item takes the same
    // path: "a, ,b" gives "a" and "b".
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // The end check refuses trailing text such as "12px", and an embedded NUL, where strtod stops
  // early; isfinite refuses "1e999", which overflows to infinity.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
  // strtod also reads hexadecimal and "inf"; only plain decimals are numbers here.
  for (char c : copy) {
    // This also refuses the leading spaces that strtod skips.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // Sixteen digits keep v below 10^16, so the multiplication cannot overflow 64 bits. Leading
  // zeros count towards that limit.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > (std::int64_t{1} << 53)) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final newline leaves the text empty and ends the loop without an extra line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool blank = true;
    for (char c : line) blank &= (c == ' ' || c == '\t');
    // Indentation is kept; only a trailing carriage return has been removed.
    if (!blank) out.push_back(line);
  }
  return out;
}

}  // namespace vorn::guest
