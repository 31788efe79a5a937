#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "support/real_peer.hpp"
#include "support/test_support.hpp"
#include "watcher/notify.hpp"

using namespace vorn;
using namespace vorn::watcher::notify;
namespace fs = std::filesystem;

namespace {

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("vorn-notify") {}
};

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string show(const Notification& n) {
  std::string s(kind_name(n.kind));
  for (const auto& p : n.paths) s += " " + p.string();
  if (n.tracker) s += " #" + std::to_string(*n.tracker);
  if (!n.reason.empty()) s += " (" + n.reason + ")";
  return s;
}

// A watcher whose handler sends into a bounded channel of 100, as a watch engine's does. The test
// side reads with a generous limit that only guards against a hang; the assertions are about
// which notifications come and in what order, never about how fast.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "space";
    fs::create_directories(root);
  }

  void start(std::size_t capacity = 100) {
    auto [tx, rx] = runtime::mpsc::channel<Notification>(capacity);
    rx_ = std::move(rx);
    auto w = Watcher::start(root, [tx](Notification n) mutable { (void)tx.send_blocking(std::move(n)); });
    ASSERT_TRUE(w) << w.error();
    watcher = std::move(*w);
  }

  std::optional<Notification> next() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      auto got = rx_.try_recv();
      if (got) return std::move(*got);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // Reads until a notification satisfies `pred`; returns everything read before it.
  std::vector<Notification> until(const std::function<bool(const Notification&)>& pred) {
    std::vector<Notification> before;
    for (;;) {
      auto n = next();
      if (!n) {
        ADD_FAILURE() << "no matching notification came";
        return before;
      }
      if (pred(*n)) {
        last = *n;
        return before;
      }
      before.push_back(std::move(*n));
    }
  }

  std::vector<Notification> until(Kind kind, const fs::path& path) {
    return until([&](const Notification& n) { return n.kind == kind && !n.paths.empty() && n.paths[0] == path; });
  }

  // Writes a marker file and reads through its last notification; returns the notifications
  // about anything else read on the way.
  std::vector<Notification> through_marker(const std::string& name) {
    write(root / name, "");
    std::vector<Notification> others;
    for (auto& n : until(Kind::CloseWrite, root / name)) {
      if (n.paths.empty() || n.paths[0] != root / name) others.push_back(std::move(n));
    }
    return others;
  }

  TempDir dir;
  fs::path root;
  std::unique_ptr<Watcher> watcher;
  runtime::mpsc::Receiver<Notification> rx_;
  Notification last;
};

TEST_F(NotifyTest, StartRefusesWhatCannotBeWatched) {
  auto missing = Watcher::start(root / "nope", [](Notification) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  auto fifo = Watcher::start(root / "fifo", [](Notification) {});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Input watch path is neither a file nor a directory.");

  // A relative path is taken from the current folder.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = Watcher::start("space", [](Notification) {});
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ((*relative)->root(), root);
}

TEST_F(NotifyTest, WritesAreReportedAndReadsAreNot) {
  write(root / "a.txt", "old");
  start();
  write(root / "a.txt", "new");
  auto before = until(Kind::CloseWrite, root / "a.txt");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back().kind, Kind::Modify) << show(before.back());

  // Reading, listing and stat'ing produce nothing: the next notification is the marker's.
  {
    std::ifstream in(root / "a.txt");
    std::string s;
    in >> s;
  }
  int fd = ::open((root / "a.txt").c_str(), O_RDONLY);
  ::close(fd);
  for (auto& e : fs::directory_iterator(root)) (void)e.path();
  auto between = through_marker("marker");
  for (const auto& n : between) ADD_FAILURE() << "unexpected " << show(n);

  ::chmod((root / "a.txt").c_str(), 0600);
  until(Kind::Metadata, root / "a.txt");
  fs::remove(root / "a.txt");
  until(Kind::Remove, root / "a.txt");
}

TEST_F(NotifyTest, NewFoldersAreWatchedWithWhatTheyAlreadyHold) {
  fs::create_directories(root / "old/sub");
  start();
  EXPECT_EQ(watcher->watch_count(), 3u);
  write(root / "old/sub/x.txt", "x");
  until(Kind::CloseWrite, root / "old/sub/x.txt");

  // A tree made in one go: files made before the watches landed are reported as created.
  fs::create_directories(root / "new/a/b");
  write(root / "new/a/b/f.txt", "f");
  auto before = until(Kind::Create, root / "new/a/b/f.txt");
  bool saw_folder = false;
  for (const auto& n : before) saw_folder |= n.kind == Kind::Create && n.paths[0] == root / "new" && n.is_dir;
  EXPECT_TRUE(saw_folder);
  // And changes made afterwards deep inside are seen too.
  through_marker("sync1");
  write(root / "new/a/b/g.txt", "g");
  until(Kind::CloseWrite, root / "new/a/b/g.txt");
  EXPECT_EQ(watcher->watch_count(), 6u);
}

