#pragma once

// Markdown to HTML: CommonMark with the table, strikethrough and task-list extensions, in safe
// mode (raw HTML is left out and links or images with an unsafe address lose it).

#include <string>
#include <string_view>

namespace vorn::util {

std::string render_markdown(std::string_view markdown);

}  // namespace vorn::util
