/*
 * Checks a wire codec from both sides: messages are encoded and decoded back, and payloads are
 * also assembled by hand so that an error shared by encoder and decoder cannot cancel out. A
 * message is one tag byte, a big-endian 32-bit payload length and the payload; tag 255 wraps a
 * whole inner message together with a trace id. Failures are compared by their exact text, which
 * also pins the order in which the decoder makes its checks. The last two tests cover a separate
 * format for awareness updates, with variable-length numbers, and the table that decides which
 * device may speak for which client.
 */
#include "sync/wire/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "sync/wire/awareness.hpp"

namespace vorn::sync {
namespace {

using M = SyncMessage;

// Gives a hash of one repeated byte, so two hashes built with different values can never be
// mistaken for each other when fields are swapped.
Hash32 filled(std::uint8_t v) {
  Hash32 h{};
  h.fill(v);
  return h;
}

// Builds payloads by hand, the way a foreign sender would.
struct Bytes {
  // Each appender writes at the end of this buffer and returns the builder itself, so the order of
  // a chained call is the order on the wire.
  WireBytes b;
  Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Most significant byte first, whatever the host's byte order: 258 is appended as 0, 0, 1, 2.
  Bytes& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Bytes& u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Bytes& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The prefix counts bytes, not characters: "hé" gets a length of 3, because é takes two bytes in
  // UTF-8.
  Bytes& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  // The default value is non-zero, so padding read by mistake as a length or a number gives
  // something conspicuous instead of a plausible zero.
  Bytes& fill(std::size_t n, std::uint8_t v = 7) {
    b.insert(b.end(), n, v);
    return *this;
  }
  // Has the same layout as str, a 32-bit length and then the content, but takes binary data.
  Bytes& bytes(const WireBytes& x) {
    u32(static_cast<std::uint32_t>(x.size()));
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // A whole message around this payload.
  WireBytes message(std::uint8_t tag) const {
    // Works on a fresh builder and leaves the payload untouched, so one payload can be wrapped
    // more than once. The length counts the payload alone: a 6-byte payload gives 11 bytes in all.
    Bytes m;
    m.u8(tag).u32(static_cast<std::uint32_t>(b.size()));
    m.b.insert(m.b.end(), b.begin(), b.end());
    return m.b;
  }
};

// Samples for the round-trip test. Messages with optional fields appear with those fields both
// present and absent, and also present but empty, since these cases have to stay distinct after
// decoding. A new message kind or optional field needs a sample here, or the round-trip test will
// not notice it.
std::vector<SyncMessage> every_message() {
  // The three entries differ in what they leave out: one has a file id, one is a folder path with
  // zero hashes and size, and one is a file without an id. Mixing them in one manifest tests that
  // ids stay attached to the right entry.
  FileManifestEntry file{"notes/a.md", filled(1), 12, filled(2), std::string("abcd1234-0000000001")};
  FileManifestEntry folder{"notes/", {}, 0, {}, std::nullopt};
  FileManifestEntry anon{"b.txt", filled(3), 0, filled(4), std::nullopt};
  return {
      M::PinChallenge{filled(9)},
      M::PinResponse{true},
      M::PinResponse{false},
      M::SpaceHello{"space-1", "Plans", 3, 1ull << 40, filled(5), filled(6)},
      M::SpaceHello{"space-1", "", 0, 0, std::nullopt, std::nullopt},
      M::SpaceHelloReply{true, filled(8)},
      M::SpaceHelloReply{false, std::nullopt},
      M::FileStateVector{"a.md", {1, 2, 3}},
      M::FileUpdate{"a.md", {0, 0}},
      M::FileCreated{"a.md", {'h', 'i'}, std::nullopt, std::nullopt},
      M::FileCreated{"a.md", {'h', 'i'}, std::string("id-1"), std::nullopt},
      M::FileCreated{"a.md", {}, std::nullopt, WireBytes{1, 2}},
      M::FileCreated{"a.md", {}, std::string("id-1"), WireBytes{}},
      M::FileDeleted{"a.md", WireBytes(32, 4)},
      M::FileDeleted{"", {}},
      M::Delta{"é/ü.md", {9}, std::nullopt},
      M::Delta{"a.md", {9}, std::string("id-2")},
      M::GuestHello{},
      M::Awareness{"a.md", {1, 2, 3, 4}},
      M::FileRenamed{"a.md", "b.md", std::nullopt},
      M::FileRenamed{"a.md", "b.md", std::string("id-3")},
      M::FolderRenamed{"x", "y"},
      M::FolderDeleted{"x"},
      M::FolderCreated{"x/y"},
      M::SyncOpaqueUpdate{"big.bin", {filled(1), filled(2)}},
      M::SyncOpaqueUpdate{"big.bin", {}},
      M::SyncOpaqueUpdate{"big.bin", {filled(1)}, std::vector<Hash32>{}},
      M::SyncOpaqueUpdate{"big.bin", {filled(1)}, std::vector<Hash32>{filled(3), filled(4)}},
      M::SpaceManifest{},
      M::SpaceManifest{{folder, anon}, {}, {}},
      M::SpaceManifest{{folder, file, anon}, {}, {}},
      M::SpaceManifest{
          {anon}, {DeletionEntry{"gone.md", filled(7), 1700000000}, DeletionEntry{"x", std::nullopt, 5}}, {}},
      M::SpaceManifest{{anon}, {}, {RenameEntry{"id-9", "a.md", "b.md", 3}}},
      M::SpaceManifest{{}, {}, {RenameEntry{"id-9", "a.md", "b.md", 3}}},
      M::SpaceManifest{{file, anon}, {DeletionEntry{"d", filled(1), 9}}, {RenameEntry{"i", "f", "t", 1ull << 63}}},
  };
}

TEST(Protocol, EveryMessageRoundTripsPlainAndEnveloped) {
  for (const auto& message : every_message()) {
    // Names the failing sample in the output, since all the samples run through the same
    // assertions.
    SCOPED_TRACE(debug_render(message));
    WireBytes plain = encode_message(message);
    auto d = decode_message(plain);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->message, message);
    EXPECT_FALSE(d->trace_id);
    // The consumed count has to cover the header too, because a caller would use it to find where
    // the next message starts.
    EXPECT_EQ(d->consumed, plain.size());
    EXPECT_EQ(plain[0], message_tag(message));

    WireBytes enveloped = encode_message(message, std::string("trace-7"));
    EXPECT_EQ(enveloped[0], 255);
    // Envelope header 5, trace id length 4, "trace-7" 7, inner length 4, then the complete inner
    // message including its own header. A 5-byte GuestHello therefore becomes 25 bytes.
    EXPECT_EQ(enveloped.size(), 5 + 4 + 7 + 4 + plain.size());
    auto e = decode_message(enveloped);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->message, message);
    EXPECT_EQ(e->trace_id, std::optional<std::string>("trace-7"));
    EXPECT_EQ(e->consumed, enveloped.size());
  }
}

TEST(Protocol, TagsAreTheWireTags) {
  // Written out as literal numbers instead of being taken from message_tag, so that renumbering in
  // the codec fails here. Default-constructed messages are enough, as just the first encoded byte
  // is examined.
  std::vector<std::pair<SyncMessage, int>> tags = {
      {M::PinChallenge{}, 5},     {M::PinResponse{}, 6},    {M::SpaceHello{}, 10},    {M::SpaceHelloReply{}, 11},
      {M::FileStateVector{}, 12}, {M::FileUpdate{}, 13},    {M::FileCreated{}, 14},   {M::FileDeleted{}, 15},
      {M::Delta{}, 16},           {M::GuestHello{}, 17},    {M::Awareness{}, 18},     {M::FileRenamed{}, 19},
      {M::FolderRenamed{}, 20},   {M::FolderDeleted{}, 21}, {M::FolderCreated{}, 22}, {M::SyncOpaqueUpdate{}, 25},
      {M::SpaceManifest{}, 26}};
  for (const auto& [m, tag] : tags) EXPECT_EQ(encode_message(m)[0], tag) << message_name(m);
}

TEST(Protocol, ExactBytesOfSmallMessages) {
  // A message without content still carries its length field, so the smallest message is 5 bytes.
  EXPECT_EQ(encode_message(M::GuestHello{}), (WireBytes{17, 0, 0, 0, 0}));
  EXPECT_EQ(encode_message(M::PinResponse{true}), (WireBytes{6, 0, 0, 0, 1, 1}));
  // The two lengths count different things: 6 is the payload, made of the 4-byte string length and
  // 2 characters, and 2 is the string itself.
  EXPECT_EQ(encode_message(M::FolderCreated{"ab"}), (WireBytes{22, 0, 0, 0, 6, 0, 0, 0, 2, 'a', 'b'}));
  // The end-of-files marker: empty path, empty hash.
  EXPECT_EQ(encode_message(M::FileDeleted{"", {}}), (WireBytes{15, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  // History without a file id: an empty string stands in its place.
  EXPECT_EQ(encode_message(M::FileCreated{"a", {}, std::nullopt, WireBytes{}}),
            Bytes().str("a").bytes({}).str("").bytes({}).message(14));
  // With neither id nor history the payload stops after the content. Optional fields are
  // recognised by whether bytes remain, which is why a later field can be present only if the
  // earlier one has something in its place.
  EXPECT_EQ(encode_message(M::FileCreated{"a", {'x'}, std::nullopt, std::nullopt}),
            Bytes().str("a").bytes({'x'}).message(14));
  EXPECT_EQ(encode_message(M::Delta{"a", {}, std::string("i")}), Bytes().str("a").bytes({}).str("i").message(16));
}

TEST(Protocol, SpaceHelloWithOneKeyTravelsWithout) {
  // The two keys travel as a pair or not at all. With just one set, the encoder drops it and the
  // payload ends after total_size, at 5 + 5 + 4 + 8 = 22 bytes.
  auto bytes = encode_message(M::SpaceHello{"s", "n", 1, 2, filled(1), std::nullopt});
  EXPECT_EQ(bytes, Bytes().str("s").str("n").u32(1).u64(2).message(10));
  auto d = decode_message(bytes);
  ASSERT_TRUE(d);
  auto* hello = d->message.get_if<M::SpaceHello>();
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->verifying_key);
  EXPECT_FALSE(hello->space_key);
  // Exactly 64 bytes after total_size are the two keys.
  auto keys = decode_message(Bytes().str("s").str("n").u32(1).u64(2).fill(32, 1).fill(32, 2).message(10));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->message.get_if<M::SpaceHello>()->verifying_key, filled(1));
  EXPECT_EQ(keys->message.get_if<M::SpaceHello>()->space_key, filled(2));
}

TEST(Protocol, ManifestTrailerFollowsThePresenceRules) {
  // The order in the struct is not the order on the wire: the size stands between the hashes here,
  // but follows both of them in the encoded entry below. This entry takes 5 + 32 + 32 + 8 = 77
  // bytes.
  FileManifestEntry e{"a", filled(1), 5, filled(2), std::nullopt};
  Bytes entry;
  entry.str("a").fill(32, 1).fill(32, 2).u64(5);
  // No ids, deletions or renames: the payload ends after the entries.
  {
    Bytes p;
    // The entry goes through a string built from a pair of iterators, which keeps its zero bytes;
    // building it from a C string would stop at the first one.
    p.u32(1).raw(std::string(entry.b.begin(), entry.b.end()));
    EXPECT_EQ(encode_message(M::SpaceManifest{{e}, {}, {}}), p.message(26));
  }
  // One file id: "VNDL" with count 0, then "VNID".
  {
    auto with_id = e;
    with_id.file_id = "id";
    Bytes p;
    // The sections are read in a fixed order, so an id section needs a deletion section before it
    // even when there are no deletions. The id list has no count, because it holds one string for
    // each manifest entry.
    p.u32(1).raw(std::string(entry.b.begin(), entry.b.end())).raw("VNDL").u32(0).raw("VNID").str("id");
    EXPECT_EQ(encode_message(M::SpaceManifest{{with_id}, {}, {}}), p.message(26));
  }
  // Renames without ids: "VNID" of empty strings, then "VNRN".
  {
    Bytes p;
    // The one entry has no id, yet it still needs its empty string, or the reader would take the
    // "VNRN" marker for the length of an id.
    p.u32(1).raw(std::string(entry.b.begin(), entry.b.end())).raw("VNDL").u32(0).raw("VNID").str("");
    p.raw("VNRN").u32(1).str("f").str("x").str("y").u64(2);
    EXPECT_EQ(encode_message(M::SpaceManifest{{e}, {}, {RenameEntry{"f", "x", "y", 2}}}), p.message(26));
  }
  // Renames and no entries: "VNID" with no strings at all.
  {
    Bytes p;
    // With zero entries the id section is just its marker, so "VNRN" follows directly.
    p.u32(0).raw("VNDL").u32(0).raw("VNID").raw("VNRN").u32(1).str("f").str("x").str("y").u64(2);
    EXPECT_EQ(encode_message(M::SpaceManifest{{}, {}, {RenameEntry{"f", "x", "y", 2}}}), p.message(26));
  }
  // A deletion alone: "VNDL" and nothing after it; a hash is flagged.
  {
    Bytes p;
    // The flag byte decides whether 32 hash bytes follow, so the records differ in length: "d"
    // takes 5 + 1 + 32 + 8 = 46 bytes and "e" takes 5 + 1 + 8 = 14.
    p.u32(0).raw("VNDL").u32(2).str("d").u8(1).fill(32, 3).u64(9).str("e").u8(0).u64(1);
    EXPECT_EQ(encode_message(
                  M::SpaceManifest{{}, {DeletionEntry{"d", filled(3), 9}, DeletionEntry{"e", std::nullopt, 1}}, {}}),
              p.message(26));
  }
}

TEST(Protocol, LenientReadsOfTheDecoder) {
  // A PinResponse byte of 2 is accepted.
  auto pin = decode_message(Bytes().u8(2).message(6));
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->message.get_if<M::PinResponse>()->accepted);
  // A SpaceHelloReply of exactly 32 payload bytes has no key; 33 bytes have one.
  auto reply32 = decode_message(Bytes().u8(1).fill(31).message(11));
  ASSERT_TRUE(reply32);
  EXPECT_FALSE(reply32->message.get_if<M::SpaceHelloReply>()->verifying_key);
  auto reply33 = decode_message(Bytes().u8(0).fill(32, 9).message(11));
  ASSERT_TRUE(reply33);
  EXPECT_EQ(reply33->message.get_if<M::SpaceHelloReply>()->verifying_key, filled(9));
  // FileDeleted: a zero-length hash field is "no hash", 32 bytes are one.
  auto no_hash = decode_message(Bytes().str("a").bytes({}).message(15));
  ASSERT_TRUE(no_hash) << no_hash.error();
  EXPECT_TRUE(no_hash->message.get_if<M::FileDeleted>()->deleted_content_hash.empty());
  auto hashed = decode_message(Bytes().str("a").bytes(WireBytes(32, 6)).message(15));
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_EQ(hashed->message.get_if<M::FileDeleted>()->deleted_content_hash, WireBytes(32, 6));
  // GuestHello ignores its payload; bytes left inside a payload are ignored.
  EXPECT_TRUE(decode_message(Bytes().fill(3).message(17)));
  // Five bytes follow the complete path. They lie inside the declared payload and are skipped,
  // unlike for the kinds listed in the next test.
  auto extra = decode_message(Bytes().str("a").fill(5).message(22));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->message, SyncMessage(M::FolderCreated{"a"}));
  // An empty id string reads as absent; history present even when empty.
  auto created = decode_message(Bytes().str("a").bytes({}).str("").bytes({}).message(14));
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->message.get_if<M::FileCreated>()->file_id);
  EXPECT_EQ(created->message.get_if<M::FileCreated>()->history, std::optional<WireBytes>(WireBytes{}));
  // Bytes after 5 + L belong to nobody.
  auto bytes = encode_message(M::FolderDeleted{"z"});
  auto size = bytes.size();
  bytes.push_back(99);
  // The buffer has 11 bytes but the message is 5 + 4 + 1 = 10, and 10 is what the second member
  // must report; the extra byte is neither consumed nor refused.
  auto body = decode_message_body(bytes);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->second, size);
}