TEST_F(NotifyTest, RenameHalvesCarryOneCookie) {
  write(root / "a.txt", "a");
  fs::create_directories(dir.path() / "outside");
  write(dir.path() / "outside/in.txt", "in");
  start();

  fs::rename(root / "a.txt", root / "b.txt");
  auto from = until(Kind::RenameFrom, root / "a.txt");
  Notification source = last;
  ASSERT_TRUE(source.tracker);
  auto n = next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, Kind::RenameTo) << show(*n);
  EXPECT_EQ(n->paths, std::vector<fs::path>{root / "b.txt"});
  EXPECT_EQ(n->tracker, source.tracker);
  EXPECT_EQ(n->paired_from, root / "a.txt");

  // Out of the tree: only the source half. Into it: a destination whose cookie pairs nothing.
  fs::rename(root / "b.txt", dir.path() / "outside/b.txt");
  until(Kind::RenameFrom, root / "b.txt");
  std::uint32_t out_cookie = *last.tracker;
  fs::rename(dir.path() / "outside/in.txt", root / "in.txt");
  auto between = until(Kind::RenameTo, root / "in.txt");
  for (const auto& b : between) EXPECT_NE(b.kind, Kind::RenameTo) << show(b);
  ASSERT_TRUE(last.tracker);
  EXPECT_NE(*last.tracker, out_cookie);
  EXPECT_EQ(last.paired_from, std::nullopt);
}

TEST_F(NotifyTest, ARenamedFolderIsFollowed) {
  fs::create_directories(root / "d/sub");
  start();
  fs::rename(root / "d", root / "e");
  until(Kind::RenameTo, root / "e");
  EXPECT_TRUE(last.is_dir);
  EXPECT_EQ(last.paired_from, root / "d");
  write(root / "e/sub/x.txt", "x");
  auto before = until(Kind::CloseWrite, root / "e/sub/x.txt");
  for (const auto& n : before) {
    EXPECT_EQ(n.paths[0].string().find((root / "d").string() + "/"), std::string::npos) << show(n);
  }
  EXPECT_EQ(watcher->watch_count(), 3u);
}

TEST_F(NotifyTest, AFolderMovedOutIsNoLongerWatched) {
  fs::create_directories(root / "d/sub");
  fs::create_directories(dir.path() / "outside");
  start();
  fs::rename(root / "d", dir.path() / "outside/d");
  until(Kind::RenameFrom, root / "d");
  through_marker("m1");
  write(dir.path() / "outside/d/sub/x.txt", "x");
  write(dir.path() / "outside/d/y.txt", "y");
  auto between = through_marker("m2");
  for (const auto& n : between) ADD_FAILURE() << "unexpected " << show(n);
  EXPECT_EQ(watcher->watch_count(), 1u);
}

TEST_F(NotifyTest, LosingTheRootAsksForARescan) {
  fs::create_directories(root / "d");
  write(root / "d/f.txt", "f");
  start();
  fs::remove_all(root);
  until([](const Notification& n) { return n.kind == Kind::RescanNeeded; });
  EXPECT_EQ(last.reason, "the watched path was removed");
  EXPECT_EQ(last.paths, std::vector<fs::path>{root});
  EXPECT_EQ(watcher->watch_count(), 0u);
}

TEST_F(NotifyTest, MovingTheRootAsksForARescan) {
  start();
  fs::rename(root, dir.path() / "elsewhere");
  until([](const Notification& n) { return n.kind == Kind::RescanNeeded; });
  EXPECT_EQ(last.reason, "the watched path was moved");
}

std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t n = 0;
  in >> n;
  return n;
}

TEST_F(NotifyTest, AnOverflowAsksForARescanAndWatchesAgain) {
  const std::size_t limit = max_queued_events();
  if (limit == 0 || limit > 200'000)
    VORN_SKIP_WITHOUT_PEER("an inotify queue limit this test can overflow (it is " << limit << ")");
  write(root / "a", "");
  write(root / "b", "");
  start();  // nothing reads yet: the handler blocks once 100 notifications wait
  // The watcher's thread takes one read's worth off the kernel queue before it blocks; twice the
  // queue limit overflows it. Alternate two files so the kernel cannot merge consecutive events.
  int fa = ::open((root / "a").c_str(), O_WRONLY);
  int fb = ::open((root / "b").c_str(), O_WRONLY);
  for (std::size_t i = 0; i < 2 * limit + 1000; ++i) {
    ASSERT_EQ(::write(i % 2 ? fb : fa, "x", 1), 1);
  }
  ::close(fa);
  ::close(fb);
  // A folder made while the queue is full gets its watch from the re-walk after the overflow.
  fs::create_directories(root / "late");
  until([](const Notification& n) { return n.kind == Kind::RescanNeeded; });
  EXPECT_EQ(last.reason, "event queue overflowed");
  through_marker("after");
  write(root / "late/x.txt", "x");
  until(Kind::CloseWrite, root / "late/x.txt");
}

TEST_F(NotifyTest, StoppingWithAClosedChannelEndsTheThread) {
  start(1);
  write(root / "a", "1");
  write(root / "b", "2");
  rx_ = runtime::mpsc::Receiver<Notification>();  // the handler's sends now fail at once
  watcher.reset();                                // joins the thread
  SUCCEED();
}

TEST_F(NotifyTest, AWatchedFileAlone) {
  write(root / "f.txt", "1");
  auto [tx, rx] = runtime::mpsc::channel<Notification>(100);
  rx_ = std::move(rx);
  auto w = Watcher::start(root / "f.txt", [tx](Notification n) mutable { (void)tx.send_blocking(std::move(n)); });
  ASSERT_TRUE(w) << w.error();
  watcher = std::move(*w);
  write(root / "f.txt", "2");
  until(Kind::CloseWrite, root / "f.txt");
}

}  // namespace
