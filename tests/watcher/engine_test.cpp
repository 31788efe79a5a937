#include "watcher/engine.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "runtime/clock.hpp"
#include "support/temp_space.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

using namespace vorn;
using namespace vorn::watcher;
namespace fs = std::filesystem;
using notify::Kind;
using notify::Notification;

namespace {

// ---- classification ----------------------------------------------------------------------------

Notification note(Kind kind, fs::path path, std::optional<std::uint32_t> tracker = std::nullopt) {
  Notification n;
  n.kind = kind;
  n.paths.push_back(std::move(path));
  n.tracker = tracker;
  return n;
}

std::string shown(const std::optional<WatchSignal>& s) {
  if (!s) return "none";
  switch (s->kind) {
    case WatchSignal::Kind::Changed: return "Changed";
    case WatchSignal::Kind::TrashChanged: return "TrashChanged";
    case WatchSignal::Kind::Rename: return "Rename(" + s->from.string() + " -> " + s->to.string() + ")";
  }
  return "?";
}

TEST(ClassifyEvent, NotificationsBecomeSignalsByTheirPathsAndRenameHalves) {
  // The space lives below a folder named ".vorn": only components below the root count.
  const fs::path r = "/data/.vorn/space";
  RenamePairing pairing;
  struct Case {
    Notification n;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {note(Kind::CloseWrite, r / "a.txt"), "Changed"},
      {note(Kind::Create, r / "dir"), "Changed"},
      {note(Kind::Modify, r / ".vorn/states/x.crdt"), "none"},
      {note(Kind::Remove, r / ".vorn"), "none"},
      // A plain rename inside the space.
      {note(Kind::RenameFrom, r / "a.txt", 1), "Changed"},
      {note(Kind::RenameTo, r / "b.txt", 1), "Rename(/data/.vorn/space/a.txt -> /data/.vorn/space/b.txt)"},
      // An atomic write's temporary sibling renamed over its target.
      {note(Kind::RenameFrom, r / ".vorn.tmp.1234", 2), "Changed"},
      {note(Kind::RenameTo, r / "b.txt", 2), "Changed"},
      // Out of ".vorn" into the space, and from the space into the trash.
      {note(Kind::RenameFrom, r / ".vorn/trash/1/c.txt", 3), "none"},
      {note(Kind::RenameTo, r / "c.txt", 3), "Changed"},
      {note(Kind::RenameFrom, r / "d.txt", 4), "Changed"},
      {note(Kind::RenameTo, r / ".vorn/trash/2/d.txt", 4), "Changed"},
      // Inside ".vorn" on both ends.
      {note(Kind::RenameFrom, r / ".vorn/x", 5), "none"},
      {note(Kind::RenameTo, r / ".vorn/y", 5), "none"},
      // Moved in from outside: no source half was seen.
      {note(Kind::RenameTo, r / "in.txt", 77), "Changed"},
      // Halves without a tracker pair through the one slot.
      {note(Kind::RenameFrom, r / "e.txt"), "Changed"},
      {note(Kind::RenameTo, r / "f.txt"), "Rename(/data/.vorn/space/e.txt -> /data/.vorn/space/f.txt)"},
      {note(Kind::RenameTo, r / "g.txt"), "Changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(classify_event(c.n, pairing, r)), c.expected)
        << notify::kind_name(c.n.kind) << " " << c.n.paths[0].string();
  }
  EXPECT_TRUE(pairing.by_tracker.empty());
}

TEST(ClassifyEvent, SourcesThatNeverSeeTheirDestinationAreBounded) {
  RenamePairing pairing;
  for (std::uint32_t i = 0; i < RenamePairing::kMaxPendingRenames + 50; ++i)
    classify_event(note(Kind::RenameFrom, "/s/out" + std::to_string(i), i), pairing, "/s");
  EXPECT_EQ(pairing.by_tracker.size(), RenamePairing::kMaxPendingRenames);
  EXPECT_EQ(
      shown(classify_event(note(Kind::RenameTo, "/s/new", RenamePairing::kMaxPendingRenames + 49), pairing, "/s")),
      "Rename(/s/out1073 -> /s/new)");
}

TEST(HasVornComponent, MatchesTheWholeComponentOnly) {
  EXPECT_TRUE(has_vorn_component(".vorn"));
  EXPECT_TRUE(has_vorn_component("a/.vorn/b"));
  EXPECT_FALSE(has_vorn_component(".vornignore"));
  EXPECT_FALSE(has_vorn_component("a/vorn/.vorn2"));
}

// ---- the engine on a real folder, with the clock in the test's hands ----------------------------
//
// Notifications are real (inotify) and arrive when they arrive; the settle window only passes when
// the test moves the manual clock. The tests assert which events come and in what order.

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = runtime::ManualClock::create();
    auto made = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2, .clock = clock});
    ASSERT_TRUE(made) << made.error();
    rt = std::move(*made);
    fs::create_directories(space.root() / ".vorn/trash");
  }
  void TearDown() override {
    watch.reset();
    rt.reset();
  }

  void start() {
    auto [tx, rx] = runtime::mpsc::channel<WorkspaceEvent>(kDesktopEventCapacity);
    events = std::move(rx);
    auto [first_tx, first_rx] = runtime::watch::channel<bool>(false);
    first_pass.emplace(std::move(first_rx));
    WatchEngineOptions options;
    options.first_pass = std::move(first_tx);
    options.runtime = rt->handle();
    options.max_wait = max_wait;
    auto started = start_watch_engine(space.root(), "space-1", std::move(tx), std::move(options));
    ASSERT_TRUE(started) << started.error();
    watch = std::move(*started);
  }

  // The next event, waiting (in real time) only as a guard against a hang.
  std::optional<WorkspaceEvent> next_event() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      auto got = events.try_recv();
      if (got) return std::move(*got);
      if (got.error() == runtime::mpsc::TryRecvError::Disconnected) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // Lets settle windows pass until `n` events came; returns them as text.
  std::vector<std::string> settle(std::size_t n) {
    std::vector<std::string> out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < limit) {
      auto got = events.try_recv();
      if (got) {
        out.push_back(describe(*got));
        continue;
      }
      if (clock->pending_timers() > 0) clock->advance(kSettleWindow);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

  bool nothing_queued() { return events.size() == 0; }

  test_support::TempSpace space;
  std::shared_ptr<runtime::ManualClock> clock;
  std::unique_ptr<runtime::Runtime> rt;
  runtime::mpsc::Receiver<WorkspaceEvent> events;
  std::optional<runtime::watch::Receiver<bool>> first_pass;
  std::optional<std::chrono::milliseconds> max_wait;
  WatchHandle watch;
};

