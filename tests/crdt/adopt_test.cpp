/*
 * Checks how two devices holding the same file with separate or shared histories settle on one
 * text, first through the pure choice functions and then through real actors. Each device owns a
 * temporary space and an actor that has loaded its file; requests carry a oneshot sender, and the
 * test blocks on the receiver. The history builders decide whether two devices have a past in
 * common, which steers the outcome between merging and choosing one text. Paired runs take both
 * histories before either device answers, then compare outcomes, files on disk and conflict
 * copies.
 */
#include "crdt/adopt.hpp"

#include <gtest/gtest.h>

#include "crdt/bridge.hpp"
#include "crdt/conflict.hpp"
#include "crdt/device.hpp"
#include "crdt/file_lookup.hpp"
#include "support/crdt.hpp"
#include "sync/session/crdt_actor.hpp"
#include "util/log.hpp"

namespace vorn::crdt {
namespace {

using namespace test;
using sync::CrdtActorRequest;
using O = AdoptOutcome;

// The rows show the precedence: a text seeded from the peer yields even when both sides changed,
// shared history merges unless `both` is true, and otherwise the covering text wins. When neither
// covers, the larger bytes stay: "a\nb\n" sorts below "b\na\n", so the device holding it sets it
// aside.
TEST(AdoptChoice, Rules) {
  struct Case {
    const char* ours;
    const char* theirs;
    bool shares;
    bool seeded_from_peer;
    // Empty for files that may be merged line by line. A value marks a file kept whole and tells
    // whether both sides changed it.
    std::optional<bool> both;
    O expected;
  } cases[] = {
      {"x", "x", false, false, std::nullopt, O::Adopt},
      {"x", "y", true, true, true, O::Adopt},
      {"x", "y", true, false, std::nullopt, O::Merge},
      {"x", "y", true, false, false, O::Merge},
      {"a\nb\n", "a\nx\nb\n", false, false, std::nullopt, O::Adopt},
      {"a\nx\nb\n", "a\nb\n", false, false, std::nullopt, O::Keep},
      {"a\nb\n", "b\na\n", false, false, std::nullopt, O::SetAside},
      {"b\na\n", "a\nb\n", false, false, std::nullopt, O::Keep},
      {"a\nb", "a\nb\n", false, false, std::nullopt, O::Adopt},
      {"a\nb\n", "a\nb", false, false, std::nullopt, O::Keep},
      // Kept whole: unrelated or changed on both sides, the byte order decides.
      {"a\nb\n", "a\nx\nb\n", false, false, false, O::SetAside},
      {"base+b", "base-a", true, false, true, O::SetAside},
      {"base-a", "base+b", true, false, true, O::Keep},
      {"", "x", false, false, std::nullopt, O::Adopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_adopt_outcome(c.ours, c.theirs, c.shares, c.seeded_from_peer, c.both), c.expected)
        << c.ours << " | " << c.theirs;
}

// One text covers another when it contains it outright or has all its lines in the same order,
// with extra lines allowed between. Line ends do not count: "a\r\nx\r\nb" covers "a\nb" by
// skipping x.
TEST(AdoptChoice, Containment) {
  EXPECT_TRUE(covers_text("abc", ""));
  EXPECT_TRUE(covers_text("hello world", "world"));
  EXPECT_TRUE(covers_text("a\r\nx\r\nb", "a\nb"));
  EXPECT_FALSE(covers_text("a\nb", "b\na"));
  EXPECT_FALSE(covers_text("a\nb", "a\na"));  // each outer line is used once
  EXPECT_FALSE(covers_text("", "a"));
}

// Only the last extension decides, in any letter case and with either separator. A bare ".vns" is
// a name without an extension, so it does not match.
TEST(AdoptChoice, KeptWholeFiles) {
  EXPECT_TRUE(is_kept_whole("dir/Plan.VNS"));
  EXPECT_TRUE(is_kept_whole("dir\\plan.vns/"));
  EXPECT_FALSE(is_kept_whole(".vns"));
  EXPECT_FALSE(is_kept_whole("plan.vns.md"));
  EXPECT_FALSE(is_kept_whole("plan"));
}

// One device of a pair: a space with one file, its actor loaded.
struct Device {
  // Declared before the actor, so the actor's handle is destroyed before the directory it works
  // in.
  TempSpace space;
  fs::path file;
  sync::CrdtActorHandle actor = std::move(*sync::spawn_crdt_actor());

  // `state`: the file's stored history (its text is what lands on disk); none: seeded from text.
  Device(std::string name, std::string_view text, std::optional<Bytes> state = std::nullopt, bool from_peer = false) {
    file = space.path() / name;
    put(file, text);
    // The history has to be in the sidecar before LoadFile is sent, or the actor would seed a
    // fresh document from the text instead.
    if (state) {
      std::string id = file_id_for_path(file).crdt_id;
      put_bytes(space.sidecar(id), *state);
    }
    auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
    EXPECT_TRUE(sync::send_to_crdt_actor(actor.sender(),
                                         CrdtActorRequest::LoadFile{file.string(), {}, from_peer, std::move(tx)}));
    // Waits for the load, so a constructed Device always has had its answer before a test sends
    // the next request.
    auto r = rx.recv_blocking();
    EXPECT_TRUE(r && *r);
  }
  Bytes history() {
    auto [tx, rx] = runtime::oneshot::channel<Bytes>();
    EXPECT_TRUE(sync::send_to_crdt_actor(actor.sender(), CrdtActorRequest::EncodeHistory{std::move(tx)}));
    return *rx.recv_blocking();
  }
  // A successful answer pairs the resulting text with the outcome; an error carries only a
  // message.
  std::expected<sync::AdoptAnswer, std::string> adopt(Bytes h) {
    auto [tx, rx] = runtime::oneshot::channel<std::expected<sync::AdoptAnswer, std::string>>();
    EXPECT_TRUE(sync::send_to_crdt_actor(actor.sender(), CrdtActorRequest::AdoptEntry{std::move(h), std::move(tx)}));
    return *rx.recv_blocking();
  }
  // Recognizes copies by the conflict suffix in their names, and looks only at the top level of
  // the space.
  std::vector<fs::path> copies() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(space.path()))
      if (crdt::strip_conflict_suffix(e.path().filename().string())) out.push_back(e.path());
    return out;
  }
};

// A history written by `client` alone.
Bytes alone(std::uint32_t client, std::string_view text) {
  // The client id marks who wrote the operations, so two histories from different clients are
  // unrelated even when their texts are equal.
  Document d(client);
  d.doc.transact([&] { (void)d.text().insert(0, text); });
  return encode_document_state(d);
}
// A shared history ("base" by client 900), then `client`'s change to `text`.
Bytes shared_then(std::uint32_t client, std::string_view text) {
  Document d(client);
  // The base always comes from client 900 with the same text, so two results of this function have
  // that first insert in common and can be merged.
  EXPECT_TRUE(apply_remote_update(d, alone(900, "base")));
  apply_diff_to_doc(d, "base", text);
  return encode_document_state(d);
}

struct Pair {
  std::expected<sync::AdoptAnswer, std::string> a, b;
};
// Each device takes the other's history as it was before either answered.
Pair meet(Device& a, Device& b) {
  // Both snapshots come first; otherwise b would receive a history that already holds a's
  // decision.
  Bytes ha = a.history(), hb = b.history();
  return {a.adopt(hb), b.adopt(ha)};
}

void expect_answers(const Pair& p, O a, O b) {
  ASSERT_TRUE(p.a) << p.a.error();
  ASSERT_TRUE(p.b) << p.b.error();
  // Names are compared instead of enum values so that a failure prints readable outcomes.
  EXPECT_EQ(adopt_outcome_name(p.a->second), adopt_outcome_name(a));
  EXPECT_EQ(adopt_outcome_name(p.b->second), adopt_outcome_name(b));
}

// The histories are unrelated, but with equal texts nothing can be lost, so neither side needs a
// copy.
TEST(AdoptPair, EqualTextsAdoptOnBothSides) {
  Device a("f.md", "same"), b("f.md", "same", alone(901, "same"));
  expect_answers(meet(a, b), O::Adopt, O::Adopt);
}

// The lines a and b occur in order in a, x, b, so the shorter side gives way without a conflict
// copy.
TEST(AdoptPair, LongerTextCoversAndWins) {
  Device a("f.md", "a\nb\n"), b("f.md", "a\nx\nb\n", alone(901, "a\nx\nb\n"));
  auto p = meet(a, b);
  expect_answers(p, O::Adopt, O::Keep);
  EXPECT_EQ(read_all(a.file), "a\nx\nb\n");
  EXPECT_EQ(read_all(b.file), "a\nx\nb\n");
  EXPECT_TRUE(a.copies().empty());
}

// The lines are the same, so each text covers the other. "a\nb" is a prefix of "a\nb\n" and thus
// sorts lower, which makes its holder adopt.
TEST(AdoptPair, FinalLineBreakDecidedByByteOrder) {
  Device a("f.md", "a\nb"), b("f.md", "a\nb\n", alone(901, "a\nb\n"));
  expect_answers(meet(a, b), O::Adopt, O::Keep);
  EXPECT_EQ(read_all(a.file), "a\nb\n");
}

TEST(AdoptPair, NeitherCoversSmallerTextIsSetAside) {
  Device a("notes.md", "a\nb\n"), b("notes.md", "b\na\n", alone(901, "b\na\n"));
  // The capture has to exist before the devices meet, or the log entry would be missed.
  log::Capture cap;
  auto p = meet(a, b);
  expect_answers(p, O::SetAside, O::Keep);
  EXPECT_TRUE(cap.has_code("conflict_set_aside"));
  auto copies = a.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename().string(), crdt::conflict_copy_name("notes.md", device_label(), 1));
  EXPECT_EQ(read_all(copies[0]), "a\nb\n");
  EXPECT_EQ(read_all(a.file), "b\na\n");
  EXPECT_EQ(read_all(b.file), "b\na\n");
  EXPECT_TRUE(b.copies().empty());
}

