#include "crdt/content_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::crdt {
namespace {

// The hash of a text fed in two pieces, cut at every place, equals SHA-256 of the text with its
// CR LF pairs folded, however the cut falls between a CR and its LF.
TEST(ContentHasher, PiecesHashLikeTheFoldedWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"plain", "plain"},
                                                                  {"a\r\nb", "a\nb"},
                                                                  {"lone\rcr", "lone\rcr"},
                                                                  {"ends\r", "ends\r"},
                                                                  {"\r\n\r\n", "\n\n"},
                                                                  {"\r\r\n\r", "\r\n\r"},
                                                                  {"x\r\n\r\ny", "x\n\ny"}};
  for (const auto& [text, folded] : cases) {
    const util::Digest32 want = util::sha256(std::string_view(folded));
    EXPECT_EQ(compute_content_hash(text), want) << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ContentHasher hasher;
      hasher.update(util::as_bytes(std::string_view(text).substr(0, cut)));
      hasher.update(util::as_bytes(std::string_view(text).substr(cut)));
      EXPECT_EQ(hasher.finalize(), want) << text << " cut at " << cut;
    }
  }
}

TEST(ContentHasher, OneByteAtATime) {
  const std::string text = "one\r\ntwo\r\r\nthree\r";
  ContentHasher hasher;
  for (char c : text) hasher.update(util::as_bytes(std::string_view(&c, 1)));
  EXPECT_EQ(hasher.finalize(), util::sha256(std::string_view("one\ntwo\r\nthree\r")));
}

}  // namespace
}  // namespace vorn::crdt
