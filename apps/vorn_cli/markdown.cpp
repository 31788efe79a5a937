/*
 * Turns Markdown into HTML with md4c, whose output arrives in pieces that are joined in one
 * string.
 */
#include <md4c-html.h>

#include "console.hpp"

namespace vorn::cli {

std::expected<std::string, std::string> render_markdown(const std::string& markdown) {
  std::string html;
  // Captures nothing, because md_html takes a plain function pointer; the string travels as its
  // user data.
  auto append = [](const MD_CHAR* text, MD_SIZE size, void* out) {
    static_cast<std::string*>(out)->append(text, size);
  };
  const unsigned flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  if (md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), append, &html, flags, 0) != 0) {
    return std::unexpected(std::string("the Markdown renderer failed"));
  }
  return html;
}

}  // namespace vorn::cli