// The copy keeps the bytes that were on disk, while the adopted text takes on the file's own line
// ends: "b\na\n" lands as "b\r\na\r\n".
TEST(AdoptPair, ConflictCopyKeepsCrLfLineEnds) {
  Device a("w.txt", "a\r\nb\r\n"), b("w.txt", "b\na\n", alone(901, "b\na\n"));
  auto answer = a.adopt(b.history());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, O::SetAside);
  auto copies = a.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_all(copies[0]), "a\r\nb\r\n");
  EXPECT_EQ(read_all(a.file), "b\r\na\r\n");
}

TEST(AdoptPair, NoFreeCopyNameChangesNothing) {
  Device a("n.md", "a\nb\n"), b("n.md", "b\na\n", alone(901, "b\na\n"));
  // Numbering starts at 1 and includes the maximum, so the loop fills every name the copy could
  // take.
  for (std::uint32_t n = 1; n <= kMaxConflictCopies; ++n)
    put(a.space.path() / crdt::conflict_copy_name("n.md", device_label(), n), "old copy");
  log::Capture cap;
  auto answer = a.adopt(b.history());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "could not keep this device's copy before taking the peer's: no free name for a copy of n.md");
  EXPECT_TRUE(cap.has_code("conflict_set_aside_failed"));
  EXPECT_EQ(read_all(a.file), "a\nb\n");
  auto again = a.adopt(alone(902, "a\nb\n"));  // our document is unchanged
  ASSERT_TRUE(again);
  // Had the failed attempt already put "b\na\n" into the document, that larger text would be kept
  // and returned here.
  EXPECT_EQ(again->first, "a\nb\n");
}

