// Two `sync_peer` processes on 127.0.0.1 over QUIC: plain file operations on either space folder
// reach the other, also at once and in seeded random rounds, and each process stops cleanly on
// the end of its input or on SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/process.hpp"
#include "support/slowdown.hpp"
#include "support/sync_oracle.hpp"
#include "support/test_support.hpp"
#include "sync/session/helpers.hpp"
#include "util/json.hpp"
#include "workspace/manifest.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls every 20 ms until the condition holds or the limit, stretched by kSlowdown, has passed.
// The call after the loop gives one last chance, so a condition that came true during the final
// sleep still counts. The condition runs at least once and usually many times, so it must be cheap
// and free of side effects.
template <class Cond>
bool eventually(Cond cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit * test::kSlowdown;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Replaces the whole file and makes its missing parent folders, which is how "docs/d.md" brings
// its folder along. Binary mode keeps "\r\n" as written. The stream closes on return, so the bytes
// are out of this process before the next step of a test.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Adds to the end without touching earlier bytes. A missing file is created, a missing folder is
// not.
void append(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

using test::Child;

// One device as the test sees it. Members are destroyed in reverse order, so the process handle
// goes before the two folders that its process works in.
struct Peer {
  test::TempDir data{"vorn-peer-data"};
  test::TempDir space{"vorn-peer-space"};
  std::string id;
  Child process;
  fs::path root() const { return space.path(); }
};

// Files outside ".vorn", the manifest's ids and its deletion records: what must agree.
test::DeviceState disk_state(const fs::path& root) {
  test::DeviceState s;
  test::read_disk(root, s);
  // The load can fail or find no manifest. Ids and deletions then stay empty, so such a device
  // differs from one that has recorded some.
  auto manifest = workspace::SpaceManifest::load(root);
  if (manifest && *manifest) {
    // Keys that end in '/' are left out, so their ids may differ between the devices without
    // failing a comparison.
    for (const auto& [path, meta] : (*manifest)->files)
      if (!path.ends_with('/')) s.manifest_ids[path] = meta.crdt_id;
    // Only the path and the content hash of a deletion are compared; other fields of the record
    // may differ.
    for (const auto& [path, record] : (*manifest)->deleted) s.deletions[path] = record.content_hash;
  }
  return s;
}

// Starts two devices that trust each other and share one space id, with B dialling A. Tests then
// change files under either root as a person would and call converge() to wait for the result.
// They read events from the children's output and the finer detail from "sync_peer.log" in each
// data folder.
class TwoProcesses : public ::testing::Test {
 protected:
  Peer a, b;
  int outputs = 0;
  test::TempDir logs{"vorn-peer-out"};

  // A fresh file per child, so no output overwrites another: the two id runs of SetUp take out-1
  // and out-2, the long-running processes out-3 for A and out-4 for B.
  fs::path next_out() { return logs.path() / ("out-" + std::to_string(++outputs) + ".txt"); }

  // Runs a short process that makes the key in the data folder and prints its id. The long-running
  // process later loads the same key, so the id learned here stays valid. A failure is only an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string print_id(Peer& p) {
    Child c = Child::start({SYNC_PEER_PATH, "--data", p.data.path().string(), "--print-id"}, next_out());
    EXPECT_EQ(c.wait(), 0);
    std::string text = c.output();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // The order matters: both ids must exist before either trust list can name the other, trust and
  // space config must be on disk before the processes read them, and A must be listening before B
  // can be given its address.
  void SetUp() override {
    a.id = print_id(a);
    b.id = print_id(b);
    ASSERT_EQ(a.id.size(), 64u);
    // Runs once per direction, so the trust is mutual. Both folders get the same space id, which
    // makes them two copies of one space.
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      sync::save_trusted_peers(self->data.path(), {other->id});
      workspace::WorkspaceConfig config;
      config.id = "space-processes";
      config.name = "Processes";
      config.created_at = "1700000000";
      workspace::SyncConfig sc;
      sc.enabled = true;
      sc.trusted_peers = std::vector<std::string>{other->id};
      config.sync = sc;
      ASSERT_TRUE(workspace::WorkspaceConfig::save(self->root(), config).has_value());
    }
    a.process = Child::start(
        {SYNC_PEER_PATH, "--data", a.data.path().string(), "--space", a.root().string(), "--listen", "127.0.0.1:0"},
        next_out());
    // A listens on port 0 and the system picks the port, so the real address is known only from
    // the ready event.
    ASSERT_TRUE(eventually([&] { return a.process.event("ready").has_value(); })) << a.process.output();
    const std::string address = (*a.process.event("ready"))["address"];
    b.process = Child::start({SYNC_PEER_PATH, "--data", b.data.path().string(), "--space", b.root().string(),
                              "--listen", "127.0.0.1:0", "--dial", a.id + "@" + address},
                             next_out());
    // B prints this event only after a connect succeeded. It retries by itself, up to 40 times
    // with 250 ms between attempts.
    ASSERT_TRUE(eventually([&] { return b.process.event("dialled").has_value(); })) << b.process.output();
    // The session's handshake is still running when the dial returns; files made meanwhile cross
    // in the handshake, which gives each side its own id for them. Start once it is done.
    ASSERT_TRUE(eventually([&] {
      return test::read_all(a.data.path() / "sync_peer.log").find("Space handshake complete") != std::string::npos &&
             test::read_all(b.data.path() / "sync_peer.log").find("Space handshake complete") != std::string::npos;
    })) << "no handshake";
    std::this_thread::sleep_for(500ms);
  }

  void TearDown() override {
    // Kept for a look after a failure: VORN_SYNC_PEER_KEEP_LOGS=<folder>.
    if (const char* keep = std::getenv("VORN_SYNC_PEER_KEEP_LOGS")) {
      // The error code keeps a failed copy from throwing, so a missing log neither fails the test
      // nor stops the second copy. The target folder must already exist. This runs after passing
      // tests too and under fixed names, so the last test of a run leaves its logs; run one test
      // alone to keep its own.
      std::error_code ec;
      fs::copy_file(a.data.path() / "sync_peer.log", fs::path(keep) / "a.log", fs::copy_options::overwrite_existing,
                    ec);
      fs::copy_file(b.data.path() / "sync_peer.log", fs::path(keep) / "b.log", fs::copy_options::overwrite_existing,
                    ec);
    }
  }

  // Equal for two settle windows in a row.
  ::testing::AssertionResult converge(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string diff;
    int stable = 0;
    while (std::chrono::steady_clock::now() < end) {
      // The two folders are read one after the other, not at one instant, so a change in flight
      // can make a single sample differ or match by chance. Hence the demand for a run of equal
      // samples.
      auto sa = disk_state(a.root()), sb = disk_state(b.root());
      diff = test::describe_difference(sa, sb);
      // Only adds detail to the failure text, as the verdict is the comparison below. The text is
      // rebuilt for each sample, so a time-out reports the last one.
      for (const auto& [path, id] : sa.manifest_ids)
        if (sb.manifest_ids.contains(path) && sb.manifest_ids.at(path) != id)
          diff += "  id of " + path + ": " + id + " vs " + sb.manifest_ids.at(path) + "\n";
      if (sa == sb) {
        // Eight equal samples with 100 ms between them span at least 0.7 s. One difference starts
        // the count again from zero.
        if (++stable >= 8) return ::testing::AssertionSuccess();
      } else {
        stable = 0;
      }
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << diff;
  }
};

TEST_F(TwoProcesses, PlainFileOperationsConvergeAndBothStopCleanly) {
  put(a.root() / "a.md", "from a\n");
  put(b.root() / "crlf.md", "x\r\ny\r\n");
  ASSERT_TRUE(converge());
  // Each side now edits the file that the other one made, so changes must flow against the
  // direction of creation.
  append(b.root() / "a.md", "b was here\n");
  put(a.root() / "crlf.md", "x\r\ny\r\nz\r\n");
  put(a.root() / "docs" / "d.md", "in docs\n");
  ASSERT_TRUE(converge());
  EXPECT_EQ(test::read_all(b.root() / "crlf.md"), "x\r\ny\r\nz\r\n");
  EXPECT_EQ(test::read_all(a.root() / "a.md"), "from a\nb was here\n");
  // A file rename on one side and a folder rename on the other happen without waiting in between,
  // so they cross.
  fs::rename(b.root() / "a.md", b.root() / "moved.md");
  fs::rename(a.root() / "docs", a.root() / "papers");
  ASSERT_TRUE(converge());
  fs::remove(a.root() / "crlf.md");
  fs::remove_all(b.root() / "papers");
  ASSERT_TRUE(converge());
  // The text from both devices must have survived the rename. The checks read A because the rename
  // and the folder's removal were made on B.
  EXPECT_EQ(test::read_all(a.root() / "moved.md"), "from a\nb was here\n");
  EXPECT_FALSE(fs::exists(a.root() / "papers" / "d.md"));

  // The end of input stops one, SIGTERM the other.
  b.process.signal(SIGTERM);
  EXPECT_EQ(b.process.wait(), 0);
  EXPECT_EQ(a.process.wait(), 0);
  EXPECT_TRUE(a.process.event("stopped").has_value()) << a.process.output();
  EXPECT_TRUE(b.process.event("stopped").has_value()) << b.process.output();
  // A was started without --dial, so this event shows that the accepting side reports the
  // connection as well.
  EXPECT_TRUE(a.process.event("sync-peer-connected").has_value());
}

// The watcher lines of a device's log that report a change of its own folder.
std::vector<std::string> local_change_lines(const Peer& p) {
  // Reads the log from the start of the process, so earlier changes count too. A line is listed
  // once per phrase it contains.
  std::vector<std::string> out;
  std::istringstream log(test::read_all(p.data.path() / "sync_peer.log"));
  for (std::string line; std::getline(log, line);) {
    for (const char* what : {"file created: ", "file modified: ", "file renamed: ", "file deleted: "})
      if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Every text of `texts` is in some file of the device.
::testing::AssertionResult holds_all(const Peer& p, const std::vector<std::string>& texts) {
  // Joins the files outside ".vorn" into one text. Which file holds a text does not matter, so a
  // merged file and two separate files both pass. The newline between files keeps a match from
  // spanning two of them.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(p.root())) {
    if (e.path().string().find("/.vorn") != std::string::npos) continue;
    if (e.is_regular_file()) all += test::read_all(e.path()) + "\n";
  }
  for (const auto& t : texts)
    if (all.find(t) == std::string::npos) return ::testing::AssertionFailure() << "'" << t << "' lost";
  return ::testing::AssertionSuccess();
}

TEST_F(TwoProcesses, AFileThatKeepsChangingReachesThePeerWhileItChanges) {
  const fs::path log_a = a.root() / "growing.md";
  put(log_a, "line 0\n");
  ASSERT_TRUE(converge());
  // One line every 0.2 s for at most 40 s, which holds the settle window open the whole time;
  // the peer must see the file grow, again and again, before the writing stops.
  std::atomic<bool> stop{false};
  std::atomic<int> written{1};
  std::thread writer([&] {
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      append(log_a, "line " + std::to_string(written.load()) + "\n");
      ++written;
    }
    // Also ends the reading loop below when the 40 s run out, and lets the test tell that case
    // from having seen enough growth.
    stop = true;
  });
  std::set<std::size_t> sizes_seen;
  int growths_while_writing = 0;
  const auto started = std::chrono::steady_clock::now();
  while (!stop && growths_while_writing < 3) {
    const std::string seen = test::read_all(b.root() / "growing.md");
    if (!seen.empty() && seen.back() == '\n' && sizes_seen.insert(seen.size()).second && sizes_seen.size() > 1) {
      // The peer's copy was read first and ours only grows, so ours must begin with it. Reading in
      // the other order could fail on a line that arrived in between.
      EXPECT_EQ(test::read_all(log_a).substr(0, seen.size()), seen) << "the peer's copy is no prefix of ours";
      ++growths_while_writing;
      std::printf("the peer's copy grew to %zu bytes after %.1f s of writing\n", seen.size(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::this_thread::sleep_for(20ms);
  }
  // Must be taken before the next line sets the flag, which would hide whether the writer was
  // still running.
  const bool still_writing = !stop;
  stop = true;
  // The join comes before any ASSERT, since returning early with a joinable thread would end the
  // test program.
  writer.join();
  EXPECT_GE(growths_while_writing, 3) << "the peer's copy did not follow while the file kept changing";
  EXPECT_TRUE(still_writing);
  ASSERT_TRUE(converge());
}

TEST_F(TwoProcesses, TheSamePathCreatedOnBothDevicesConvergesWithBothTexts) {
  // Changes elsewhere on A keep its settle window open (up to the maximum wait), so that B's
  // creation reaches A while A's own file is there but no pass of A has recorded it yet.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // At most 100 writes, about 10 s. The test raises the flag after some 3.3 s, so the cap
    // matters only if the main thread is held up.
    for (int i = 0; !stop && i < 100; ++i) {
      put(a.root() / "busy.md", "busy " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  put(a.root() / "same.md", "written on a\n");
  put(b.root() / "same.md", "written on b\n");
  std::this_thread::sleep_for(3s);
  stop = true;
  busy.join();
  ASSERT_TRUE(converge());
  for (Peer* p : {&a, &b}) EXPECT_TRUE(holds_all(*p, {"written on a", "written on b"}));
  // Both devices go on editing the one file.
  append(a.root() / "same.md", "appended on a\n");
  // Waiting here keeps the two appends apart: B edits only once it holds A's line, so this part
  // tests continued syncing and not another conflict.
  ASSERT_TRUE(converge());
  EXPECT_NE(test::read_all(b.root() / "same.md").find("appended on a"), std::string::npos);
  append(b.root() / "same.md", "appended on b\n");
  ASSERT_TRUE(converge());
  EXPECT_NE(test::read_all(a.root() / "same.md").find("appended on b"), std::string::npos);
}

TEST_F(TwoProcesses, FilesRenamedRightAfterTheirCreationReachThePeerAndKeepSyncing) {
  // Gaps around one settle window, where the first pass may list the file just before it moves.
  std::vector<std::string> texts;
  // Nine gaps from 250 to 450 ms in steps of 25, each with names of its own, so a failure tells
  // which timing broke.
  for (int gap = 250; gap <= 450; gap += 25) {
    const std::string n = std::to_string(gap);
    put(a.root() / ("early-" + n + ".md"), "made " + n + "\n");
    texts.push_back("made " + n);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    fs::rename(a.root() / ("early-" + n + ".md"), a.root() / ("late-" + n + ".md"));
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(converge());
  for (int gap = 250; gap <= 450; gap += 25) {
    const std::string n = std::to_string(gap);
    EXPECT_TRUE(fs::exists(b.root() / ("late-" + n + ".md"))) << n;
    // Editing after the rename checks that the file still syncs under its new name, beyond having
    // arrived once.
    append(a.root() / ("late-" + n + ".md"), "edited " + n + "\n");
    texts.push_back("edited " + n);
  }
  ASSERT_TRUE(converge());
  for (Peer* p : {&a, &b}) EXPECT_TRUE(holds_all(*p, texts));
  EXPECT_EQ(test::read_all(b.data.path() / "sync_peer.log").find("the edit is lost"), std::string::npos);
}

TEST_F(TwoProcesses, APeersRenameRightAfterItsCreationIsNoEditHere) {
  // Five gaps from 400 to 600 ms. Unlike the test above there is no pause after a rename, so the
  // next creation follows at once.
  for (int gap = 400; gap <= 600; gap += 50) {
    const std::string n = std::to_string(gap);
    put(a.root() / ("new-" + n + ".md"), "text " + n + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    fs::rename(a.root() / ("new-" + n + ".md"), a.root() / ("moved-" + n + ".md"));
  }
  ASSERT_TRUE(converge());
  std::this_thread::sleep_for(1s);  // a late pass of B would report its echo now
  ASSERT_TRUE(converge());
  // B changed nothing: every change its watcher reported as its own is an echo.
  const auto echoes = local_change_lines(b);
  // The message, with its front(), is evaluated only when the check fails, which means the list is
  // not empty.
  EXPECT_TRUE(echoes.empty()) << echoes.size() << " echoes, the first: " << echoes.front();
}

TEST_F(TwoProcesses, SeededRandomRoundsConverge) {
  std::uint64_t seed = std::random_device{}();
  // Replays the random draws of a failed run. The file picks also depend on the order in which the
  // directory lists its entries, so the same seed need not repeat every step exactly.
  if (const char* s = std::getenv("VORN_CONVERGE_SEED")) seed = std::strtoull(s, nullptr, 10);
  int rounds = 3;
  if (const char* r = std::getenv("VORN_CONVERGE_ROUNDS")) rounds = std::atoi(r);
  SCOPED_TRACE("VORN_CONVERGE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  int next = 0;
  std::vector<std::string> tokens;
  put(a.root() / "seed.md", "seed\n");
  ASSERT_TRUE(converge()) << "seed " << seed;
  for (int round = 0; round < rounds; ++round) {
    // Both devices act before the wait, so their changes are concurrent and may hit the same file.
    for (Peer* p : {&a, &b}) {
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(p->root()))
        if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path().filename().string());
      // One draw in six creates, four append and one renames. The draw is made even when there is
      // no file and a creation is forced.
      const int op = static_cast<int>(rng() % 6);
      const std::string t = "tok" + std::to_string(next++);
      if (files.empty() || op == 0) {
        // The counter has moved on since the token was made: from 0 it gives "tok0" in "n1.md".
        // Both devices share it, so names do not repeat and a rename cannot land on an existing
        // file.
        put(p->root() / ("n" + std::to_string(next) + ".md"), t + "\n");
        tokens.push_back(t);
      } else if (op < 5) {
        append(p->root() / files[rng() % files.size()], t + "\n");
        tokens.push_back(t);
      } else {
        fs::rename(p->root() / files[rng() % files.size()], p->root() / ("r" + std::to_string(next) + ".md"));
      }
    }
    ASSERT_TRUE(converge(90s)) << "round " << round << ", seed " << seed;
  }
  // Nothing was deleted: every token is somewhere on each side.
  for (Peer* p : {&a, &b}) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(p->root()))
      if (e.is_regular_file()) all += test::read_all(e.path());
    for (const auto& t : tokens) EXPECT_NE(all.find(t), std::string::npos) << t << " lost, seed " << seed;
  }
  // Equal folders alone would not show that a session broke off on the way, so the logs are
  // searched for it as well.
  for (Peer* p : {&a, &b})
    EXPECT_EQ(test::read_all(p->data.path() / "sync_peer.log").find("stream_deltas_ended"), std::string::npos)
        << "a session ended, seed " << seed;
}

}  // namespace
}  // namespace vorn
