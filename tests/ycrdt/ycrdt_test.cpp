// Tests of the CRDT engine: the yjs 13.6 fixtures in shared data, and differential runs against
// the real yjs (tests/ycrdt/yjs_peer.js under Node), which is skipped when node or the yjs
// package is missing (and fails under CI=true).
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../bench/ycrdt/code_points.hpp"
#include "support/build_paths.hpp"
#include "support/real_peer.hpp"
#include "ycrdt/ycrdt.hpp"

namespace fs = std::filesystem;
using vorn::ycrdt::Bytes;
using vorn::ycrdt::Doc;
using json = nlohmann::json;

namespace {

std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes from_hex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::optional<fs::path> shared_data() {
  const char* p = std::getenv("VORN_SHARED_DATA");
  if (!p || !fs::exists(fs::path(p) / "yjs")) return std::nullopt;
  return fs::path(p);
}

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes fixture(const std::string& name) { return read_file(*shared_data() / "yjs" / name); }

#define NEED_FIXTURES() \
  if (!shared_data()) GTEST_SKIP() << "VORN_SHARED_DATA with yjs fixtures is not available"

// ------------------------------------------------------------------ the yjs peer
fs::path source_dir() {
  const char* p = std::getenv("VORN_SOURCE_DIR");
  return p ? fs::path(p) : fs::path(VORN_SOURCE_DIR);
}

bool node_ready() {
  static int ready = -1;
  if (ready < 0) {
    bool node = std::system("command -v node >/dev/null 2>&1") == 0;
    ready = node && fs::exists(source_dir() / "tests" / "node" / "node_modules" / "yjs") ? 1 : 0;
  }
  return ready == 1;
}

#define NEED_NODE() \
  if (!node_ready()) VORN_SKIP_WITHOUT_PEER("node or tests/node/node_modules/yjs is missing")

json yjs(const json& request) {
  static int counter = 0;
  fs::path in = fs::temp_directory_path() /
                ("ycrdt-req-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
  {
    std::ofstream f(in);
    f << request.dump();
  }
  std::string cmd =
      "node '" + (source_dir() / "tests" / "ycrdt" / "yjs_peer.js").string() + "' < '" + in.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  fs::remove(in);
  EXPECT_EQ(rc, 0) << "yjs peer failed for " << request.dump().substr(0, 300);
  return json::parse(out, nullptr, false);
}

// UTF-8 byte offset of a UTF-16 index in `s`.
std::uint64_t byte_offset(const std::string& s, std::uint64_t u16) {
  std::uint64_t u = 0;
  std::size_t i = 0;
  while (i < s.size() && u < u16) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    u += n == 4 ? 2 : 1;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

// Our side of a replay: the same steps on our documents.
struct Replica {
  std::unique_ptr<Doc> doc;
  std::vector<std::string> updates;
};

void run_step(std::vector<Replica>& r, const json& s) {
  std::string op = s[0];
  int d = s[1];
  Doc& doc = *r[static_cast<std::size_t>(d)].doc;
  auto text = doc.get_text("content");
  if (op == "ins") {
    std::string cur = text.to_string();
    ASSERT_TRUE(text.insert(byte_offset(cur, s[2]), s[3].get<std::string>()).ok());
  } else if (op == "del") {
    std::string cur = text.to_string();
    std::uint64_t a = byte_offset(cur, s[2]);
    std::uint64_t b = byte_offset(cur, s[2].get<std::uint64_t>() + s[3].get<std::uint64_t>());
    ASSERT_TRUE(text.remove(a, b - a).ok());
  } else if (op == "mset") {
    ASSERT_TRUE(doc.get_map(s[2].get<std::string>()).set(s[3].get<std::string>(), s[4].get<std::string>()).ok());
  } else if (op == "mdel") {
    doc.get_map(s[2].get<std::string>()).remove(s[3].get<std::string>());
  } else if (op == "sync") {
    Doc& to = *r[s[2].get<std::size_t>()].doc;
    auto u = doc.encode_state_as_update(to.encode_state_vector());
    ASSERT_TRUE(u.ok());
    ASSERT_TRUE(to.apply_update(*u).ok());
  } else if (op == "apply") {
    ASSERT_TRUE(doc.apply_update(from_hex(s[2])).ok());
  } else if (op == "txn") {
    doc.transact([&] {
      for (const auto& inner : s[2]) run_step(r, inner);
    });
  }
}

std::vector<Replica> replay_ours(const std::vector<std::uint32_t>& clients, const json& steps) {
  std::vector<Replica> r(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    r[i].doc = std::make_unique<Doc>(clients[i]);
    auto* ups = &r[i].updates;
    r[i].doc->observe_updates(
        [ups](const Bytes& u, const vorn::ycrdt::TransactionInfo&) { ups->push_back(to_hex(u)); });
  }
  for (const auto& s : steps) run_step(r, s);
  return r;
}

json maps_of(Doc& d) {
  json out = json::object();
  for (const char* name : {"board", "board-rev", "board-conflicts"}) {
    json m = json::object();
    for (auto& [k, v] : d.get_map(name).entries()) m[k] = v;
    out[name] = m;
  }
  return out;
}

// Runs the steps on both sides and compares every document and every update event.
void expect_same_as_yjs(const std::vector<std::uint32_t>& clients, const json& steps) {
  json req = {{"cmd", "replay"}, {"clients", clients}, {"steps", steps}};
  json theirs = yjs(req);
  ASSERT_TRUE(theirs.is_object());
  auto ours = replay_ours(clients, steps);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const json& t = theirs["docs"][i];
    Doc& d = *ours[i].doc;
    EXPECT_EQ(d.get_text("content").to_string(), t["text"].get<std::string>()) << "doc " << i;
    EXPECT_EQ(to_hex(*d.encode_state_as_update()), t["state"].get<std::string>()) << "doc " << i;
    EXPECT_EQ(to_hex(d.encode_state_vector()), t["sv"].get<std::string>()) << "doc " << i;
    EXPECT_EQ(maps_of(d), t["maps"]) << "doc " << i;
    EXPECT_EQ(d.has_pending(), t["pending"].get<bool>()) << "doc " << i;
    EXPECT_EQ(json(ours[i].updates), theirs["updates"][i]) << "update events of doc " << i;
  }
}

}  // namespace

// ==================================================================== fixtures
TEST(YjsFixtures, DecodeReencodeAndStateVectors) {
  NEED_FIXTURES();
  struct Case {
    const char* bin;
    const char* sv;
    const char* text;
    const char* reencoded;  // expected re-encoding (the file itself when null)
  };
  const Case cases[] = {
      {"a-hello.bin", "a-hello.sv", "hello world", nullptr},
      {"b-hello-there-gc.bin", "b-hello-there.sv", "hello there", nullptr},
      {"b-hello-there-nogc.bin", "b-hello-there.sv", "hello there", "b-hello-there-gc.bin"},
      {"c-client1-abc.bin", "c-client1.sv", "abc", nullptr},
      {"c-client2-xyz.bin", "c-client2.sv", "xyz", nullptr},
      {"c-merged-A.bin", "c-merged.sv", "abcxyz", nullptr},
      {"c-merged-B.bin", "c-merged.sv", "abcxyz", nullptr},
      {"c-mergeUpdates.bin", "c-merged.sv", "abcxyz", nullptr},
      {"d-unicode.bin", "d-unicode.sv", "h\xC3\xA9llo \xF0\x9F\x98\x80 w\xC3\xB6rld", nullptr},
      {"e-board-map.bin", "e-board-map.sv", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    Doc doc(99);
    Bytes bin = fixture(c.bin);
    ASSERT_TRUE(doc.apply_update(bin).ok());
    EXPECT_EQ(doc.get_text("content").to_string(), c.text);
    EXPECT_EQ(*doc.encode_state_as_update(), c.reencoded ? fixture(c.reencoded) : bin);
    EXPECT_EQ(doc.encode_state_vector(), fixture(c.sv));
    EXPECT_FALSE(doc.has_pending());
  }
  Doc board(1);
  ASSERT_TRUE(board.apply_update(fixture("e-board-map.bin")).ok());
  auto entries = board.get_map("board").entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"#format", "1"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"item-1", "{\"x\":1}"}));
}

