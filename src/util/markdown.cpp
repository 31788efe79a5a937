/*
 * Runs a text through a cmark-gfm parser and copies the rendered HTML into a std::string,
 * releasing the library's objects before it returns.
 */
#include "util/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <mutex>

namespace vorn::util {

std::string render_markdown(std::string_view markdown) {
  static std::once_flag registered;
  // Lookup by name finds only registered extensions; call_once makes threads arriving together
  // wait for the registration.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });

  const int options = CMARK_OPT_SAFE;
  cmark_parser* parser = cmark_parser_new(options);
  cmark_llist* extensions = nullptr;
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, ext);
    }
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  // The renderer needs this list for the extension nodes. It belongs to the parser, so the parser
  // is freed last.
  extensions = cmark_parser_get_syntax_extensions(parser);
  char* html = cmark_render_html(doc, options, extensions);
  std::string out = html != nullptr ? std::string(html) : std::string();
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

}  // namespace vorn::util
