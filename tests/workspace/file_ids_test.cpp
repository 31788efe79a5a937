/*
 * Checks next_file_id, which builds ids from an eight-digit hex prefix and a running number kept
 * in .vorn/id-seq.json. Numbers are claimed on disk in blocks of 256 and then handed out from a
 * block cached in the process, so the file changes once per block and not once per id. The cache
 * outlives a single test, which is why each test works in a fresh temporary folder. Other cases
 * cover a sequence file from another machine, unreadable content, a folder that cannot be created,
 * and two processes drawing from one space.
 */
#include "workspace/file_ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support.hpp"
#include "util/log.hpp"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path seq_file(const fs::path& root) { return root / ".vorn" / "id-seq.json"; }

std::string prefix_of(const std::string& id) { return id.substr(0, id.find('-')); }

// The first call already stores next_block 257, so numbers 1 to 256 are taken before they are
// used, and a process that stops early leaves a gap instead of a repeat. The 257th call claims 257
// to 512 and stores 513. Numbers are padded to ten digits but not cut, as the eleven-digit one
// shows.
TEST(FileIds, FreshSpaceStartsAtOneAndClaimsBlocksOf256) {
  TempDir t;
  std::string first = next_file_id(t.path());
  ASSERT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-0000000001"))) << first;
  std::string prefix = prefix_of(first);
  EXPECT_EQ(testing::read_all(seq_file(t.path())),
            "{\"device\":\"" + prefix + "\",\"machine\":\"" + machine_name() + "\",\"next_block\":257}");
  EXPECT_TRUE(fs::exists(t.path() / ".vorn" / "id-seq.lock"));
  std::string id;
  for (int n = 2; n <= 256; ++n) id = next_file_id(t.path());
  EXPECT_EQ(id, prefix + "-0000000256");
  EXPECT_EQ(next_file_id(t.path()), prefix + "-0000000257");
  EXPECT_EQ(testing::read_all(seq_file(t.path())),
            "{\"device\":\"" + prefix + "\",\"machine\":\"" + machine_name() + "\",\"next_block\":513}");
  EXPECT_EQ(format_file_id("abc", 12345678901ull), "abc-12345678901");
}

// The cache holds a block for one space at a time. Asking for b drops the rest of a's block 1 to
// 256, so a continues at 257 and the numbers 2 to 256 stay unused.
TEST(FileIds, AnotherSpaceDropsTheCachedBlock) {
  TempDir a, b;
  std::string a1 = next_file_id(a.path());
  std::string b1 = next_file_id(b.path());
  EXPECT_NE(prefix_of(a1), prefix_of(b1));
  EXPECT_EQ(next_file_id(a.path()), prefix_of(a1) + "-0000000257");
}

// A space folder copied to another machine must not continue the old prefix, or both copies would
// hand out equal ids. The new prefix lets the numbering restart at 1, and the new state is stored
// with next_block 257.
TEST(FileIds, SequenceFromAnotherMachineTakesANewPrefix) {
  TempDir t;
  testing::write_all(seq_file(t.path()), R"({"device":"0badf00d","machine":"elsewhere","next_block":4097})");
  log::Capture capture;
  std::string id = next_file_id(t.path());
  EXPECT_NE(prefix_of(id), "0badf00d");
  EXPECT_EQ(id.substr(8), "-0000000001");
  auto entries = capture.entries();
  auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.code == "id_seq_rehomed"; });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->level, log::Level::Info);
  auto field = [&](const std::string& k) {
    for (const auto& [key, v] : it->fields)
      if (key == k) return v;
    return std::string("<none>");
  };
  EXPECT_EQ(field("from"), "elsewhere");
  EXPECT_EQ(field("to"), machine_name());
  auto persisted = Persisted::from_json(testing::read_all(seq_file(t.path())));
  ASSERT_TRUE(persisted);
  EXPECT_EQ(*persisted, (Persisted{prefix_of(id), machine_name(), 257}));
}

// Key order and unknown keys do not matter here; the matching machine name alone decides that
// prefix and number carry on.
TEST(FileIds, SameMachineContinuesTheSequence) {
  TempDir t;
  testing::write_all(seq_file(t.path()),
                     R"({"next_block":4097,"extra":1,"device":"0badf00d","machine":")" + machine_name() + "\"}");
  EXPECT_EQ(next_file_id(t.path()), "0badf00d-0000004097");
}

// Broken JSON, a missing device and a negative next_block all count as no sequence. The expected
// length 19 is 8 for the prefix, 1 for the dash and 10 for the number.
TEST(FileIds, UnreadableSequenceStartsFreshWithoutAMessage) {
  for (const char* content : {"{not json", R"({"machine":"m","next_block":3})", R"({"device":"d","next_block":-1})"}) {
    TempDir t;
    testing::write_all(seq_file(t.path()), content);
    log::Capture capture;
    std::string id = next_file_id(t.path());
    EXPECT_EQ(id.size(), 19u) << content;
    EXPECT_EQ(id.substr(8), "-0000000001");
    EXPECT_TRUE(capture.entries().empty());
  }
}

TEST(FileIds, NoVornFolderFallsBackToAUuid) {
  TempDir t;
  testing::write_all(t.path() / "file", "x");
  TempDir other;
  // Claims a block for another space first, so the end of the test can show that the failed call
  // left the cache alone.
  std::string cached = next_file_id(other.path());
  log::Capture capture;
  std::string id = next_file_id(t.path() / "file" / "space");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(capture.count_code("id_seq_unavailable"), 1u);
  // The cache still serves the other space.
  EXPECT_EQ(next_file_id(other.path()), prefix_of(cached) + "-0000000002");
}

// Separate processes are needed because the block cache is per process, so only the lock and the
// file keep them apart. With 300 ids each, both must claim a second block while the other may be
// running.
TEST(FileIds, TwoProcessesNeverShareAnId) {
  TempDir t;
  constexpr int kEach = 300;  // more than one block each
  auto out1 = t.path() / "ids1.txt";
  auto out2 = t.path() / "ids2.txt";
  pid_t p1 = testing::spawn_child("next-ids", {(t.path() / "space").string(), std::to_string(kEach), out1.string()});
  pid_t p2 = testing::spawn_child("next-ids", {(t.path() / "space").string(), std::to_string(kEach), out2.string()});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  EXPECT_EQ(testing::wait_child(p1), 0);
  EXPECT_EQ(testing::wait_child(p2), 0);
  std::set<std::string> all;
  std::set<std::string> prefixes;
  for (const auto& out : {out1, out2}) {
    std::istringstream in(testing::read_all(out));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      EXPECT_EQ(line.size(), 19u) << line;
      all.insert(line);
      prefixes.insert(prefix_of(line));
    }
    EXPECT_EQ(n, kEach);
  }
  EXPECT_EQ(all.size(), 2u * kEach);
  // Whichever process comes first picks the prefix, and the other must read it from the file
  // instead of making its own.
  EXPECT_EQ(prefixes.size(), 1u);
  EXPECT_TRUE(all.count(*prefixes.begin() + "-0000000001"));
  EXPECT_TRUE(all.count(*prefixes.begin() + "-0000000257"));
}

}  // namespace
}  // namespace vorn::workspace
