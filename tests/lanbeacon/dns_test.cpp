/*
 * Checks name parsing and the message codec from both ends: names at and just past their length
 * limits, a query compared byte for byte, a compressed announcement read and written again, and
 * datagrams that must be refused. Names are limited to 63 bytes a label and 255 bytes in wire
 * form, where each label costs one length byte and the root one more. The compressed sample serves
 * twice, whole as good input and shortened as bad input.
 */
#include "lanbeacon/dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::lanbeacon::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT because ASSERT cannot return a value. If encoding fails, the test goes on with
// whatever bytes were written.
Bytes encoded(const Message& m) {
  Bytes out;
  EXPECT_TRUE(encode(m, out));
  return out;
}

TEST(DnsName, ParsesWithTheUsualLimits) {
  EXPECT_EQ(Name::parse("_x._udp.local.")->labels(), (std::vector<std::string>{"_x", "_udp", "local"}));
  EXPECT_TRUE(Name::parse("_x._udp.local.")->is_fqdn());
  EXPECT_FALSE(Name::parse("p")->is_fqdn());
  // A lone dot is the root, a valid name with no labels, whereas the empty string is refused
  // below.
  EXPECT_TRUE(Name::parse(".")->labels().empty());
  EXPECT_TRUE(Name::parse(std::string(63, 'a') + ".local."));
  // 4 labels of 62 bytes: 4 × 63 + 1 = 253 bytes; one byte more per label passes 255.
  const std::string l62(62, 'b'), l63(63, 'b');
  EXPECT_TRUE(Name::parse(l62 + "." + l62 + "." + l62 + "." + l62 + "."));
  std::string why;
  // The last name has four valid labels and fails on its total alone: 4 × 64 + 1 = 257 bytes.
  for (const std::string& bad : {std::string(""), std::string(64, 'a'), std::string("a..b"), std::string(".a"),
                                 l63 + "." + l63 + "." + l63 + "." + l63 + "."}) {
    EXPECT_FALSE(Name::parse(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

TEST(DnsName, ComparesAsciiCaseInsensitivelyAndDropsTheFirstLabel) {
  EXPECT_EQ(*Name::parse("P._X._UDP.Local."), *Name::parse("p._x._udp.local."));
  EXPECT_NE(*Name::parse("p._x._udp.local."), *Name::parse("p._x._udp.local"));  // qualification matters
  // The second bytes, 0xa9 and 0x89, differ by 0x20 just as ASCII letters of either case do, so
  // folding by that bit alone would wrongly make the names equal.
  EXPECT_NE(*Name::parse("\xc3\xa9.local."), *Name::parse("\xc3\x89.local."));   // only ASCII folds
  EXPECT_EQ(Name::parse("p._x._udp.local.")->without_first(), *Name::parse("_x._udp.local."));
  EXPECT_EQ(Name::parse("p")->append(*Name::parse("_x._udp.local."))->to_string(), "p._x._udp.local.");
  // Both parts are valid alone; joined they take 4 × 64 + 1 = 257 bytes, so append has to check
  // the total again.
  EXPECT_FALSE(
      Name::parse(std::string(63, 'a'))
          ->append(*Name::parse(std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + ".")));
}

// Compares exact bytes, since a round trip would not notice a mistake shared by encode and decode.
// The length is 12 for the header, 3 + 5 + 6 + 1 = 15 for the name and 4 for type and class, 31 in
// all.
TEST(DnsCodec, WritesTheQuestionOfTheService) {
  Message m;
  m.questions.push_back(Question{*Name::parse("_x._udp.local."), kTypePtr, kClassIn});
  const Bytes expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x02, 0x5f, 0x78, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x05, 0x6c,
                          0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c, 0x00, 0x01};
  EXPECT_EQ(encoded(m), expected);
}

// An announcement written with compression pointers: SRV p._x._udp.local. -> p-7777.local.:7777
// (the target's "local" points into the owner), then A p-7777.local. 10.0.0.1 whose owner
// points at the SRV target.
const Bytes kCompressed = {
    0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,                            // header
    0x01, 'p',  0x02, '_',  'x',  0x04, '_',  'u',  'd',  'p',  0x05, 'l',  'o', 'c', 'a', 'l', 0x00,  // @12
    0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0f,  // SRV, class 0x8001, TTL 120
    0x00, 0x00, 0x00, 0x00, 0x1e, 0x61,                          // prio, weight, 7777
    0x06, 'p',  '-',  '7',  '7',  '7',  '7',  0xc0, 0x16,        // @45, "local" @22
    0xc0, 0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 10,  0,   0,   1,
};

TEST(DnsCodec, ReadsCompressedNamesAndKeepsTheRawClass) {
  std::string why;
  auto m = decode(kCompressed, &why);
  ASSERT_TRUE(m) << why;
  EXPECT_EQ(m->flags, 0x8400);
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 1u);
  EXPECT_EQ(m->answers[0].name.to_string(), "p._x._udp.local.");
  // The top bit, which mDNS uses as the cache-flush flag, stays in the class, so a comparison with
  // plain class 1 would fail here.
  EXPECT_EQ(m->answers[0].rclass, 0x8001);
  EXPECT_EQ(m->answers[0].ttl, 120u);
  const auto& srv = std::get<Srv>(m->answers[0].data);
  EXPECT_EQ(srv.port, 7777);
  EXPECT_EQ(srv.target.to_string(), "p-7777.local.");
  EXPECT_EQ(m->additionals[0].name.to_string(), "p-7777.local.");
  EXPECT_EQ(to_string(m->additionals[0].data), "A 10.0.0.1");

  // Written again without compression, it reads back to the same records.
  auto again = decode(encoded(*m));
  // The bytes may differ, because the pointers are gone, so records are compared rather than
  // datagrams.
  ASSERT_TRUE(again);
  EXPECT_EQ(to_string(again->answers[0].data), to_string(m->answers[0].data));
  EXPECT_EQ(again->additionals[0].name, m->additionals[0].name);
}

TEST(DnsCodec, RefusesMalformedDatagrams) {
  // Announces one question and nothing else, so decode reads a tail, which begins at offset 12
  // (0x0c), as that question.
  Bytes header = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The announced length and the real number of data bytes are set separately. 200 with 4 runs
  // past the end, while 5 with 5 is consistent but wrong for an IPv4 address of 4 bytes.
  auto a_record = [&](std::uint16_t rdlength, std::size_t data) {
    Bytes b = {0,
               0,
               0,
               0,
               0,
               0,
               0,
               1,
               0,
               0,
               0,
               0,
               0x01,
               'a',
               0x00,
               0x00,
               0x01,
               0x00,
               0x01,
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(rdlength >> 8),
               static_cast<std::uint8_t>(rdlength)};
    b.insert(b.end(), data, 1);
    return b;
  };
  Bytes long_name;
  // Each label is valid by itself; only the sum, 4 × 64 + 1 = 257 bytes, passes the limit.
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'n');
  }
  long_name.push_back(0);
  // A complete type and class follow, so the datagram is not refused merely for ending early.
  long_name.insert(long_name.end(), {0, 12, 0, 1});
  Bytes truncated = kCompressed;
  // Leaves three of the four address bytes that the last record announces.
  truncated.pop_back();
  // Pointers are tried in three ways: offset 12 naming itself, 12 and 14 naming each other, and
  // 0x20 = 32 lying beyond the 18-byte datagram. A decoder that followed the first two without a
  // limit would never return.
  const std::pair<const char*, Bytes> cases[] = {
      {"garbage", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated", truncated},
      {"pointer to itself", with({0xc0, 0x0c, 0, 12, 0, 1})},
      {"pointer loop", with({0xc0, 0x0e, 0xc0, 0x0c, 0, 12, 0, 1})},
      {"forward pointer", with({0xc0, 0x20, 0, 12, 0, 1})},
      {"64-byte label", with({0x40, 'a', 0, 0, 12, 0, 1})},
      {"label type 10", with({0x80, 'a', 0, 0, 12, 0, 1})},
      {"256-byte name", with(long_name)},
      {"rdlength past the end", a_record(200, 4)},
      {"5-byte A", a_record(5, 5)},
      {"counts 65535 in 12 bytes", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& [what, bytes] : cases) {
    // A new string for each case, so a reason left by an earlier one cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(decode(bytes, &why)) << what;
    EXPECT_FALSE(why.empty()) << what;
  }
}

}  // namespace
}  // namespace vorn::lanbeacon::dns