TEST(YjsFixtures, LocalEditsProduceYjsBytes) {
  NEED_FIXTURES();
  Doc doc(1234);
  std::vector<Bytes> events;
  doc.observe_updates([&](const Bytes& u, const vorn::ycrdt::TransactionInfo& info) {
    EXPECT_TRUE(info.local);
    events.push_back(u);
  });
  auto text = doc.get_text("content");
  ASSERT_TRUE(text.insert(0, "hello world").ok());
  ASSERT_TRUE(text.remove(6, 5).ok());
  ASSERT_TRUE(text.insert(6, "there").ok());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], fixture("b-txn1-insert.bin"));
  EXPECT_EQ(events[1], fixture("b-txn2-delete.bin"));
  EXPECT_EQ(events[2], fixture("b-txn3-insert.bin"));
  EXPECT_EQ(*doc.encode_state_as_update(), fixture("b-hello-there-gc.bin"));

  Doc uni(1234);
  ASSERT_TRUE(uni.get_text("content").insert(0, "h\xC3\xA9llo \xF0\x9F\x98\x80 w\xC3\xB6rld").ok());
  EXPECT_EQ(*uni.encode_state_as_update(), fixture("d-unicode.bin"));
  EXPECT_EQ(uni.encode_state_vector(), fixture("d-unicode.sv"));

  Doc board(7);
  board.transact([&] {
    ASSERT_TRUE(board.get_map("board").set("#format", "1").ok());
    ASSERT_TRUE(board.get_map("board").set("item-1", "{\"x\":1}").ok());
  });
  EXPECT_EQ(*board.encode_state_as_update(), fixture("e-board-map.bin"));
}

TEST(YjsFixtures, MergeAndDiff) {
  NEED_FIXTURES();
  Bytes a = fixture("c-client1-abc.bin"), b = fixture("c-client2-xyz.bin");
  EXPECT_EQ(*vorn::ycrdt::merge_updates({a, b}), fixture("c-mergeUpdates.bin"));
  EXPECT_EQ(*vorn::ycrdt::merge_updates({b, a}), fixture("c-mergeUpdates.bin"));
  Doc merged(5);
  ASSERT_TRUE(merged.apply_update(a).ok());
  ASSERT_TRUE(merged.apply_update(b).ok());
  EXPECT_EQ(*merged.encode_state_as_update(fixture("c-client2.sv")), a);
  EXPECT_EQ(*vorn::ycrdt::diff_update(fixture("c-merged-A.bin"), fixture("c-client2.sv")), a);
  EXPECT_EQ(*vorn::ycrdt::encode_state_vector_from_update(fixture("c-merged-A.bin")), fixture("c-merged.sv"));
}

TEST(YjsFixtures, OutOfOrderUpdatesWaitAndComplete) {
  NEED_FIXTURES();
  Doc doc(1);
  // the insert of "there" and the deletion arrive before the text they refer to
  ASSERT_TRUE(doc.apply_update(fixture("b-txn3-insert.bin")).ok());
  EXPECT_TRUE(doc.has_pending());
  EXPECT_EQ(doc.get_text("content").to_string(), "");
  EXPECT_FALSE(doc.pending_structs_update().empty());
  ASSERT_TRUE(doc.apply_update(fixture("b-txn2-delete.bin")).ok());
  EXPECT_FALSE(doc.pending_delete_set_update().empty());
  // a saved whole state carries the pending parts; a reload keeps them
  Doc reloaded(2);
  ASSERT_TRUE(reloaded.apply_update(*doc.encode_state_as_update()).ok());
  EXPECT_TRUE(reloaded.has_pending());
  ASSERT_TRUE(doc.apply_update(fixture("b-txn1-insert.bin")).ok());
  ASSERT_TRUE(reloaded.apply_update(fixture("b-txn1-insert.bin")).ok());
  for (Doc* d : {&doc, &reloaded}) {
    EXPECT_FALSE(d->has_pending());
    EXPECT_EQ(d->get_text("content").to_string(), "hello there");
    EXPECT_EQ(*d->encode_state_as_update(), fixture("b-hello-there-gc.bin"));
  }
}

// ==================================================================== UTF-8 offsets
TEST(Text, Utf8OffsetsOverUtf16Clocks) {
  Doc doc(1);
  auto text = doc.get_text("content");
  ASSERT_TRUE(text.insert(0, "\xF0\x9F\x98\x80").ok());  // 😀
  EXPECT_EQ(text.byte_length(), 4u);
  EXPECT_EQ(text.utf16_length(), 2u);
  ASSERT_EQ(doc.state_vector().size(), 1u);
  EXPECT_EQ(doc.state_vector()[0].second, 2u);
  // offsets inside the character are refused and change nothing
  for (std::uint64_t off : {1u, 2u, 3u}) {
    auto s = text.insert(off, "x");
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("inside a UTF-8 character"), std::string::npos);
  }
  EXPECT_FALSE(text.remove(0, 2).ok());
  EXPECT_FALSE(text.remove(2, 2).ok());
  EXPECT_FALSE(text.insert(5, "x").ok());
  EXPECT_FALSE(text.insert(0, "\xC3").ok());  // invalid UTF-8
  EXPECT_EQ(doc.state_vector()[0].second, 2u);
  ASSERT_TRUE(text.insert(4, "a\xC3\xA9").ok());  // after the emoji: "aé"
  ASSERT_TRUE(text.insert(0, "z").ok());
  EXPECT_EQ(text.to_string(),
            "z\xF0\x9F\x98\x80"
            "a\xC3\xA9");
  ASSERT_TRUE(text.remove(1, 4).ok());
  EXPECT_EQ(text.to_string(), "za\xC3\xA9");
  EXPECT_EQ(text.byte_length(), 4u);
  EXPECT_EQ(text.utf16_length(), 3u);
}

// ASCII is passed over a word at a time: a character beyond ASCII, or a broken one, at any place
// in a run is still counted or refused.
TEST(Text, CharactersBeyondAsciiCountWhereverTheyFallInARun) {
  struct Piece {
    std::string bytes;
    std::uint64_t units;  // 0: not UTF-8
  };
  const std::vector<Piece> pieces = {{"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2},
                                     {"\xC3", 0},     {"\xE2\x82", 0},     {"\xF0\x9F\x98", 0},
                                     {"\x80", 0},     {"\xC0\xAF", 0},     {"\xED\xA0\x80", 0}};
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 20; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u, 17u}) {
        const std::string text = std::string(before, 'a') + piece.bytes + std::string(after, 'b');
        Doc doc(1);
        auto t = doc.get_text("content");
        const bool ok = t.insert(0, text).ok();
        ASSERT_EQ(ok, piece.units != 0) << before << " " << after;
        if (ok) {
          EXPECT_EQ(t.utf16_length(), before + piece.units + after) << before << " " << after;
        }
      }
    }
  }
}

