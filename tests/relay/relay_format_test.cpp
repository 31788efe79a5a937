// The relay formats, sealing and signing, checked against an independent implementation on
// @noble for the payload key and the blob.

#include <gtest/gtest.h>

#include <sodium.h>

#include "relay_fixture.hpp"
#include "sync/service/relay/relay_crypto.hpp"
#include "sync/wire/relay_format.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vorn::relay_test {
namespace {

using namespace vorn::sync::relay;
using namespace vorn::sync::relay_crypto;

// Repeats one byte over the whole seed, so each test gets the same key pairs on every run and
// different bytes give different devices.
util::Ed25519KeyPair key_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return util::ed25519_from_seed(seed);
}

// A literal converts only up to its first NUL, so inputs with zero bytes are spelled out as
// Bytes{...} instead.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string hex(ByteView b) { return util::to_hex(b); }

TEST(RelayFormat, PlaintextAndBlobSizes) {
  const Bytes plaintext = build_relay_plaintext("notes/a.md", bytes("0123456789"));
  // 4 bytes of path length, 10 of path and 10 of state.
  ASSERT_EQ(plaintext.size(), 24u);
  // The path length comes first, big-endian: 0x0a is the 10 bytes of "notes/a.md".
  EXPECT_EQ(hex(ByteView(plaintext).first(4)), "0000000a");
  RelayKey key{};
  key.fill(7);
  auto blob = encrypt_relay_payload(key, plaintext);
  ASSERT_TRUE(blob);
  // A 24-byte nonce, the 24 bytes of ciphertext and a 16-byte tag.
  EXPECT_EQ(blob->size(), 64u);
  auto again = encrypt_relay_payload(key, plaintext);
  ASSERT_TRUE(again);
  EXPECT_FALSE(std::equal(blob->begin(), blob->begin() + 24, again->begin())) << "every blob draws a new nonce";
  auto opened = decrypt_relay_payload(key, *blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
  auto split = split_relay_plaintext(*opened);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->relative_path, "notes/a.md");
  EXPECT_EQ(split->state, bytes("0123456789"));
}

TEST(RelayFormat, PlaintextsTooShortForTheirPath) {
  EXPECT_FALSE(split_relay_plaintext(bytes("")));
  EXPECT_FALSE(split_relay_plaintext(Bytes{0, 0, 0}));
  // The prefix announces 5 path bytes and only 2 follow.
  EXPECT_FALSE(split_relay_plaintext(Bytes{0, 0, 0, 5, 'a', 'b'}));
  // A path that ends exactly at the end of the input is valid and leaves an empty state.
  auto empty = split_relay_plaintext(Bytes{0, 0, 0, 2, 'a', 'b'});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->relative_path, "ab");
  EXPECT_TRUE(empty->state.empty());
  // 0xFF never occurs in UTF-8, so it becomes U+FFFD, three bytes long. The split still goes by
  // the 2 raw bytes announced, which is why the state starts at the 9 although the decoded path
  // has grown to 4 bytes.
  auto lossy = split_relay_plaintext(Bytes{0, 0, 0, 2, 'a', 0xFF, 9});
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->relative_path, "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy->state, Bytes{9});
}

TEST(RelayFormat, ReadingAnswerBodies) {
  // `sizes` lists the records expected in order; `malformed` is expected only when an announced
  // length runs past the end of the body.
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::size_t> sizes;
    bool malformed;
  };
  Bytes two;
  append_relay_record(two, bytes("first"));
  append_relay_record(two, bytes("second!"));
  // Two whole records, then a length of 9 with 2 bytes behind it: the first two must still be
  // returned along with the malformed mark.
  Bytes overrun = two;
  overrun.insert(overrun.end(), {0, 0, 0, 9, 1, 2});
  // Fewer than 4 bytes cannot hold a length, so they end the reading without the malformed mark.
  Bytes leftover = two;
  leftover.insert(leftover.end(), {0, 0, 1});
  const std::vector<Case> cases{
      {"empty", {}, {}, false},
      {"three bytes", {0, 0, 5}, {}, false},
      {"two records", two, {5, 7}, false},
      {"a length past the end", overrun, {5, 7}, true},
      {"three bytes left over", leftover, {5, 7}, false},
      {"an empty record", {0, 0, 0, 0}, {0}, false},
  };
  for (const auto& c : cases) {
    const RelayRecords r = read_relay_records(c.body);
    std::vector<std::size_t> sizes;
    for (auto b : r.blobs) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(r.malformed, c.malformed) << c.name;
  }
}

