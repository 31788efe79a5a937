// util::parse_json for the guest build, which has no exceptions: nlohmann's non-throwing parse.
// The native build's text of a parse error is the parser's sentence; here it is a fixed one (the
// engine only tests whether a text parses).
#include "util/json.hpp"

namespace vorn::util {

std::expected<Json, std::string> parse_json(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("the text is not JSON"));
  return j;
}

}  // namespace vorn::util
