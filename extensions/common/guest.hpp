#pragma once

// What every built-in back-end shares: the host imports as C++ calls, the request and the JSON
// answers. A back-end defines `handle_request` and links guest_abi.cpp, which provides the four
// exports the extension host calls; guest_util.cpp holds the parts that build natively too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::guest {

using Json = nlohmann::ordered_json;

// The request: the action, then the arguments.
std::string handle_request(const std::vector<std::string>& request);

// Host calls. A failure is the host's text.
struct FileRead {
  bool ok;
  std::string data;  // the bytes, or the error text
};
FileRead read_file(const std::string& path);
std::optional<std::string> write_file(const std::string& path, std::string_view data);  // the error
std::string random_bytes(std::size_t count);
std::int64_t now_millis();
void log(int level, std::string_view text);

// A random UUID version 4 (hyphenated lower case).
std::string new_id();

// {"status":"ok","data":data} and {"status":"error","message":m,"code":c}, compact.
std::string ok(Json data);
// The same answer around data already written as compact JSON text.
std::string ok_text(std::string_view data);
std::string error(std::string_view code, std::string_view message);

// Parses JSON without exceptions; nullopt for malformed text.
std::optional<Json> parse_json(std::string_view text);

// Positional arguments and "--name value" / "--name=value" flags of a command line. A flag
// followed by another flag or by nothing is a bare flag with the value "true".
struct CommandLine {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> flags;

  const std::string* flag(std::string_view name) const;
  bool has(std::string_view name) const { return flag(name) != nullptr; }
};
CommandLine parse_command_line(const std::vector<std::string>& args, std::size_t from);

// Comma-separated values, each trimmed, empty ones dropped.
std::vector<std::string> split_list(std::string_view text);
// A finite decimal number, or nullopt.
std::optional<double> parse_number(std::string_view text);
// A non-negative integer that fits in 53 bits, or nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text);

// The lines of a JSON-lines text that are not blank (CR LF tolerated).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn::guest