TEST(Text, SplitSurrogatePairFromPeerBecomesReplacementCharacters) {
  // A peer deleting half of a surrogate pair (clock 1 of "😀"): Yjs turns both halves into U+FFFD.
  Doc doc(1);
  ASSERT_TRUE(doc.get_text("content").insert(0, "\xF0\x9F\x98\x80").ok());
  Bytes del = {0, 1, 1, 1, 1, 1};  // no structs; delete set: client 1, one range, clock 1, len 1
  ASSERT_TRUE(doc.apply_update(del).ok());
  EXPECT_EQ(doc.get_text("content").to_string(), "\xEF\xBF\xBD");
  EXPECT_EQ(doc.get_text("content").utf16_length(), 1u);
}

// ==================================================================== clock limits
namespace {
constexpr std::uint64_t kLastClock = (std::uint64_t{1} << 53) - 1;  // Number.MAX_SAFE_INTEGER

void put_varuint(Bytes& b, std::uint64_t v) {
  while (v > 0x7f) {
    b.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

// An update of one GC struct [clock, clock + len) of `client`, with no delete set.
Bytes gc_update(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  Bytes b{1, 1};
  put_varuint(b, client);
  put_varuint(b, clock);
  b.push_back(0);
  put_varuint(b, len);
  b.push_back(0);
  return b;
}

// An update of one string item of the root text "content" at `clock`, with no origins.
Bytes text_update(std::uint64_t client, std::uint64_t clock, const std::string& s) {
  Bytes b{1, 1};
  put_varuint(b, client);
  put_varuint(b, clock);
  b.insert(b.end(), {4, 1, 7});
  b.insert(b.end(), {'c', 'o', 'n', 't', 'e', 'n', 't'});
  put_varuint(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The whole state must load into fresh documents (also, as a saved state, one of the same
// client id) and encode to the same bytes there.
void expect_state_round_trips(const Doc& d) {
  auto state = d.encode_state_as_update();
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(vorn::ycrdt::validate_update(*state).ok()) << state.error();
  for (std::uint32_t id : {d.client_id(), d.client_id() + 1}) {
    Doc again(id);
    auto s = id == d.client_id() ? again.restore_saved_state(*state) : again.apply_update(*state);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(*again.encode_state_as_update(), *state);
    EXPECT_EQ(again.encode_state_vector(), d.encode_state_vector());
  }
}
}  // namespace

TEST(Clocks, PeersCannotTakeTheClocksKeptForLocalEdits) {
  constexpr std::uint64_t kPeerLimit = std::uint64_t{1} << 52;
  Doc doc(5);
  auto text = doc.get_text("content");
  ASSERT_TRUE(text.insert(0, "a").ok());
  Bytes before = *doc.encode_state_as_update();
  // Updates of our own id that end anywhere past 2^52 are refused, the document unchanged:
  // up to the last clock, one or two short of it (each would leave local edits no room or
  // nearly none), just past 2^52, and the same ahead of their history (they would wait).
  Bytes one_short = gc_update(5, 1, kLastClock - 2);  // next clock 2^53-2
  EXPECT_EQ(one_short.size(), 14u);
  for (const Bytes& u :
       {gc_update(5, 1, kLastClock - 1), one_short, gc_update(5, 1, kLastClock - 3), gc_update(5, 1, kPeerLimit),
        gc_update(5, 7, kLastClock - 7), text_update(5, kLastClock - 2, "xy"), text_update(5, kPeerLimit, "x")}) {
    auto s = doc.apply_update(u);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("kept for local edits"), std::string::npos) << s.error();
    EXPECT_FALSE(doc.has_pending());
    EXPECT_EQ(*doc.encode_state_as_update(), before);
  }
  // up to 2^52 is accepted, and local edits still have room after it
  ASSERT_TRUE(doc.apply_update(gc_update(5, 1, kPeerLimit - 1)).ok());
  EXPECT_EQ(doc.state_vector()[0].second, kPeerLimit);
  ASSERT_TRUE(text.insert(0, "b").ok());
  ASSERT_TRUE(doc.get_map("board").set("k", "v").ok());
  EXPECT_EQ(doc.state_vector()[0].second, kPeerLimit + 2);
  // a saved state that used those clocks loads again under its own id, but not as a peer's
  Bytes saved = *doc.encode_state_as_update();
  Doc again(5);
  EXPECT_FALSE(again.apply_update(saved).ok());
  ASSERT_TRUE(again.restore_saved_state(saved).ok());
  EXPECT_EQ(again.get_text("content").to_string(), "ba");
  expect_state_round_trips(doc);
}

TEST(Clocks, OwnClientNeverReachesTheLastSafeClock) {
  Doc doc(5);
  auto text = doc.get_text("content");
  ASSERT_TRUE(text.insert(0, "a").ok());
  Bytes before = *doc.encode_state_as_update();
  // not even a saved state may take our own clocks up to 2^53-1
  for (const Bytes& u : {gc_update(5, 1, kLastClock - 1), gc_update(5, 7, kLastClock - 7)}) {
    auto s = doc.restore_saved_state(u);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error().find("clock"), std::string::npos) << s.error();
    EXPECT_FALSE(doc.has_pending());
    EXPECT_EQ(*doc.encode_state_as_update(), before);
  }
  // a saved state close to the limit loads; local edits fail once they would reach it
  ASSERT_TRUE(doc.restore_saved_state(gc_update(5, 1, kLastClock - 3)).ok());  // next clock 2^53-3
  auto emoji = text.insert(0, "\xF0\x9F\x98\x80");                             // two clocks
  EXPECT_FALSE(emoji.ok());
  EXPECT_NE(emoji.error().find("clock"), std::string::npos) << emoji.error();
  ASSERT_TRUE(text.insert(0, "b").ok());  // takes clock 2^53-3, the last one a local edit may take
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(text.insert(1, "c").ok());
    EXPECT_FALSE(doc.get_map("board").set("k", "v").ok());
    bool inner = true;
    doc.transact([&] { inner = text.insert(0, "d").ok(); });
    EXPECT_FALSE(inner);
  }
  EXPECT_EQ(doc.state_vector()[0].second, kLastClock - 1);
  ASSERT_TRUE(text.remove(0, 1).ok());  // deleting takes no clock
  EXPECT_EQ(text.to_string(), "a");
  expect_state_round_trips(doc);
}

TEST(Clocks, OtherClientsAtTheLastSafeClockRoundTrip) {
  Doc doc(5);
  ASSERT_TRUE(doc.get_text("content").insert(0, "own").ok());
  Bytes delete_to_end = {0, 1, 8, 1};  // client 8: clocks [2^53-3, 2^53-1) deleted, still pending
  put_varuint(delete_to_end, kLastClock - 3);
  put_varuint(delete_to_end, 2);
  std::vector<Bytes> updates = {
      gc_update(9, 0, kLastClock),                 // client 9 uses every clock
      text_update(8, kLastClock - 3, "xyz"),       // client 8 ends at 2^53-1, ahead of its history
      delete_to_end, gc_update(9, kLastClock, 1),  // past the limit: refused
  };
  ASSERT_TRUE(doc.apply_update(updates[0]).ok());
  ASSERT_TRUE(doc.apply_update(updates[1]).ok());
  ASSERT_TRUE(doc.apply_update(updates[2]).ok());
  EXPECT_FALSE(doc.apply_update(updates[3]).ok());
  EXPECT_TRUE(doc.has_pending());
  expect_state_round_trips(doc);
  ASSERT_TRUE(doc.get_text("content").insert(3, "!").ok());
  expect_state_round_trips(doc);
  auto sv = doc.encode_state_vector();
  EXPECT_EQ(*vorn::ycrdt::decode_state_vector(sv), doc.state_vector());
  EXPECT_TRUE(
      vorn::ycrdt::validate_update(*vorn::ycrdt::merge_updates({*doc.encode_state_as_update(), updates[1]})).ok());
  EXPECT_TRUE(vorn::ycrdt::validate_update(*doc.encode_state_as_update(Bytes{1, 9, 1})).ok());
  if (!node_ready()) return;
  // yjs holds the same state after the same updates (yjs's own client is random and writes nothing)
  json theirs = yjs({{"cmd", "load"}, {"updates", {to_hex(updates[0]), to_hex(updates[1]), to_hex(updates[2])}}});
  Doc mirror(5);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mirror.apply_update(updates[static_cast<std::size_t>(i)]).ok());
  EXPECT_EQ(to_hex(*mirror.encode_state_as_update()), theirs["state"].get<std::string>());
  EXPECT_EQ(theirs["pending"].get<bool>(), true);
}

// ==================================================================== pending structs
namespace {
// One update per typed character of client 3 ("0", "1", ...): each but the first waits for
// the one before it.
std::vector<Bytes> typing_updates(int n) {
  Doc src(3);
  std::vector<Bytes> out;
  src.observe_updates([&](const Bytes& u, const vorn::ycrdt::TransactionInfo&) { out.push_back(u); });
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(src.get_text("content").insert(static_cast<std::uint64_t>(i), std::to_string(i % 10)).ok());
  return out;
}
}  // namespace

TEST(Pending, WaitingStructsAreCappedPerDocument) {
  auto ups = typing_updates(12);
  vorn::ycrdt::DocOptions small;
  small.max_pending_structs = 5;
  Doc doc(1, small);
  for (int k = 1; k <= 5; ++k) ASSERT_TRUE(doc.apply_update(ups[static_cast<std::size_t>(k)]).ok());
  Bytes waiting = doc.pending_structs_update();
  Bytes state = *doc.encode_state_as_update();
  auto refused = doc.apply_update(ups[6]);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("pending"), std::string::npos) << refused.error();
  EXPECT_EQ(doc.pending_structs_update(), waiting);
  EXPECT_EQ(*doc.encode_state_as_update(), state);
  // the missing history still gets in, and with it everything that waited
  ASSERT_TRUE(doc.apply_update(ups[0]).ok());
  EXPECT_FALSE(doc.has_pending());
  EXPECT_EQ(doc.get_text("content").to_string(), "012345");
  for (std::size_t k = 6; k < ups.size(); ++k) ASSERT_TRUE(doc.apply_update(ups[k]).ok());
  EXPECT_EQ(doc.get_text("content").to_string(), "012345678901");