TEST(RelayFormat, Addresses) {
  // Letters, digits and "-._~" pass unchanged; the rest become upper-case hex escapes, with a
  // space as %20 and not "+".
  EXPECT_EQ(relay_percent_encode("a+b/c=d-._~Z9 "), "a%2Bb%2Fc%3Dd-._~Z9%20");
  // Escaping works byte by byte, so one two-byte character gives two escapes.
  EXPECT_EQ(relay_percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(relay_upload_url("http://r:1"), "http://r:1/relay/blob");
  // The path is appended to the address as it stands, so a trailing slash is doubled and not
  // trimmed.
  EXPECT_EQ(relay_upload_url("http://r:1/"), "http://r:1//relay/blob");
  // The standard base64 alphabet contains "+" and "/"; an unescaped "/" in a recipient would split
  // it into two path segments.
  EXPECT_EQ(relay_fetch_url("http://r:1", "sp ace", "ab+/="), "http://r:1/relay/blobs/sp%20ace/ab%2B%2F%3D");
}

TEST(RelayCrypto, TamperedAndShortBlobsDoNotOpen) {
  RelayKey key{};
  key.fill(3);
  auto blob = encrypt_relay_payload(key, bytes("some plaintext"));
  ASSERT_TRUE(blob);
  // The 14-byte plaintext gives a 54-byte blob: 0 and 23 are the ends of the nonce, 24 and 30 lie
  // in the ciphertext, and the last byte belongs to the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{24}, std::size_t{30}, blob->size() - 1}) {
    Bytes bad = *blob;
    bad[at] ^= 0x01;
    auto opened = decrypt_relay_payload(key, bad);
    ASSERT_FALSE(opened) << "flipped byte " << at;
    EXPECT_EQ(error_name(opened.error()), "DecryptionFailed");
  }
  // One byte less than a nonce and a tag need together, so there is nothing to open.
  EXPECT_FALSE(decrypt_relay_payload(key, Bytes(39, 0)));
  RelayKey other = key;
  other[0] ^= 1;
  EXPECT_FALSE(decrypt_relay_payload(other, *blob));
  // The empty plaintext seals to exactly 40 bytes, which open.
  auto empty = encrypt_relay_payload(key, Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_TRUE(decrypt_relay_payload(key, *empty));
}

TEST(RelayCrypto, PairKeyIsSharedByTheTwoEndsOnly) {
  const auto a = key_of(0x11), b = key_of(0x22), c = key_of(0x33);
  auto ab = relay_pair_key(a, b.public_key, "space-1");
  auto ba = relay_pair_key(b, a.public_key, "space-1");
  ASSERT_TRUE(ab && ba);
  // Each end combines its own secret with the other's public key and arrives at the same key
  // without sending it.
  EXPECT_EQ(*ab, *ba);
  // The space id goes into the key, so the same two devices use a different key in each space.
  EXPECT_NE(*ab, *relay_pair_key(a, b.public_key, "space-2"));
  EXPECT_NE(*ab, *relay_pair_key(c, b.public_key, "space-1"));
  EXPECT_NE(*ab, *relay_pair_key(c, a.public_key, "space-1"));
  // A public key of small order (the neutral point) is refused, as is one that is no point.
  std::array<std::uint8_t, 32> neutral{};
  // The encoding of y = 1, little-endian. Multiplying this point by any secret gives the same
  // result, so a key made from it would be known to everyone.
  neutral[0] = 1;
  EXPECT_FALSE(relay_pair_key(a, neutral, "space-1"));
  std::array<std::uint8_t, 32> junk{};
  junk.fill(0xFF);
  EXPECT_FALSE(relay_pair_key(a, junk, "space-1"));
}

TEST(RelayCrypto, SignaturesCoverTimestampAndBody) {
  const auto a = key_of(0x44);
  // A fixed time makes the signed bytes predictable, so the test can rebuild them below.
  auto s = sign_relay_request_at(a, bytes("blob"), 1700000000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timestamp, "1700000000");
  // 64 signature bytes in padded base64: 22 groups of 4 characters.
  EXPECT_EQ(s->signature.size(), 88u);
  auto raw = util::base64_decode(s->signature);
  ASSERT_TRUE(raw && raw->size() == 64);
  // The signed message is the decimal timestamp followed directly by the body, with no separator.
  const Bytes signed_bytes = bytes("1700000000blob");
  EXPECT_TRUE(util::ed25519_verify(a.public_key, signed_bytes, std::span<const std::uint8_t, 64>(raw->data(), 64)));
  EXPECT_FALSE(
      util::ed25519_verify(a.public_key, bytes("1700000000blob!"), std::span<const std::uint8_t, 64>(raw->data(), 64)));
  // A time before the epoch gives an error, not a signature over a negative number.
  auto early = sign_relay_request_at(a, {}, -1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the system clock reads before 1970");
  auto now = sign_relay_request(a, {});
  ASSERT_TRUE(now);
  EXPECT_GT(std::stoll(now->timestamp), 1700000000);
}

TEST(RelayCrypto, AgreesWithTheNobleOracle) {
  VORN_NEED_RELAY_PEERS();
  const auto a = key_of(0x51), b = key_of(0x62);
  // The slash and the non-ASCII letter check that both sides feed the same raw UTF-8 bytes of the
  // id into the key.
  const std::string space = "space/ü";
  // Both sides must first agree on the public key of a seed; otherwise the comparisons below would
  // fail for that reason alone.
  EXPECT_EQ(oracle({"pub", hex(a.seed)}), hex(a.public_key));
  auto k = relay_pair_key(a, b.public_key, space);
  ASSERT_TRUE(k);
  // The oracle takes B's end while our key was made at A's, so this checks the exchange as well as
  // the derivation.
  EXPECT_EQ(oracle({"key", hex(b.seed), hex(a.public_key), space}), hex(*k));
  // Ours opened by the oracle at B with A's public key, and the oracle's sealed at A opened by B.
  const Bytes plaintext = build_relay_plaintext("notes/a.md", bytes("history"));
  auto blob = encrypt_relay_payload(*k, plaintext);
  ASSERT_TRUE(blob);
  EXPECT_EQ(oracle({"open", hex(b.seed), hex(a.public_key), space, hex(*blob)}), hex(plaintext));
  const std::string sealed = oracle({"seal", hex(a.seed), hex(b.public_key), space, hex(plaintext)});
  auto sealed_bytes = util::from_hex(sealed);
  ASSERT_TRUE(sealed_bytes);
  auto kb = relay_pair_key(b, a.public_key, space);
  auto opened = decrypt_relay_payload(*kb, *sealed_bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
  Bytes bad = *blob;
  // The plaintext is 4 + 10 + 7 = 21 bytes, so the ciphertext covers bytes 24 to 44 and this flip
  // lands inside it.
  bad[40] ^= 1;
  EXPECT_EQ(oracle({"open", hex(b.seed), hex(a.public_key), space, hex(bad)}), "FAIL");
}

}  // namespace
}  // namespace vorn::relay_test