using Events = std::vector<std::string>;

TEST_F(EngineTest, FirstPassRunsOneSettleWindowAfterOpening) {
  space.write("a.txt", "alpha");
  log::Capture capture;
  start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(clock->advance(kSettleWindow - std::chrono::milliseconds(1)), 0u);
  EXPECT_TRUE(nothing_queued());
  EXPECT_FALSE(fs::exists(workspace::manifest_path(space.root())));
  EXPECT_TRUE(fs::is_directory(space.root() / ".vorn/states"));

  EXPECT_EQ(clock->advance(std::chrono::milliseconds(1)), 1u);
  auto created = next_event();
  ASSERT_TRUE(created);
  EXPECT_EQ(describe(*created), "Created(a.txt)");
  EXPECT_TRUE(fs::exists(workspace::manifest_path(space.root())));
  EXPECT_TRUE(first_pass->value());
}

TEST_F(EngineTest, EverySignalRestartsTheWindow) {
  start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kSettleWindow);  // the first pass: an empty space
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!first_pass->value() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(first_pass->value());

  space.write("b.txt", "bravo");
  ASSERT_TRUE(clock->wait_for_timers(1));
  const auto first_deadline = *clock->next_timer();
  EXPECT_EQ(clock->advance(std::chrono::milliseconds(200)), 0u);

  space.write("c.txt", "charlie");
  while (clock->next_timer().value_or(first_deadline) <= first_deadline && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first window would have ended here; the second signal moved it on.
  EXPECT_EQ(clock->advance(std::chrono::milliseconds(100)), 0u);
  EXPECT_TRUE(nothing_queued());

  // One pass finds both files.
  EXPECT_EQ(settle(2), (Events{"Created(b.txt)", "Created(c.txt)"}));
}