  // the same in encoded bytes; an update that integrates in part keeps that part
  vorn::ycrdt::DocOptions bytes_cap;
  bytes_cap.max_pending_bytes = 40;
  Doc b(1, bytes_cap);
  int accepted = 0;
  for (std::size_t k = 2; k < ups.size(); ++k) accepted += b.apply_update(ups[k]).ok() ? 1 : 0;
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, static_cast<int>(ups.size()) - 2);
  EXPECT_LE(b.pending_structs_update().size(), 40u + 5u);    // the limit counts the structs, not the section header
  auto both = vorn::ycrdt::merge_updates({ups[0], ups[1]});  // integrates whole
  ASSERT_TRUE(b.apply_update(*both).ok());
  EXPECT_FALSE(b.has_pending());
  EXPECT_EQ(b.get_text("content").to_string(),
            std::string("012345678901").substr(0, 2 + static_cast<std::size_t>(accepted)));
  // the default options hold a long run of waiting updates
  Doc big(1);
  auto many = typing_updates(3000);
  for (std::size_t k = many.size(); k-- > 1;) ASSERT_TRUE(big.apply_update(many[k]).ok());
  EXPECT_TRUE(big.has_pending());
  ASSERT_TRUE(big.apply_update(many[0]).ok());
  EXPECT_FALSE(big.has_pending());
  EXPECT_EQ(big.get_text("content").byte_length(), 3000u);
}

TEST(Pending, KeptStructsEqualTheRepeatedMergeOfYjs) {
  // Updates whose every struct waits (no client has clock 0): the pending structs must be the
  // merge of each new update into the pending ones, as Yjs computes them with mergeUpdates.
  // Few clients and clocks give overlaps, equal starts, adjacent GC runs and Skip structs.
  std::mt19937 rng(21);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto random_update = [&] {
    std::vector<std::uint64_t> clients;
    for (std::uint64_t c = 6; c >= 2; --c)
      if (pick(3) == 0) clients.push_back(c);
    if (clients.empty()) clients.push_back(static_cast<std::uint64_t>(2 + pick(5)));
    Bytes b;
    put_varuint(b, clients.size());
    for (std::uint64_t c : clients) {
      int n = 1 + pick(3);
      std::uint64_t clock = static_cast<std::uint64_t>(1 + pick(16));
      put_varuint(b, static_cast<std::uint64_t>(n));
      put_varuint(b, c);
      put_varuint(b, clock);
      for (int i = 0; i < n; ++i) {
        int kind = pick(i > 0 && i < n - 1 ? 4 : 3);
        std::uint64_t len = static_cast<std::uint64_t>(1 + pick(3));
        if (kind == 0 || kind == 3) {  // GC, or a Skip inside the run
          b.push_back(kind == 0 ? 0 : 10);
          put_varuint(b, len);
        } else {  // a string or deleted item after the clock before it
          b.push_back(kind == 1 ? 0x84 : 0x81);
          put_varuint(b, c);
          put_varuint(b, clock - 1);
          if (kind == 1) {
            put_varuint(b, len);
            for (std::uint64_t k = 0; k < len; ++k) b.push_back(static_cast<std::uint8_t>('a' + pick(3)));
          } else {
            put_varuint(b, len);
          }
        }
        clock += len;
      }
    }
    b.push_back(0);
    return b;
  };
  for (int trial = 0; trial < 300; ++trial) {
    Doc d(1);
    Bytes merged;
    int n = 2 + pick(14);
    for (int k = 0; k < n; ++k) {
      Bytes u = random_update();
      ASSERT_TRUE(d.apply_update(u).ok()) << to_hex(u);
      merged = k == 0 ? d.pending_structs_update() : *vorn::ycrdt::merge_updates({merged, u});
      ASSERT_EQ(to_hex(d.pending_structs_update()), to_hex(merged))
          << "trial " << trial << " step " << k << " update " << to_hex(u);
    }
    EXPECT_TRUE(d.has_pending());
    EXPECT_EQ(d.get_text("content").byte_length(), 0u);
  }
}

