/*
 * Checks the lower-case, unpadded base32 encoder against known pairs, then the 32-byte key decoder
 * against the encoder's own output and against near misses that must be refused.
 */
#include "util/base32.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vorn::util {
namespace {

TEST(Base32, MatchesTheStandardVectorsInLowerCaseWithoutPadding) {
  // RFC 4648 section 10, lower-cased, padding removed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(to_base32(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())), encoded);
  }
}

TEST(Base32, KeysRoundTripAndOnlyCanonicalTextDecodes) {
  std::array<std::uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{200});
  const std::string text = to_base32(key);
  ASSERT_EQ(text.size(), 52u);
  EXPECT_EQ(key_from_base32(text), key);
  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xff);
  EXPECT_EQ(to_base32(ones), std::string(51, '7') + "q");  // the last character carries four pad bits
  EXPECT_EQ(key_from_base32(to_base32(ones)), ones);

  std::string upper = text;
  // The first key byte, 200, is 11001000 in binary; its top five bits are 25, so the text starts
  // with 'z' and this gives 'Z'. A leading digit would make the subtraction meaningless.
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  std::string pad_bits = std::string(51, '7') + "r";  // a pad bit set
  // In order: one character short, one too many, a capital, '1' from outside the alphabet,
  // padding, and nonzero pad bits.
  for (const std::string& bad :
       {text.substr(0, 51), text + "a", upper, text.substr(0, 51) + "1", text.substr(0, 51) + "=", pad_bits}) {
    EXPECT_FALSE(key_from_base32(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorn::util
