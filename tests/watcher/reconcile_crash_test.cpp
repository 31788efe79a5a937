// A first pass over a large space killed at random moments: whatever moment the kill hits, a
// fresh pass afterwards succeeds, the manifest names only state files that load and hold their
// file's text, and no temporary file of an atomic write is left behind.
//
// The space lives on the build folder's disk (not a memory file system), so the flushes are real.
// VORN_CRASH_SEED repeats a run; the seed is printed either way.

#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "crdt/document.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/manifest.hpp"

using namespace vorn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The default run is small enough for every CI pass; VORN_CRASH_FILES=20000 VORN_CRASH_KILLS=30
// is the long run.
int env_int(const char* name, int fallback) {
  const char* given = std::getenv(name);
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : fallback;
}
const int kFiles = env_int("VORN_CRASH_FILES", 2000);
const int kKills = env_int("VORN_CRASH_KILLS", 8);
constexpr long kTmpfsMagic = 0x01021994;

// A folder on a real disk: below the build folder, or the temporary folder when that is one.
fs::path disk_base() {
  struct statfs st {};
  const char* build = std::getenv("VORN_BINARY_DIR");
  if (build != nullptr && ::statfs(build, &st) == 0 && static_cast<long>(st.f_type) != kTmpfsMagic) return build;
  return fs::temp_directory_path();
}

void make_tree(const fs::path& root, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> size(1024, 4096);
  std::uniform_int_distribution<int> letter(' ', '~');
  for (int i = 0; i < kFiles; ++i) {
    std::string text(static_cast<std::size_t>(size(rng)), ' ');
    for (auto& c : text) c = static_cast<char>(letter(rng));
    text += "\n";
    test::write_all(root / ("folder-" + std::to_string(i / 1000)) / ("file-" + std::to_string(i) + ".txt"), text);
  }
}

// Runs a first pass in a child process; kills it after `delay` unless it ended first. True when
// the child finished its pass on its own.
bool pass_in_child(const fs::path& root, std::chrono::microseconds delay) {
  const pid_t child = ::fork();
  if (child == 0) {
    workspace::SpaceManifest m;
    m.space_id = "crash-space";
    auto events = watcher::reconcile_space(root, m);
    ::_exit(events ? 0 : 3);
  }
  if (child < 0) return false;
  const auto deadline = Clock::now() + delay;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything below ".vorn" that carries the atomic write's temporary prefix.
std::vector<std::string> temp_files_left(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root / ".vorn")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(platform::kAtomicTempPrefix)) out.push_back(entry.path().string());
  }
  return out;
}

// The space after a pass: every entry's state file restores to the file's bytes.
void expect_consistent(const fs::path& root, const workspace::SpaceManifest& m, int round) {
  ASSERT_EQ(m.files.size(), static_cast<std::size_t>(kFiles)) << "round " << round;
  int bad = 0;
  for (const auto& [path, meta] : m.files) {
    auto state_file = crdt::sidecar_path(root, meta.crdt_id);
    ASSERT_TRUE(state_file && *state_file) << path;
    auto bytes = platform::read_file(**state_file);
    std::optional<crdt::Document> doc;
    if (bytes) {
      if (auto restored = crdt::from_state(crdt::Bytes(bytes->begin(), bytes->end())))
        doc.emplace(std::move(*restored));
    }
    if (!doc || crdt::document_text(*doc) != test::read_all(root / path)) {
      if (++bad <= 3) ADD_FAILURE() << "round " << round << ": the state of " << path << " does not hold its text";
    }
  }
  EXPECT_EQ(bad, 0) << "round " << round;
  EXPECT_EQ(temp_files_left(root), std::vector<std::string>{}) << "round " << round;
}

TEST(ReconcileCrash, AFirstPassKilledAnywhereLeavesNoTornState) {
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("VORN_CRASH_SEED")) seed = std::strtoull(given, nullptr, 10);
  std::fprintf(stderr, "crash test seed: %llu (VORN_CRASH_SEED repeats it)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  log::set_level(log::Level::Warn);
  test::TempDir dir = [] {
    test::ScopedEnv tmp("TMPDIR", disk_base().string());
    return test::TempDir("vorn-crash");
  }();
  const fs::path root = dir.path() / "space";
  fs::create_directories(root / ".vorn");
  make_tree(root, rng);

  // How long an undisturbed first pass takes sets the range of the kill moments.
  auto started = Clock::now();
  ASSERT_TRUE(pass_in_child(root, std::chrono::minutes(5)));
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  std::fprintf(stderr, "an undisturbed first pass over %d files: %lld ms\n", kFiles,
               static_cast<long long>(full.count() / 1000));
  // A pass that ends before its kill narrows the range to its own time: the first pass may have
  // been slowed by a machine that is quieter now.
  auto fastest = full;

  int killed = 0;
  for (int round = 1; killed < kKills; ++round) {
    ASSERT_LE(round, 6 * kKills) << "the passes end before the kills (killed " << killed << ")";
    // Start again from a space that was never reconciled.
    fs::remove(workspace::manifest_path(root));
    fs::remove_all(root / ".vorn" / "states");
    std::uniform_int_distribution<long> moment(0, fastest.count());
    const auto pass_started = Clock::now();
    if (pass_in_child(root, std::chrono::microseconds(moment(rng)))) {
      fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - pass_started));
    } else {
      ++killed;
    }

    workspace::SpaceManifest m;
    m.space_id = "crash-space";
    auto events = watcher::reconcile_space(root, m);
    ASSERT_TRUE(events) << "round " << round << ": " << events.error().message;
    auto saved = workspace::SpaceManifest::load(root);
    ASSERT_TRUE(saved && *saved) << "round " << round;
    expect_consistent(root, **saved, round);
    std::fprintf(stderr, "round %d: %d killed so far, %.1f s in\n", round, killed,
                 std::chrono::duration<double>(Clock::now() - started).count());
    if (HasFailure()) return;
  }
}

}  // namespace
