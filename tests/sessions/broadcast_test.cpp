// The change broadcast and its log; the folder walk and the default folder of an accepted space.

#include <gtest/gtest.h>

#include "support.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/folders.hpp"
#include "sync/session/helpers.hpp"
#include "util/log.hpp"

namespace vorn::sync {
namespace {

using sessions_test::ScopedEnv;
using sessions_test::TempDir;
using sessions_test::write_all;

// A change is logged even though nobody subscribes here, and the log holds 4096 entries at most.
// The first change takes seq 0 and the loop adds seqs 1 to 4096, which makes 4097 in total, so the
// oldest entry falls out and "p1" moves to the front.
TEST(ChangeBroadcast, RecordsWithoutReceiversAndKeepsTheLastEntries) {
  auto broadcast = make_change_broadcast();
  {
    // The capture lives in its own block so that it sees the first call and not the 4096 that
    // follow.
    log::Capture capture;
    broadcast_local_delta(broadcast.tx, *broadcast.log, "__file_created__a.md", {14}, std::nullopt);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, log::Level::Debug);
  }
  EXPECT_EQ(broadcast.log->log.total, 1u);
  EXPECT_EQ(broadcast.log->log.structural, 1u);
  for (int i = 0; i < 4096; ++i) {
    broadcast_local_delta(broadcast.tx, *broadcast.log, "p" + std::to_string(i + 1), {}, std::nullopt);
  }
  const auto& log = broadcast.log->log;
  EXPECT_EQ(log.total, 4097u);
  EXPECT_EQ(log.entries.size(), 4096u);
  EXPECT_EQ(log.dropped, 1u);
  EXPECT_EQ(log.entries.front().first, "p1");  // the change with seq 1
  // The structural count is a running one: it stays at 1 although the entry that raised it has
  // been dropped.
  EXPECT_EQ(log.structural, 1u);
}

TEST(ChangeBroadcast, SubscriptionStartsAtTheNextSeqAndAwarenessFailuresStayQuiet) {
  auto broadcast = make_change_broadcast();
  broadcast_local_delta(broadcast.tx, *broadcast.log, "__folder_deleted__x", {}, std::nullopt);
  // The folder deletion before this line took seq 0 and was structural, so the subscription starts
  // at seq 1 with one structural change already counted.
  auto sub = subscribe_session_deltas(broadcast.tx, broadcast.log, "peer");
  EXPECT_EQ(sub.next_seq, 1u);
  EXPECT_EQ(sub.structural_seen, 1u);
  EXPECT_EQ(sub.peer_id, "peer");
  broadcast_local_delta(broadcast.tx, *broadcast.log, "a.md", {1, 2}, std::string("t1"));
  // Both 9s are given up when the delta is recorded: it arrives as seq 2, the number after "a.md".
  // Its origin "peer" is kept, in the delivered item and in the log.
  SyncDelta relayed{"__relay__b.md", std::make_shared<const std::vector<std::uint8_t>>(), std::nullopt, "peer", 9, 9};
  ASSERT_EQ(record_and_send_delta(broadcast.tx, *broadcast.log, relayed).value(), 1u);
  auto first = sub.receiver.try_recv();
  auto second = sub.receiver.try_recv();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->seq, 1u);
  // An ordinary file change still carries the number of structural changes so far, here the one
  // folder deletion.
  EXPECT_EQ(first->structural_seq, 1u);
  EXPECT_EQ(first->trace_id, std::optional<std::string>("t1"));
  EXPECT_EQ(*first->message, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(second->origin, std::optional<std::string>("peer"));
  EXPECT_EQ(broadcast.log->log.entries.back().second, std::optional<std::string>("peer"));

  // With a receiver counted, a lost awareness update is still only a debug line.
  sub = SessionSubscription{};
  log::Capture capture;
  auto extra = broadcast.tx.subscribe();
  { auto gone = std::move(extra); }
  broadcast_local_delta(broadcast.tx, *broadcast.log, "__awareness__a.md", {}, std::nullopt);
  EXPECT_FALSE(capture.has_code("delta_broadcast_failed"));
}

TEST(ChangeBroadcast, StructuralKeysAndMessageMarkers) {
  EXPECT_TRUE(is_structural_marker("__file_deleted__a.md"));
  EXPECT_TRUE(is_structural_marker("__folder_renamed__x"));
  // The marker has to stand at the very start of the key, so a deletion wrapped in a relay prefix
  // does not count as structural.
  EXPECT_FALSE(is_structural_marker("__relay____file_deleted__a.md"));
  EXPECT_FALSE(is_structural_marker("__file_update__a.md"));
  EXPECT_FALSE(is_structural_marker("__file_"));
  EXPECT_FALSE(is_structural_marker("a.md"));

  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(message_marker(B{}), "__unknown__");
  // Type 16 is known but has an empty marker, which differs from the "__unknown__" given for an
  // empty message or for type 7.
  EXPECT_EQ(message_marker(B{16, 0, 0, 0, 0}), "");
  EXPECT_EQ(message_marker(B{19}), "__file_renamed__");
  EXPECT_EQ(message_marker(B{25}), "__opaque_update__");
  EXPECT_EQ(message_marker(B{7}), "__unknown__");
  // Envelope: 255, length, trace id "t" as a string, inner FileDeleted as bytes.
  const B inner{15, 0, 0, 0, 0};
  // The length 14 is 4 bytes of string length, 1 byte of "t", 4 bytes of inner length and 5 inner
  // bytes. The marker comes from the inner message's first byte, 15.
  B env{255, 0, 0, 0, 14, 0, 0, 0, 1, 't', 0, 0, 0, 5};
  env.insert(env.end(), inner.begin(), inner.end());
  EXPECT_EQ(message_marker(env), "__file_deleted__");
  EXPECT_EQ(message_marker(B{255, 0, 0}), "__unknown__");
  // The header promises 9 bytes and the string 200, but the message ends after the string length,
  // so it is treated as unknown instead of being read past its end.
  EXPECT_EQ(message_marker(B{255, 0, 0, 0, 9, 0, 0, 0, 200}), "__unknown__");
}

// The last usable path part gives the name, with a backslash also counting as a separator.
// Trailing dots and spaces go, forbidden characters become "_", and reserved device names are
// matched without regard to case or extension, so "Com1.txt" gets a prefix while "COM10" does not.
TEST(DefaultSpaceFolder, SafeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Team/Notes", "Notes"},   {"Notes/", "Notes"},       {"Notes/.", "Notes"},
      {"../..", "Shared Space"}, {"   ", "Shared Space"},   {"", "Shared Space"},
      {"a:b?c", "a_b_c"},        {"Plan. ", "Plan"},        {"a\tb", "a_b"},
      {"con", "_con"},           {"Com1.txt", "_Com1.txt"}, {"COM10", "COM10"},
      {"console", "console"},    {"x\\ y ", "y"},           {"Ünïcode \"1\"", "Ünïcode _1_"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(safe_space_folder_name(name), expected) << name;
  }
  TempDir home;
  // With this variable set, the "/fallback" argument has no part in the result.
  ScopedEnv docs("XDG_DOCUMENTS_DIR", (home.path() / "Docs").string());
  EXPECT_EQ(default_space_folder_name("/fallback", "Team/Notes"), (home.path() / "Docs" / "Vorn" / "Notes").string());
}

TEST(WalkFolderFiles, ListsEverythingBeneathAndSurvivesLinkCycles) {
  TempDir dir;
  EXPECT_TRUE(walk_folder_files(dir.path()).empty());
  write_all(dir.path() / "x" / "f.md", "1");
  auto listed = walk_folder_files(dir.path());
  // Folders are listed as well as files, a folder comes before its contents, and the starting
  // folder itself is left out.
  EXPECT_EQ(listed, (std::vector<std::filesystem::path>{dir.path() / "x", dir.path() / "x" / "f.md"}));
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "x" / "loop");
  listed = walk_folder_files(dir.path());
  EXPECT_EQ(listed.size(), 3u);  // x, x/f.md and the link itself; the cycle is not followed
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(walk_folder_files(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace vorn::sync