TEST(Differential, OverlappingPendingUpdatesMatchYjs) {
  NEED_NODE();
  // Updates of three replicas, merged subsets of them (overlaps, Skip structs) and GC runs of
  // a fourth client, applied in random orders with the earliest history held back, so that
  // most of them wait; the whole state (which carries the pending structs) is compared with
  // yjs after every step.
  std::vector<std::uint32_t> clients{3, 4, 5};
  json steps = json::parse(R"([
    ["ins",0,0,"alpha"],["ins",1,0,"beta"],["sync",0,1],["ins",1,2,"--"],["del",1,0,2],
    ["ins",2,0,"gamma"],["sync",1,2],["ins",2,3,"\ud83d\ude00x"],["del",2,1,3],["mset",2,"board","k","v"],
    ["ins",0,5,"!"],["sync",2,0],["ins",0,0,"<"],["del",0,3,2],["mset",0,"board","k","w"]
  ])");
  auto ours = replay_ours(clients, steps);
  std::vector<Bytes> all;
  for (auto& r : ours)
    for (auto& u : r.updates) all.push_back(from_hex(u));
  std::mt19937 rng(11);
  std::vector<Bytes> pool = all;
  for (int i = 0; i < 6; ++i) {
    std::vector<Bytes> pick;
    for (const auto& u : all)
      if (rng() % 3 == 0) pick.push_back(u);
    if (!pick.empty()) pool.push_back(*vorn::ycrdt::merge_updates(pick));
  }
  for (auto [clock, len] : std::vector<std::pair<int, int>>{{5, 3}, {8, 2}, {2, 10}, {3, 1}, {20, 4}, {12, 9}, {0, 2}})
    pool.push_back(gc_update(9, static_cast<std::uint64_t>(clock), static_cast<std::uint64_t>(len)));
  json requests = json::array();
  std::vector<std::string> expected;
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<Bytes> order = pool;
    std::shuffle(order.begin(), order.end(), rng);
    // the first update of every replica comes last
    std::stable_partition(order.begin(), order.end(), [&](const Bytes& u) {
      return u != from_hex(ours[0].updates[0]) && u != from_hex(ours[1].updates[0]) &&
             u != from_hex(ours[2].updates[0]);
    });
    Doc d(77);
    json applied = json::array();
    for (const auto& u : order) {
      ASSERT_TRUE(d.apply_update(u).ok());
      applied.push_back(to_hex(u));
      requests.push_back({{"cmd", "load"}, {"updates", applied}});
      expected.push_back(to_hex(*d.encode_state_as_update()));
    }
    EXPECT_FALSE(d.has_pending());
  }
  json theirs = yjs({{"cmd", "batch"}, {"requests", requests}});
  ASSERT_EQ(theirs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(expected[i], theirs[i]["state"].get<std::string>()) << "step " << i;
}

// ==================================================================== differential vs yjs
TEST(Differential, ScriptedEditsMatchYjsByteForByte) {
  NEED_NODE();
  json steps = json::parse(R"([
    ["ins",0,0,"hello world"],["del",0,6,5],["ins",0,6,"there"],
    ["ins",1,0,"xyz"],["sync",0,1],["sync",1,0],
    ["ins",0,3,"AB"],["ins",1,3,"CD"],["del",1,0,2],["sync",0,1],["sync",1,0],
    ["txn",0,[["ins",0,0,"[["],["del",0,4,3],["mset",0,"board","#format","jsonl-lines/1"]]],
    ["mset",1,"board","item","a"],["mset",0,"board","item","b"],["sync",0,1],["sync",1,0],
    ["mdel",1,"board","item"],["sync",1,0],
    ["ins",0,0,"h\u00e9llo \ud83d\ude00 w\u00f6rld"],["del",0,8,2],["ins",0,8,"\ud83d\ude03"],["sync",0,1]
  ])");
  expect_same_as_yjs({1, 2}, steps);
}

// Typing at the end of one's own newest item extends that item at once; these steps check
// that the result and every update stay what yjs makes of them: typing after a remote item,
// before a remote item that follows one's own, and after a deletion, inserting into and deleting from just-typed text
// inside the same transaction, typing before a tombstone, and characters of two UTF-16 units.
TEST(Differential, TypingThatExtendsTheNewestItemMatchesYjs) {
  NEED_NODE();
  json steps = json::parse(R"([
    ["ins",0,0,"ab"],["ins",0,2,"c"],["ins",0,3,"d"],["sync",0,1],
    ["ins",1,4,"x"],["sync",1,0],["ins",0,4,"k"],["ins",0,6,"y"],["ins",0,7,"z"],
    ["txn",0,[["ins",0,7,"12"],["ins",0,9,"34"],["ins",0,8,"M"],["ins",0,12,"5"]]],
    ["txn",0,[["ins",0,13,"67"],["del",0,13,1],["ins",0,14,"8"]]],
    ["txn",0,[["ins",0,15,"9"],["del",0,0,2],["ins",0,14,"!"]]],
    ["del",0,3,1],["ins",0,3,"Q"],["ins",0,4,"R"],
    ["ins",0,5,"\ud83d\ude00"],["ins",0,7,"\u00e9"],["ins",0,8,"\ud83d\ude03"],
    ["ins",0,0,"s"],["del",0,1,1],["ins",0,1,"t"],["sync",0,1],["sync",1,0],
    ["ins",1,2,"u"],["ins",1,3,"v"],["sync",1,0],["ins",0,4,"w"],["sync",0,1]
  ])");
  expect_same_as_yjs({1, 2}, steps);
}

TEST(Differential, RandomEditsOfThreeReplicasMatchYjs) {
  NEED_NODE();
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    // Build steps incrementally so that indices stay valid: each round edits from a synced state.
    std::mt19937 rng(seed);
    json steps = json::array();
    std::vector<std::uint32_t> clients{7, 300, 70000};
    for (int round = 0; round < 6; ++round) {
      auto ours = replay_ours(clients, steps);
      std::vector<std::string> texts;
      for (auto& r : ours) texts.push_back(r.doc->get_text("content").to_string());
      for (int k = 0; k < 10; ++k) {
        std::size_t d = rng() % 3;
        std::string& s = texts[d];
        // UTF-16 boundaries of s
        std::vector<std::uint64_t> b{0};
        std::uint64_t u = 0;
        for (std::size_t i = 0; i < s.size();) {
          auto c = static_cast<unsigned char>(s[i]);
          int n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
          u += n == 4 ? 2 : 1;
          i += static_cast<std::size_t>(n);
          b.push_back(u);
        }
        int kind = static_cast<int>(rng() % 8);
        if (kind < 4 || b.size() == 1) {
          const char* pool[] = {"a", "bc", " ", "\xF0\x9F\x98\x80", "\xC3\xA9", "long run of text"};
          std::string t = pool[rng() % 6];
          std::uint64_t at = b[rng() % b.size()];
          steps.push_back({"ins", d, at, t});
          s.insert(byte_offset(s, at), t);
        } else if (kind < 7) {
          std::size_t a = rng() % (b.size() - 1);
          std::size_t e = std::min(b.size() - 1, a + 1 + rng() % 4);
          steps.push_back({"del", d, b[a], b[e] - b[a]});
          std::uint64_t ba = byte_offset(s, b[a]), be = byte_offset(s, b[e]);
          s.erase(ba, be - ba);
        } else {
          steps.push_back({"mset", d, "board", "k" + std::to_string(rng() % 3), std::to_string(rng())});
        }
      }
      // partial syncs between random pairs
      std::size_t x = rng() % 3, y = (x + 1 + rng() % 2) % 3;
      steps.push_back({"sync", x, y});
    }
    for (std::size_t x = 0; x < 3; ++x)
      for (std::size_t y = 0; y < 3; ++y)
        if (x != y) steps.push_back({"sync", x, y});
    expect_same_as_yjs(clients, steps);
  }
}