// A file appended to every 200 ms never lets the window end; the pass still comes once the
// burst is as old as the maximum wait, and again for each later stretch of the same burst.
TEST_F(EngineTest, AFileThatKeepsChangingIsReconciledWithinTheMaximumWait) {
  constexpr auto kStep = std::chrono::milliseconds(200);
  constexpr auto kMaxWait = std::chrono::milliseconds(2000);
  max_wait = kMaxWait;
  space.write("log.txt", "line 0\n");
  start();
  ASSERT_EQ(settle(1), (Events{"Created(log.txt)"}));

  int line = 1;
  for (int stretch = 0; stretch < 3; ++stretch) {
    const auto burst_start = clock->now();
    std::optional<WorkspaceEvent> got;
    while (!got && clock->now() - burst_start <= 2 * kMaxWait) {
      const auto written_at = clock->now();
      std::ofstream(space.root() / "log.txt", std::ios::app) << "line " << line++ << "\n";
      // Wait (in real time, as a guard only) until the engine took the change: its timer now ends
      // one window from now, or at the cap, or the pass already ran.
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < guard && events.size() == 0) {
        const auto timer = clock->next_timer();
        if (timer && (*timer == written_at + kSettleWindow || *timer == burst_start + kMaxWait)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      clock->advance(kStep);
      const auto waited = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < waited && events.size() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (events.size() > 0) got = next_event();
    }
    ASSERT_TRUE(got) << "no pass while the file kept changing, stretch " << stretch;
    EXPECT_EQ(describe(*got), "Modified(log.txt)");
    EXPECT_LE(clock->now() - burst_start, kMaxWait + kStep) << "stretch " << stretch;
  }
}

TEST_F(EngineTest, AtomicWriteThroughATemporarySiblingIsNoRename) {
  space.write("a.txt", "alpha");
  start();
  ASSERT_EQ(settle(1), (Events{"Created(a.txt)"}));

  ASSERT_TRUE(platform::atomic_write(space.root() / "a.txt", "alpha, written again"));
  EXPECT_EQ(settle(1), (Events{"Modified(a.txt)"}));
  EXPECT_TRUE(nothing_queued());
}

TEST_F(EngineTest, RenamingAFileIsAnnouncedBeforeTheWindowAndThenByThePass) {
  space.write("a.txt", "alpha");
  start();
  ASSERT_EQ(settle(1), (Events{"Created(a.txt)"}));

  fs::create_directories(space.root() / "sub");
  ASSERT_TRUE(clock->wait_for_timers(1));  // the folder's creation: settling
  clock->advance(kSettleWindow);
  // That pass reports the new empty folder; the rename comes once it has run.
  auto folder = next_event();
  ASSERT_TRUE(folder);
  EXPECT_EQ(describe(*folder), "FolderCreated(sub)");
  fs::rename(space.root() / "a.txt", space.root() / "sub/b.txt");
  // Without moving the clock: the announcement comes while the engine settles.
  auto early = next_event();
  ASSERT_TRUE(early);
  EXPECT_EQ(describe(*early), "Renamed(a.txt -> sub/b.txt)");
  EXPECT_EQ(settle(1), (Events{"Renamed(a.txt -> sub/b.txt)"}));
}

TEST_F(EngineTest, ChangesInTheTrashGiveOnlyTrashChanged) {
  log::Capture capture;
  start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kSettleWindow);  // first pass, no events
  space.write(".vorn/trash/1700000000000-00ab/x.txt", "trashed");
  EXPECT_EQ(settle(1), (Events{"TrashChanged"}));

  // A later change shows that the trash change ran no pass of its own.
  space.write("marker.txt", "m");
  EXPECT_EQ(settle(1), (Events{"Created(marker.txt)"}));
  std::size_t passes = 0;
  for (const auto& e : capture.entries()) passes += e.message.starts_with("Watcher generated") ? 1 : 0;
  EXPECT_EQ(passes, 2u);  // the first pass and the marker's
}

TEST_F(EngineTest, DroppingTheHandleWhileSettlingRunsNoPass) {
  space.write("a.txt", "alpha");
  start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  watch.reset();
  // The engine ends: its event sender goes, no event came, nothing was written.
  EXPECT_FALSE(next_event());
  EXPECT_FALSE(fs::exists(workspace::manifest_path(space.root())));
  EXPECT_FALSE(first_pass->has_changed().has_value());  // dropped without a first pass
}

TEST_F(EngineTest, ASkippedFirstPassStillSetsTheFirstPassSignal) {
  space.write("a.txt", "alpha");
  space.write(".vorn/space-manifest.json", "{ not a manifest");
  log::Capture capture;
  start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kSettleWindow);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!first_pass->value() && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(first_pass->value());
  while (!capture.has_code("reconcile_skipped") && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(capture.has_code("reconcile_skipped"));
  EXPECT_TRUE(nothing_queued());
}

TEST_F(EngineTest, AMissingFolderCannotBeWatched) {
  auto [tx, rx] = runtime::mpsc::channel<WorkspaceEvent>(kSyncEventCapacity);
  WatchEngineOptions options;
  options.runtime = rt->handle();
  auto started = start_watch_engine(space.root() / "missing", "space-1", std::move(tx), std::move(options));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory");
  EXPECT_EQ(rx.try_recv().error(), runtime::mpsc::TryRecvError::Disconnected);
}

}  // namespace