// Fields the format fixes are read whole or refused: no hash taken for "no hash", and no
// message of a fixed layout read in part when more follows its last field.
TEST(Protocol, HashFieldsAndTrailingBytesAreRefused) {
  // The label tells the cases apart in a failure message, since they share one loop.
  struct Case {
    const char* what;
    WireBytes bytes;
    std::string error;
  };
  const Bytes hello = Bytes().str("s").str("n").u32(1).u64(2);
  // Takes the builder by value, so the shared hello stays as it was for the next case. The auto
  // return type drops the reference that fill gives back, so the result is a copy and does not
  // refer to the dead parameter.
  auto more = [](Bytes b, std::size_t n) { return b.fill(n); };
  // The hello cases surround the one accepted length: 0 extra bytes mean no keys and 64 mean both,
  // while 1, 63 and 65 are refused. For the deletion hash the accepted lengths are 0 and 32, tried
  // here with 5 and 33.
  std::vector<Case> cases = {
      {"deletion without hash field", Bytes().str("a").message(15), "Truncated u32"},
      {"deletion with truncated hash", Bytes().str("a").u32(32).fill(3).message(15), "Truncated bytes"},
      {"deletion with short hash", Bytes().str("a").bytes(WireBytes(5, 1)).message(15),
       "Invalid deleted content hash: 5 bytes, expected 0 or 32"},
      {"deletion with long hash", Bytes().str("a").bytes(WireBytes(33, 1)).message(15),
       "Invalid deleted content hash: 33 bytes, expected 0 or 32"},
      {"pin challenge of 33 bytes", Bytes().fill(33).message(5), "Unrecognised trailing data on PinChallenge"},
      {"hello with 1 byte more", more(hello, 1).message(10), "Unrecognised trailing data on SpaceHello"},
      {"hello with 63 bytes more", more(hello, 63).message(10), "Unrecognised trailing data on SpaceHello"},
      {"hello with 65 bytes more", more(hello, 65).message(10), "Unrecognised trailing data on SpaceHello"},
      {"manifest after renames",
       Bytes().u32(0).raw("VNDL").u32(0).raw("VNID").raw("VNRN").u32(0).raw("junk").message(26),
       "Unrecognised trailing data after renames on SpaceManifest"},
  };
  for (const auto& c : cases) {
    auto d = decode_message(c.bytes);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error(), c.error) << c.what;
  }
}