TEST(Differential, ConcurrentUpdatesConvergeInEveryOrder) {
  NEED_NODE();
  // three replicas edit concurrently from one shared base
  std::vector<std::uint32_t> clients{11, 22, 33};
  json steps = json::parse(R"([
    ["ins",0,0,"shared base text"],["sync",0,1],["sync",0,2],
    ["ins",0,6,"AAA"],["del",0,0,2],["mset",0,"board","x","0"],
    ["ins",1,6,"BBB"],["del",1,10,3],["mset",1,"board","x","1"],
    ["ins",2,6,"CCC"],["ins",2,0,"\u00e9\ud83d\ude00"],["mset",2,"board","y","2"]
  ])");
  auto ours = replay_ours(clients, steps);
  std::vector<Bytes> updates;
  for (auto& r : ours) updates.push_back(*r.doc->encode_state_as_update());
  std::vector<int> order{0, 1, 2};
  std::optional<Bytes> first;
  do {
    Doc d(99);
    for (int i : order) ASSERT_TRUE(d.apply_update(updates[static_cast<std::size_t>(i)]).ok());
    Bytes enc = *d.encode_state_as_update();
    if (!first) first = enc;
    EXPECT_EQ(enc, *first);
    EXPECT_FALSE(d.has_pending());
  } while (std::next_permutation(order.begin(), order.end()));
  json req = {{"cmd", "load"}, {"updates", {to_hex(updates[2]), to_hex(updates[0]), to_hex(updates[1])}}};
  json theirs = yjs(req);
  EXPECT_EQ(theirs["state"].get<std::string>(), to_hex(*first));
}

TEST(Differential, OutOfOrderPendingMatchesYjs) {
  NEED_NODE();
  // per-transaction updates of one replica, applied in shuffled orders, compared after every step
  std::vector<std::uint32_t> clients{5, 6};
  json steps = json::parse(R"([
    ["ins",0,0,"abcdef"],["ins",1,0,"123"],["sync",1,0],["del",0,1,2],["ins",0,4,"XY"],
    ["del",0,0,1],["mset",0,"board","k","v"],["ins",0,2,"\ud83d\ude00"],["mdel",0,"board","k"]
  ])");
  auto ours = replay_ours(clients, steps);
  const auto& ups = ours[0].updates;
  std::mt19937 rng(9);
  Bytes sv = {1, 5, 2};  // client 5 at clock 2: a difference against a partial state vector
  json requests = json::array();
  std::vector<json> ours_after;  // per step: state, diff, text, pending
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<std::string> order = ups;
    std::shuffle(order.begin(), order.end(), rng);
    Doc d(77);
    json applied = json::array();
    for (const auto& u : order) {
      ASSERT_TRUE(d.apply_update(from_hex(u)).ok());
      applied.push_back(u);
      requests.push_back({{"cmd", "load"}, {"updates", applied}});
      requests.push_back({{"cmd", "load"}, {"updates", applied}, {"sv", to_hex(sv)}});
      ours_after.push_back({{"state", to_hex(*d.encode_state_as_update())},
                            {"diff", to_hex(*d.encode_state_as_update(sv))},
                            {"text", d.get_text("content").to_string()},
                            {"pending", d.has_pending()}});
    }
    EXPECT_FALSE(d.has_pending());
    EXPECT_EQ(d.get_text("content").to_string(), ours[0].doc->get_text("content").to_string());
  }
  json theirs = yjs({{"cmd", "batch"}, {"requests", requests}});
  ASSERT_EQ(theirs.size(), 2 * ours_after.size());
  for (std::size_t i = 0; i < ours_after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours_after[i]["state"], theirs[2 * i]["state"]);
    EXPECT_EQ(ours_after[i]["text"], theirs[2 * i]["text"]);
    EXPECT_EQ(ours_after[i]["pending"], theirs[2 * i]["pending"]);
    EXPECT_EQ(ours_after[i]["diff"], theirs[2 * i + 1]["state"]);
  }
}

TEST(Differential, ManyClientsAheadOfTheirHistoryMatchYjs) {
  NEED_NODE();
  // Typing and deletions of many clients in a shuffled order, so that most of them wait for
  // history (pending structs and pending deletions of many clients at once), and overlapping
  // deletions beyond any client's history, that wait for good. Our state with
  // its pending parts must equal yjs's after the same prefix of updates.
  std::mt19937 rng(43);
  std::vector<Bytes> ups;
  for (std::uint32_t c = 100; c < 160; ++c) {
    Doc src(c);
    src.observe_updates([&](const Bytes& u, const vorn::ycrdt::TransactionInfo&) { ups.push_back(u); });
    auto text = src.get_text("content");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(text.insert(0, std::string(1, static_cast<char>('a' + c % 26))).ok());
    ASSERT_TRUE(text.remove(1, 1).ok());
    // two deletions of clocks the client never reaches; each update's ranges sorted, as a
    // yjs peer writes them, overlapping those of the other
    for (const std::vector<std::uint64_t>& clocks : {std::vector<std::uint64_t>{5, 9}, std::vector<std::uint64_t>{6}}) {
      Bytes far = {0, 1};
      put_varuint(far, c);
      put_varuint(far, clocks.size());
      for (std::uint64_t clock : clocks) {
        put_varuint(far, clock);
        far.push_back(static_cast<std::uint8_t>(1 + rng() % 3));
      }
      ups.push_back(far);
    }
  }
  std::shuffle(ups.begin(), ups.end(), rng);
  Doc d(7);
  json requests = json::array();
  std::vector<json> ours;
  json applied = json::array();
  for (std::size_t i = 0; i < ups.size(); ++i) {
    ASSERT_TRUE(d.apply_update(ups[i]).ok());
    applied.push_back(to_hex(ups[i]));
    if (i % 40 != 39 && i + 1 != ups.size()) continue;
    requests.push_back({{"cmd", "load"}, {"updates", applied}});
    ours.push_back({{"state", to_hex(*d.encode_state_as_update())},
                    {"text", d.get_text("content").to_string()},
                    {"pending", d.has_pending()}});
  }
  // only the deletions beyond every client's history still wait
  EXPECT_TRUE(d.pending_structs_update().empty());
  EXPECT_FALSE(d.pending_delete_set_update().empty());
  json theirs = yjs({{"cmd", "batch"}, {"requests", requests}});
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ours[i]["state"], theirs[i]["state"]);
    EXPECT_EQ(ours[i]["text"], theirs[i]["text"]);
    EXPECT_EQ(ours[i]["pending"], theirs[i]["pending"]);
  }
}

