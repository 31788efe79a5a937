/*
 * Checks hex encoding and parsing, with odd lengths and non-digits refused, and the percent
 * encoder that writes its escapes in upper-case hex.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

namespace vorn::util {
namespace {

TEST(Hex, EncodesAndParsesBothCases) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(bytes)), "000fa5ff");
  EXPECT_EQ(to_hex(std::string_view()), "");
  EXPECT_EQ(from_hex("000FA5ff"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"0", "abc", "0g", "  "}) EXPECT_FALSE(from_hex(bad)) << bad;
  std::string out;
  append_hex(out, 0xc3);
  append_hex(out, 0xc3, kHexDigitsUpper);
  EXPECT_EQ(out, "c3C3");
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('G'), -1);
}

TEST(Hex, PercentEncodingKeepsOnlyUnreservedCharacters) {
  // The ü is two bytes in UTF-8, C3 and BC, and each gets its own escape; the slash is escaped
  // too.
  EXPECT_EQ(percent_encode("a b/ü~.md"), "a%20b%2F%C3%BC~.md");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // The length is given so that the zero byte does not end the view early.
  EXPECT_EQ(percent_encode(std::string_view("%\0+", 3)), "%25%00%2B");
}

}  // namespace
}  // namespace vorn::util