// A received manifest holds at most what a sender ever puts into one: 10,000 deletions and
// 10,000 renames; one more is refused before any list is reserved.
TEST(Protocol, ManifestListsAreCappedAsTheSenderCapsThem) {
  auto deletions = [](std::uint32_t n) {
    Bytes p;
    p.u32(0).raw("VNDL").u32(n);
    // An empty path, a zero flag and a timestamp make the smallest possible deletion, 4 + 1 + 8 =
    // 13 bytes. The entries really are there, so the check against the remaining bytes passes and
    // the cap alone can refuse 10,001 of them.
    for (std::uint32_t i = 0; i < n; ++i) p.str("").u8(0).u64(i);
    return p.message(26);
  };
  auto renames = [](std::uint32_t n) {
    Bytes p;
    p.u32(0).raw("VNDL").u32(0).raw("VNID").raw("VNRN").u32(n);
    // Three empty strings and a sequence number make the smallest rename, 4 + 4 + 4 + 8 = 20
    // bytes.
    for (std::uint32_t i = 0; i < n; ++i) p.str("").str("").str("").u64(i);
    return p.message(26);
  };
  auto ten_thousand = decode_message(deletions(10'000));
  ASSERT_TRUE(ten_thousand) << ten_thousand.error();
  EXPECT_EQ(ten_thousand->message.get_if<M::SpaceManifest>()->deletions.size(), 10'000u);
  auto renamed = decode_message(renames(10'000));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->message.get_if<M::SpaceManifest>()->renames.size(), 10'000u);
  // The last case breaks both limits, being over the cap and without any bytes behind it, so its
  // text shows which check ran first.
  const std::pair<WireBytes, std::string> refused[] = {
      {deletions(10'001), "deletions: declared 10001 entries but at most 10000 are accepted"},
      {renames(10'001), "renames: declared 10001 entries but at most 10000 are accepted"},
      // The count check against the bytes left still comes first.
      {Bytes().u32(0).raw("VNDL").u32(0xffffffff).message(26),
       "deletions: declared 4294967295 entries but only 0 bytes remain"},
  };
  for (const auto& [bytes, error] : refused) {
    auto d = decode_message(bytes);
    ASSERT_FALSE(d) << error;
    EXPECT_EQ(d.error(), error);
  }
}

TEST(Protocol, EnvelopesUnwrapToTheInnermostMessageWithTheOutermostId) {
  // The inner envelope carries its own trace id, so the test can tell which of the two ids
  // survives.
  WireBytes inner = encode_message(M::FolderCreated{"x"}, std::string("inner"));
  Bytes outer;
  outer.str("outer").bytes(inner);
  auto d = decode_message(outer.message(255));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->message, SyncMessage(M::FolderCreated{"x"}));
  EXPECT_EQ(d->trace_id, std::optional<std::string>("outer"));
  // Consumption is counted on the outermost envelope. The inner one is 28 bytes, so the outer
  // payload is 9 + 4 + 28 = 41 and the whole message 46.
  EXPECT_EQ(d->consumed, outer.b.size() + 5);

  // An empty trace id stays present, unlike an empty file id, which is read as absent.
  auto empty_id = decode_message(encode_message(M::GuestHello{}, std::string()));
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->trace_id, std::optional<std::string>(""));

  // Deep nesting costs no stack.
  // Deep nesting costs no stack: 100,000 envelopes, each with an empty trace id, laid out
  // outermost first (level k is 13 bytes longer than level k - 1).
  constexpr std::uint32_t kLevels = 100000;
  Bytes deep_b;
  for (std::uint32_t k = kLevels; k >= 1; --k) {
    // The size of what level k wraps: 5 bytes of GuestHello at k = 1, 18 at k = 2, and so on. Each
    // envelope adds 5 header bytes and two 4-byte lengths. The envelope's payload is those two
    // lengths plus the inner message, hence inner + 8 in the next line.
    const std::uint32_t inner = 5 + 13 * (k - 1);
    deep_b.u8(255).u32(inner + 8).u32(0).u32(inner);
  }
  // The innermost message comes last, because an envelope's inner message is the final part of its
  // payload. The whole buffer is 1,300,005 bytes.
  deep_b.u8(17).u32(0);
  const WireBytes& deep = deep_b.b;
  auto nested = decode_message(deep);
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->message, SyncMessage(M::GuestHello{}));
}

TEST(Protocol, MalformedInputsGiveTheExactRefusal) {
  Bytes entry;  // one well-formed manifest entry body
  // With an empty path an entry has its minimum size, 4 + 32 + 32 + 8 = 76 bytes. The manifest's
  // count check uses that minimum, so the cases below are sized around multiples of 76.
  entry.str("").fill(32).fill(32).u64(1);
  const std::string e(entry.b.begin(), entry.b.end());
  struct Case {
    const char* what;
    WireBytes bytes;
    std::string error;
  };
  // Many payloads are padded to pass the count check first, so that the later error is reached. In
  // "entry hash" the path takes 54 bytes and the filler 22, exactly 76, leaving too few for the
  // first hash. "manifest path" has 4 + 148 = 152 bytes for two entries. Deletions need 13 bytes
  // each and renames 20, which gives the 12- and 19-byte cases for a failing count.
  std::vector<Case> cases = {
      {"empty", {}, "Empty data"},
      {"short header", {5, 0, 0}, "Incomplete header"},
      {"short envelope header", {255, 0, 0, 0}, "Incomplete header"},
      {"short payload", Bytes().u8(22).u32(10).fill(5).b, "Incomplete message: need 15 bytes, have 10"},
      {"short payload beats unknown tag", Bytes().u8(99).u32(3).b, "Incomplete message: need 8 bytes, have 5"},
      {"unknown tag", Bytes().u8(99).u32(0).b, "Unknown message tag: 99"},
      {"unassigned tag 23", Bytes().u8(23).u32(0).b, "Unknown message tag: 23"},
      {"pin challenge", Bytes().fill(31).message(5), "PinChallenge payload too short"},
      {"pin response", Bytes().message(6), "PinResponse payload too short"},
      {"hello reply", Bytes().message(11), "SpaceHelloReply payload too short"},
      {"hello total size", Bytes().str("s").str("n").u32(1).fill(7).message(10),
       "SpaceHello truncated before total_size"},
      {"hello file count", Bytes().str("s").str("n").fill(3).message(10), "Truncated u32"},
      {"hello string", Bytes().u32(5).raw("abc").message(10), "Truncated string"},
      {"update bytes", Bytes().str("a").u32(4).fill(3).message(13), "Truncated bytes"},
      {"invalid utf-8", Bytes().str("a\xff").bytes({}).message(13),
       "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete utf-8", Bytes().str("\xc3").message(22),
       "Invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"created id", Bytes().str("a").bytes({}).u32(9).message(14), "Truncated string"},
      {"created history", Bytes().str("a").bytes({}).str("i").u32(9).message(14), "Truncated bytes"},
      {"opaque count", Bytes().str("a").u32(2).fill(63).message(25),
       "SyncOpaqueUpdate: declared 2 entries but only 63 bytes remain"},
      {"opaque lineage count", Bytes().str("a").u32(0).u32(1).fill(31).message(25),
       "SyncOpaqueUpdate lineage: declared 1 entries but only 31 bytes remain"},
      {"opaque lineage cap", Bytes().str("a").u32(0).u32(65).fill(65 * 32).message(25),
       "SyncOpaqueUpdate lineage: declared 65 entries but at most 64 are accepted"},
      {"opaque lineage trailer", Bytes().str("a").u32(0).u32(0).fill(3).message(25),
       "Unrecognised trailing data on SyncOpaqueUpdate"},
      {"manifest count", Bytes().u32(2).fill(151).message(26),
       "SpaceManifest: declared 2 entries but only 151 bytes remain"},
      {"manifest huge count", Bytes().u32(0xffffffff).message(26),
       "SpaceManifest: declared 4294967295 entries but only 0 bytes remain"},
      {"manifest path", Bytes().u32(2).u32(200).fill(148).message(26), "Truncated string"},
      {"entry hash", Bytes().u32(1).str(std::string(50, 'p')).fill(22).message(26), "Truncated manifest entry hash"},
      {"entry history", Bytes().u32(1).str(std::string(10, 'p')).fill(62).message(26),
       "Truncated manifest entry history hash"},
      {"entry size", Bytes().u32(1).str("p").fill(64).fill(7).message(26), "Truncated manifest entry size"},
      {"trailer", Bytes().u32(1).raw(e).raw("XXXX").message(26), "Unrecognised trailing data on SpaceManifest"},
      {"trailer stub", Bytes().u32(0).raw("VN").message(26), "Unrecognised trailing data on SpaceManifest"},
      {"renames after deletions", Bytes().u32(0).raw("VNDL").u32(0).raw("VNRN").u32(0).message(26),
       "Unrecognised trailing data after deletions on SpaceManifest"},
      {"after ids", Bytes().u32(1).raw(e).raw("VNDL").u32(0).raw("VNID").str("").raw("ABCD").message(26),
       "Unrecognised trailing data after file ids on SpaceManifest"},
      {"ids short", Bytes().u32(1).raw(e).raw("VNDL").u32(0).raw("VNID").message(26), "Truncated u32"},
      {"deletion count", Bytes().u32(0).raw("VNDL").u32(1).fill(12).message(26),
       "deletions: declared 1 entries but only 12 bytes remain"},
      {"deletion flag", Bytes().u32(0).raw("VNDL").u32(1).str("123456789").message(26), "Truncated deletion hash flag"},
      {"deletion hash", Bytes().u32(0).raw("VNDL").u32(1).str("").u8(1).fill(8).message(26), "Truncated deletion hash"},
      {"deletion time", Bytes().u32(0).raw("VNDL").u32(1).str("a").u8(0).fill(7).message(26),
       "Truncated deletion timestamp"},
      {"rename count", Bytes().u32(0).raw("VNDL").u32(0).raw("VNID").raw("VNRN").u32(1).fill(19).message(26),
       "renames: declared 1 entries but only 19 bytes remain"},
      {"rename seq",
       Bytes().u32(0).raw("VNDL").u32(0).raw("VNID").raw("VNRN").u32(1).str("").str("").str("abcd").fill(4).message(26),
       "Truncated rename sequence"},
      {"envelope short", Bytes().u8(255).u32(10).fill(3).b, "Incomplete envelope"},
      {"envelope id", Bytes().u32(9).raw("ab").message(255), "Truncated string"},
      {"envelope inner", Bytes().str("t").u32(9).fill(2).message(255), "Truncated bytes"},
      {"envelope empty inner", Bytes().str("t").bytes({}).message(255), "Empty data"},
      {"envelope bad inner", Bytes().str("t").bytes({22, 0, 0, 0, 9}).message(255),
       "Incomplete message: need 14 bytes, have 5"},
  };
  for (const auto& c : cases) {
    auto d = decode_message(c.bytes);
    ASSERT_FALSE(d) << c.what;
    // The full text is compared, including offsets and counts, so rewording an error or swapping
    // two checks in the decoder fails here.
    EXPECT_EQ(d.error(), c.error) << c.what;
  }
  // A manifest whose count check passes with exactly 152 bytes decodes when the entries are real.
  auto exact = decode_message(Bytes().u32(2).raw(e).raw(e).message(26));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->message.get_if<M::SpaceManifest>()->file_manifest.size(), 2u);
}

TEST(Protocol, ReadersAdvanceOnlyOnSuccess) {
  // Laid out as 4 bytes of number, 4 + 3 of string, then a length of 3 with just 2 bytes behind
  // it. The readers share one position, which goes from 0 to 4 to 11 and then has to stay there.
  WireBytes payload = Bytes().u32(7).str("hé").u32(3).fill(2).b;
  std::size_t pos = 0;
  EXPECT_EQ(read_wire_u32(payload, pos), 7u);
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(read_wire_string(payload, pos), std::string("hé"));
  auto bad = read_wire_bytes(payload, pos);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Truncated bytes");
  const std::size_t before = pos;
  EXPECT_FALSE(read_entry_count(payload, pos, 1, "x"));
  // Reads the same length that read_wire_bytes has just failed on. Getting 3 again proves that
  // neither failed call moved the position; had the length been consumed, just 2 bytes would be
  // left and the error would be "Truncated u32".
  EXPECT_EQ(read_entry_count(payload, pos, 1, "x").error(), "x: declared 3 entries but only 2 bytes remain");
  EXPECT_EQ(pos, before);
  // The position is already beyond the 17-byte payload. Subtracting it from the size in unsigned
  // arithmetic would wrap to a huge remainder, so this has to be refused rather than read.
  std::size_t past = 100;
  EXPECT_EQ(read_wire_u32(payload, past).error(), "Truncated u32");
}

TEST(Protocol, DebugRendering) {
  EXPECT_EQ(debug_render(M::GuestHello{}), "GuestHello");
  EXPECT_EQ(debug_render(M::FileDeleted{"", {}}), "FileDeleted { relative_path: \"\", deleted_content_hash: [] }");
  // Covers quoting and escaping inside a string, bytes shown as decimal numbers, and the two forms
  // of an optional.
  EXPECT_EQ(debug_render(M::FileCreated{"a\"b", {1, 2}, std::string("i"), std::nullopt}),
            "FileCreated { relative_path: \"a\\\"b\", content: [1, 2], file_id: Some(\"i\"), history: None }");
  EXPECT_EQ(debug_render(M::SpaceHelloReply{true, std::nullopt}),
            "SpaceHelloReply { accepted: true, verifying_key: None }");
  EXPECT_EQ(debug_render(DeletionEntry{"d", std::nullopt, 4}),
            "DeletionEntry { relative_path: \"d\", content_hash: None, deleted_at: 4 }");
  EXPECT_EQ(debug_render(RenameEntry{"i", "a", "b", 2}),
            "RenameEntry { file_id: \"i\", from: \"a\", to: \"b\", seq: 2 }");
  EXPECT_EQ(debug_render(M::SpaceManifest{{}, {}, {RenameEntry{"i", "a", "b", 2}}}),
            "SpaceManifest { file_manifest: [], deletions: [], renames: [RenameEntry { file_id: \"i\", from: \"a\", "
            "to: \"b\", seq: 2 }] }");
}

// The Yjs awareness encoding as the front-end writes it: seven bits a byte, low first, and a
// length before each JSON state. What does not decode is refused whole.
TEST(Awareness, UpdatesDecodeAsTheFrontEndWritesThem) {
  // Starts with the number of entries, then client, clock, length and state for each. 0xac 0x02 is
  // 44 + 2 * 128 = 300, the first client; 0x80 0x01 is 0 + 1 * 128 = 128, the second clock. The
  // high bit of a byte says that another one follows.
  const WireBytes two = {2, 0xac, 0x02, 1, 2, '{', '}', 7, 0x80, 0x01, 4, 'n', 'u', 'l', 'l', 0xee};
  auto decoded = decode_awareness_update(two);
  ASSERT_TRUE(decoded);
  const std::vector<AwarenessEntry> expected = {{300, 1, "{}"}, {7, 128, "null"}};
  EXPECT_EQ(*decoded, expected);  // the byte after the last entry is ignored
  // A state of "null" is how a client says goodbye; any JSON object, even an empty one, means it
  // is still there.
  EXPECT_FALSE((*decoded)[0].ends());
  EXPECT_TRUE((*decoded)[1].ends());
  EXPECT_EQ(encode_awareness_update(expected), WireBytes(two.begin(), two.end() - 1));
  // 2^53 - 1 is the largest integer up to which a JavaScript number represents every integer
  // exactly.
  const std::uint64_t largest = (std::uint64_t{1} << 53) - 1;
  auto round = decode_awareness_update(encode_awareness_update({{largest, largest, ""}}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->front().client, largest);

  // In the last case seven bytes contribute nothing and the eighth puts 16 at bit 49, which is
  // exactly 2^53, the first value refused. In "a count beyond the bytes" one complete entry
  // follows a count of 127, and it must not be returned on its own.
  const std::vector<std::pair<const char*, WireBytes>> refused = {
      {"empty", {}},
      {"a count and nothing", {1}},
      {"a cut-off number", {1, 0x80}},
      {"a state past the end", {1, 1, 1, 5, 'a'}},
      {"a count beyond the bytes", {0x7f, 1, 1, 0}},
      {"a number past 2^53", {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 0}},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(decode_awareness_update(bytes)) << what;
}

// Whose client is whose: the first device to show it holds it while its sessions run; this
// device's own clients are never another's; a device holding too many forgets its oldest.
TEST(Awareness, OwnersAdmitOnlyTheirOwnClients) {
  // One table is carried through the whole test, so each step depends on the ones before it and
  // they cannot be reordered.
  AwarenessOwners owners;
  // Reduces the entries that admit lets through to their client numbers, in order, so that each
  // step can be compared with a short list.
  auto admitted = [&](const std::string& peer, std::uint64_t session, std::vector<AwarenessEntry> e) {
    std::vector<std::uint64_t> clients;
    for (const auto& x : owners.admit(peer, session, std::move(e))) clients.push_back(x.client);
    return clients;
  };
  using C = std::vector<std::uint64_t>;
  EXPECT_EQ(admitted("p", 1, {{1, 1, "{}"}, {2, 1, "null"}}), C{1}) << "a goodbye for a client nobody holds";
  // Client 1 belongs to "p", so both the goodbye and the new state from "q" are dropped, while
  // client 3 is free and goes to "q".
  EXPECT_EQ(admitted("q", 2, {{1, 2, "null"}, {1, 3, "{}"}, {3, 1, "{}"}}), C{3});
  EXPECT_EQ(admitted("p", 3, {{1, 2, "null"}}), C{1}) << "a later session of the owner";
  owners.claim_local({{4, 1, "{}"}, {3, 2, "{}"}});
  // A local claim takes client 3 away even though "q" held it. The empty string stands for this
  // device, which is different from nullopt, meaning that nobody holds the client.
  EXPECT_EQ(owners.owner_of(3), "");
  EXPECT_EQ(admitted("q", 2, {{3, 3, "null"}, {4, 2, "{}"}}), C{});
  // The end of the session that last spoke for a client lets it go; an earlier one does not.
  owners.release(1);
  // Session 3 spoke last for client 1, so ending session 1 changes nothing. It also shows that a
  // goodbye does not give up ownership.
  EXPECT_EQ(owners.owner_of(1), "p");
  owners.release(3);
  EXPECT_EQ(owners.owner_of(1), std::nullopt);
  // Once released, client 1 can go to another device, although "q" was refused it earlier.
  EXPECT_EQ(admitted("q", 2, {{1, 9, "{}"}}), C{1});
  owners.release(2);
  EXPECT_EQ(owners.owner_of(4), "") << "this device's clients outlive every session";

  std::vector<AwarenessEntry> many;
  // The loop includes its upper bound, so it builds one client more than a device may hold,
  // starting at 100.
  for (std::uint64_t i = 0; i <= AwarenessOwners::kMaxClientsPerDevice; ++i) many.push_back({100 + i, 1, "{}"});
  // All the entries are still passed on. The limit applies to what the table remembers, so the
  // overflow costs the oldest client, 100, its owner and leaves 101 onwards in place.
  EXPECT_EQ(owners.admit("r", 4, many).size(), many.size());
  EXPECT_EQ(owners.owner_of(100), std::nullopt);
  EXPECT_EQ(owners.owner_of(101), "r");
  EXPECT_EQ(owners.owner_of(100 + AwarenessOwners::kMaxClientsPerDevice), "r");
}

}  // namespace
}  // namespace vorn::sync