TEST(Differential, MergeDiffAndStateVectorOfUpdatesMatchYjs) {
  NEED_NODE();
  std::vector<std::uint32_t> clients{3, 4};
  json steps = json::parse(R"([
    ["ins",0,0,"one two three"],["del",0,4,4],["ins",1,0,"four"],["sync",0,1],
    ["ins",1,2,"--"],["del",1,0,1],["mset",1,"board","a","1"],["ins",0,0,">"],["sync",1,0]
  ])");
  auto ours = replay_ours(clients, steps);
  std::vector<std::string> all = ours[0].updates;
  all.insert(all.end(), ours[1].updates.begin(), ours[1].updates.end());
  std::mt19937 rng(3);
  json requests = json::array();
  std::vector<std::string> expected;  // our answer for each request
  const std::vector<Bytes> svs = {Bytes{0}, Bytes{1, 3, 5}, Bytes{2, 4, 3, 3, 20}};
  for (int trial = 0; trial < 8; ++trial) {
    // a random subset (gaps give Skip structs) in random order
    std::vector<std::string> pick;
    for (const auto& u : all)
      if (rng() % 2) pick.push_back(u);
    if (pick.size() < 2) pick = all;
    std::shuffle(pick.begin(), pick.end(), rng);
    std::vector<Bytes> bins;
    for (const auto& p : pick) bins.push_back(from_hex(p));
    auto merged = vorn::ycrdt::merge_updates(bins);
    ASSERT_TRUE(merged.ok());
    requests.push_back({{"cmd", "merge"}, {"updates", pick}});
    expected.push_back(to_hex(*merged));
    // merging a merge with one more update
    requests.push_back({{"cmd", "merge"}, {"updates", {to_hex(*merged), all[0]}}});
    expected.push_back(to_hex(*vorn::ycrdt::merge_updates({*merged, from_hex(all[0])})));
    for (const Bytes& sv : svs) {
      requests.push_back({{"cmd", "diff"}, {"update", to_hex(*merged)}, {"sv", to_hex(sv)}});
      expected.push_back(to_hex(*vorn::ycrdt::diff_update(*merged, sv)));
    }
    requests.push_back({{"cmd", "svFromUpdate"}, {"update", to_hex(*merged)}});
    expected.push_back(to_hex(*vorn::ycrdt::encode_state_vector_from_update(*merged)));
  }
  json theirs = yjs({{"cmd", "batch"}, {"requests", requests}});
  ASSERT_EQ(theirs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(expected[i], theirs[i]["result"].get<std::string>()) << requests[i].dump().substr(0, 200);
}

TEST(Differential, EveryContentKindRoundTrips) {
  NEED_NODE();
  json k = yjs({{"cmd", "kinds"}});
  Bytes update = from_hex(k["update"]);
  ASSERT_TRUE(vorn::ycrdt::validate_update(update).ok());
  Doc d(1);
  ASSERT_TRUE(d.apply_update(update).ok());
  EXPECT_EQ(to_hex(*d.encode_state_as_update()), k["reencoded"].get<std::string>());
  EXPECT_EQ(d.get_text("content").to_string(), k["text"].get<std::string>());
  auto half = vorn::ycrdt::merge_updates({update, *d.encode_state_as_update()});
  ASSERT_TRUE(half.ok());
  json m = yjs({{"cmd", "merge"}, {"updates", {k["update"], k["update"]}}});
  EXPECT_EQ(to_hex(*half), m["result"].get<std::string>());
  // a peer edit deleting the map entries that hold types collects their children
  Doc e(2);
  ASSERT_TRUE(e.apply_update(update).ok());
  e.get_map("board").remove("nested");
  e.get_map("board").remove("xml");
  auto after = e.encode_state_as_update();
  Doc f(3);
  ASSERT_TRUE(f.apply_update(*after).ok());
  EXPECT_EQ(*f.encode_state_as_update(), *after);
  json theirs = yjs({{"cmd", "load"}, {"updates", {to_hex(*after)}}});
  EXPECT_EQ(theirs["state"].get<std::string>(), to_hex(*after));
}

TEST(Differential, EditingTracePrefixMatchesYjs) {
  // The first 20,000 edits of the automerge-paper trace, one transaction per edit, with a
  // client id above 2^31: the whole state must equal what yjs encodes (the benchmark checks
  // the full trace the same way).
  NEED_FIXTURES();
  NEED_NODE();
  fs::path trace = *shared_data() / "automerge-paper.json.gz";
  if (!fs::exists(trace)) GTEST_SKIP() << "trace missing";
  gzFile gz = gzopen(trace.c_str(), "rb");
  ASSERT_NE(gz, nullptr);
  std::string raw;
  char buf[1 << 16];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  json j = json::parse(raw);
  const int limit = 20000;
  Doc doc(3000000001u);
  auto text = doc.get_text("content");
  int done = 0;
  for (const auto& t : j["txns"]) {
    for (const auto& p : t["patches"]) {
      if (done++ >= limit) break;
      std::uint64_t pos = p[0], del = p[1];
      std::string ins = p[2];
      if (del > 0) {
        ASSERT_TRUE(text.remove(pos, del).ok());
      }
      if (!ins.empty()) {
        ASSERT_TRUE(text.insert(pos, ins).ok());
      }
    }
  }
  fs::path out = fs::temp_directory_path() / ("ycrdt-trace-" + std::to_string(::getpid()) + ".bin");
  std::string cmd = "node '" + (source_dir() / "tests" / "ycrdt" / "trace_yjs.js").string() + "' '" + trace.string() +
                    "' 3000000001 '" + out.string() + "' " + std::to_string(limit) + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Bytes theirs = read_file(out);
  fs::remove(out);
  EXPECT_EQ(*doc.encode_state_as_update(), theirs);
}

TEST(Differential, NonAsciiTraceInCodePointsMatchesYjs) {
  // A trace made here, its positions and deletion lengths in code points over one- to four-byte
  // characters, long enough to grow past several mirror chunks, with deletions across them and
  // patches that delete and insert at once. Replayed through the code point to byte conversion
  // it must end at endContent and encode as yjs encodes the same trace.
  NEED_NODE();
  const std::vector<std::string> alphabet = {"a",
                                             "Z",
                                             " ",
                                             "\n",
                                             "\xC3\xA9",
                                             "\xC3\x9F",
                                             "\xE2\x82\xAC",
                                             "\xE4\xB8\xAD",
                                             "\xF0\x9F\x98\x80",
                                             "\xF0\x9D\x84\x9E"};
  std::mt19937 rng(3131);
  const std::string start = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80";
  std::vector<std::string> model = {"\xC3\xA9", "t", "\xC3\xA9", " ", "\xF0\x9F\x98\x80"};  // one code point each
  json txns = json::array();
  auto word = [&](int n) {
    std::string w;
    for (int i = 0; i < n; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int step = 0; step < 4000; ++step) {
    std::uint64_t size = model.size();
    std::uint64_t pos = size == 0 ? 0 : rng() % (size + 1);
    std::uint64_t del = 0;
    int kind = static_cast<int>(rng() % 10);
    if (kind >= 7 && size > pos) del = 1 + rng() % std::min<std::uint64_t>(size - pos, kind == 9 ? 40 : 4);
    if (step == 1000) del = size - pos;  // once, everything after pos
    std::string ins = kind == 7 ? std::string() : word(1 + static_cast<int>(rng() % (kind == 0 ? 80 : 3)));
    if (del == 0 && ins.empty()) ins = word(1);
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos),
                model.begin() + static_cast<std::ptrdiff_t>(pos + del));
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < ins.size();) {
      std::size_t len = (ins[i] & 0x80) == 0 ? 1 : (ins[i] & 0xE0) == 0xC0 ? 2 : (ins[i] & 0xF0) == 0xE0 ? 3 : 4;
      chars.push_back(ins.substr(i, len));
      i += len;
    }
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), chars.begin(), chars.end());
    txns.push_back({{"patches", json::array({json::array({pos, del, ins})})}});
  }
  std::string end;
  for (auto& c : model) end += c;
  ASSERT_GT(end.size(), 3u * 4096u);
  json trace = {{"startContent", start}, {"txns", txns}, {"endContent", end}};

  Doc doc(7);
  auto text = doc.get_text("content");
  ASSERT_TRUE(text.insert(0, start).ok());
  vorn::bench::CodePointText mirror(start);
  for (const auto& t : trace["txns"]) {
    const auto& p = t["patches"][0];
    std::string ins = p[2];
    auto at = mirror.apply(p[0], p[1], ins);
    ASSERT_TRUE(at.has_value());
    bool ok = true;
    doc.transact([&] {
      if (at->length > 0) ok = text.remove(at->offset, at->length).ok();
      if (ok && !ins.empty()) ok = text.insert(at->offset, ins).ok();
    });
    ASSERT_TRUE(ok) << t.dump();
  }
  EXPECT_EQ(mirror.str(), end);
  EXPECT_EQ(text.to_string(), end);
  // Past the end, in position or length, is refused and changes nothing.
  const std::uint64_t cps = mirror.code_points();
  EXPECT_FALSE(mirror.apply(cps + 1, 0, "x").has_value());
  EXPECT_FALSE(mirror.apply(cps - 1, 2, "").has_value());
  EXPECT_EQ(mirror.str(), end);

  const std::string stem = "ycrdt-cp-trace-" + std::to_string(::getpid());
  fs::path file = fs::temp_directory_path() / (stem + ".json.gz");
  fs::path out = fs::temp_directory_path() / (stem + ".bin");
  {
    std::string raw = trace.dump();
    gzFile gz = gzopen(file.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, raw.data(), static_cast<unsigned>(raw.size())), static_cast<int>(raw.size()));
    gzclose(gz);
  }
  std::string cmd = "node '" + (source_dir() / "tests" / "ycrdt" / "trace_yjs.js").string() + "' '" + file.string() +
                    "' 7 '" + out.string() + "' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  Bytes theirs = rc == 0 ? read_file(out) : Bytes{};
  fs::remove(file);
  fs::remove(out);
  ASSERT_EQ(rc, 0) << "yjs could not replay the trace (its text differs from endContent?)";
  EXPECT_EQ(*doc.encode_state_as_update(), theirs);
}

