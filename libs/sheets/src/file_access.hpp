#pragma once

// How the verbs reach files and print replies.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vorn::sheets::detail {

bool valid_utf8(std::string_view s);
// The file through the host read, refused when it is not UTF-8.
std::expected<std::string, std::string> read_text(const std::string& path);
// The compact reply and a line feed on standard output.
void print_reply(const util::Json& reply);
util::Json status_ok();
// The strings of text holding a JSON array of strings; nullopt for anything else.
std::optional<std::vector<std::string>> parse_string_array(std::string_view text);

}  // namespace vorn::sheets::detail