// By the ordinary rules "mine" sorts below "theirs" and would be set aside; the seeding flag turns
// that into a plain adopt.
TEST(AdoptPair, SeededFromPeerAdopts) {
  Device a("f.md", "mine", std::nullopt, /*from_peer=*/true), b("f.md", "theirs", alone(901, "theirs"));
  auto answer = a.adopt(b.history());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, O::Adopt);
  EXPECT_EQ(read_all(a.file), "theirs");
}

// One side appends to "base" and the other prepends. The exact merged text is left open; what
// counts is that both devices and both files agree on it.
TEST(AdoptPair, SharedHistoryMerges) {
  Device a("f.md", "base one", shared_then(902, "base one")), b("f.md", "two base", shared_then(901, "two base"));
  auto p = meet(a, b);
  expect_answers(p, O::Merge, O::Merge);
  EXPECT_EQ(p.a->first, p.b->first);
  EXPECT_EQ(read_all(a.file), read_all(b.file));
  EXPECT_EQ(read_all(a.file), p.a->first);
}

// Device a still has the untouched base, so only b changed the file and merging gives b's text
// whole.
TEST(AdoptPair, KeptWholeChangedByOneSideMerges) {
  Device a("plan.VNS", "base", alone(900, "base")), b("plan.VNS", "base+b", shared_then(901, "base+b"));
  log::Capture cap;
  auto p = meet(a, b);
  expect_answers(p, O::Merge, O::Merge);
  // One entry from each device's adopt.
  EXPECT_EQ(cap.count_code("crdt_whole_file_choice"), 2u);
  EXPECT_EQ(read_all(a.file), "base+b");
}

// Both sides changed the shared base. '+' is byte 43 and '-' is 45, so "base-a" is the larger text
// and ends up on both devices.
TEST(AdoptPair, KeptWholeChangedOnBothSidesIsNeverSpliced) {
  Device a("plan.vns", "base-a", shared_then(902, "base-a")), b("plan.vns", "base+b", shared_then(901, "base+b"));
  auto p = meet(a, b);
  // "base+b" is the smaller text: b sets its copy aside, a keeps.
  expect_answers(p, O::Keep, O::SetAside);
  EXPECT_EQ(read_all(a.file), "base-a");
  EXPECT_EQ(read_all(b.file), "base-a");
  ASSERT_EQ(b.copies().size(), 1u);
  EXPECT_EQ(read_all(b.copies()[0]), "base+b");
}

TEST(AdoptPair, BadHistoryAndNoDocument) {
  Device a("f.md", "x");
  // Undecodable bytes must be refused before the document or the file is touched.
  auto bad = a.adopt(Bytes{9, 9, 9});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to decode binary state: ")) << bad.error();
  EXPECT_EQ(read_all(a.file), "x");
  // This actor never gets a LoadFile, so even a valid history has nothing to be adopted into.
  auto bare = sync::spawn_crdt_actor();
  auto [tx, rx] = runtime::oneshot::channel<std::expected<sync::AdoptAnswer, std::string>>();
  ASSERT_TRUE(sync::send_to_crdt_actor(bare->sender(), CrdtActorRequest::AdoptEntry{alone(1, "y"), std::move(tx)}));
  EXPECT_EQ(rx.recv_blocking()->error(), "No document loaded");
}

}  // namespace
}  // namespace vorn::crdt