// ==================================================================== maps and observers
TEST(Maps, ObserverSeesOldAndNewValuesOfOneApply) {
  Doc a(1), b(2);
  auto am = a.get_map("board");
  ASSERT_TRUE(am.set("keep", "1").ok());
  ASSERT_TRUE(am.set("change", "old").ok());
  ASSERT_TRUE(am.set("drop", "x").ok());
  ASSERT_TRUE(b.apply_update(*a.encode_state_as_update()).ok());
  Bytes sv = b.encode_state_vector();
  a.transact([&] {
    ASSERT_TRUE(am.set("change", "mid").ok());
    ASSERT_TRUE(am.set("change", "new").ok());
    am.remove("drop");
    ASSERT_TRUE(am.set("add", "fresh").ok());
  });
  std::vector<vorn::ycrdt::KeyChange> seen;
  int calls = 0;
  auto sub = b.observe_map("board",
                           [&](const std::vector<vorn::ycrdt::KeyChange>& c, const vorn::ycrdt::TransactionInfo& info) {
                             EXPECT_FALSE(info.local);
                             seen = c;
                             ++calls;
                           });
  ASSERT_TRUE(b.apply_update(*a.encode_state_as_update(sv)).ok());
  b.unobserve(sub);
  ASSERT_EQ(calls, 1);
  std::map<std::string, vorn::ycrdt::KeyChange> by;
  for (auto& c : seen) by[c.key] = c;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["change"].old_value, "old");
  EXPECT_EQ(by["change"].new_value, "new");
  EXPECT_TRUE(by["drop"].old_present);
  EXPECT_FALSE(by["drop"].new_present);
  EXPECT_EQ(by["drop"].new_value, std::nullopt);
  EXPECT_FALSE(by["add"].old_present);
  EXPECT_EQ(by["add"].new_value, "fresh");
  EXPECT_EQ(b.get_map("board").get("change"), "new");
  EXPECT_FALSE(b.get_map("board").contains("drop"));
  EXPECT_EQ(b.get_map("board").keys(), (std::vector<std::string>{"add", "change", "keep"}));
}

TEST(Maps, ObserversMayEditTheDocument) {
  Doc a(1);
  int updates = 0;
  a.observe_updates([&](const Bytes&, const vorn::ycrdt::TransactionInfo&) { ++updates; });
  a.observe_map("board", [&](const std::vector<vorn::ycrdt::KeyChange>& c, const vorn::ycrdt::TransactionInfo&) {
    for (auto& k : c) {
      if (k.key != "note") {
        ASSERT_TRUE(a.get_map("board-rev").set(k.key + "|1", "noted").ok());
      }
    }
  });
  ASSERT_TRUE(a.get_map("board").set("item", "v").ok());
  EXPECT_EQ(a.get_map("board-rev").get("item|1"), "noted");
  EXPECT_EQ(updates, 2);
}

// ==================================================================== malformed input
TEST(Malformed, TruncatedAndCorruptUpdatesAreRefusedWithoutHarm) {
  Doc src(1);
  ASSERT_TRUE(src.get_text("content").insert(0, "hello \xF0\x9F\x98\x80 world").ok());
  ASSERT_TRUE(src.get_text("content").remove(2, 3).ok());
  ASSERT_TRUE(src.get_map("board").set("k", "v").ok());
  Bytes good = *src.encode_state_as_update();
  Doc mine(2);
  ASSERT_TRUE(mine.get_text("content").insert(0, "mine").ok());
  Bytes before = *mine.encode_state_as_update();
  int refused = 0;
  for (std::size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    Doc probe(3);
    auto s = probe.apply_update(cut);
    if (!s.ok()) {
      ++refused;
      EXPECT_FALSE(s.error().empty());
    }
  }
  EXPECT_GT(refused, static_cast<int>(good.size()) / 2);
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    Bytes bad = good;
    bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    Doc probe(3);
    (void)probe.apply_update(bad);
    (void)probe.encode_state_as_update();
    (void)vorn::ycrdt::merge_updates({bad, good});
    (void)vorn::ycrdt::diff_update(bad, Bytes{0});
  }
  // lengths far beyond the input are refused before any memory is taken
  const Bytes huge[] = {
      {0xff, 0xff, 0xff, 0xff, 0x0f},                                            // 2^35 client sections
      {1, 0xff, 0xff, 0xff, 0x7f, 1, 0},                                         // 2^28 structs
      {1, 1, 1, 0, 4, 1, 1, 'c', 0xff, 0xff, 0xff, 0xff, 0x0f, 'x'},             // string of 2^32 bytes
      {1, 1, 1, 0, 0x08, 1, 1, 'c', 0xff, 0xff, 0xff, 0x7f},                     // 2^28 values
      {1, 1, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0},  // clock overflow
      {0, 1, 1, 0xff, 0xff, 0xff, 0x7f},                                         // delete ranges
  };
  for (const auto& h : huge) {
    Doc probe(3);
    EXPECT_FALSE(probe.apply_update(h).ok());
    EXPECT_FALSE(vorn::ycrdt::merge_updates({h, good}).ok());
  }
  // nothing was applied to a document that only saw refused updates
  Doc untouched(2);
  ASSERT_TRUE(untouched.get_text("content").insert(0, "mine").ok());
  EXPECT_FALSE(untouched.apply_update(Bytes{1, 1, 1, 0, 4, 1, 7}).ok());
  EXPECT_EQ(*untouched.encode_state_as_update(), before);
  EXPECT_FALSE(Doc(1).encode_state_as_update(Bytes{5, 1}).ok());
}
