/*
 * Checks that file locks exclude other threads and other processes, and that shared locks admit
 * each other but no exclusive one. Some tests try a lock with NoWait while it is held and look at
 * the refusal. The others have several writers raise one counter file under a blocking lock, where
 * a lost update shows up as a total that is too low.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"

using namespace vorn::platform;
namespace fs = std::filesystem;

namespace {
// The tag and the process id keep tests and parallel runs apart; clearing first removes what an
// earlier run with the same id may have left.
fs::path fresh_dir(const char* tag) {
  auto d = fs::temp_directory_path() / (std::string("vorn-lock-") + tag + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Adds one to the number in `counter`, under the exclusive lock on `lockfile`, with a gap
// between read and write that makes a missing exclusion visible.
void locked_increment(const fs::path& lockfile, const fs::path& counter) {
  auto lock = FileLock::acquire(lockfile, LockMode::Exclusive, LockWait::Block);
  ASSERT_TRUE(lock) << lock.error().message;
  int n = 0;
  // A counter file that cannot be read, as before the first increment, counts as 0.
  if (auto text = read_file(counter)) n = std::stoi(*text);
  std::this_thread::yield();
  ASSERT_TRUE(replace_file(counter, std::to_string(n + 1)));
}
}  // namespace

TEST(FileLock, ExcludesAnotherThreadOfTheSameProcess) {
  auto dir = fresh_dir("t");
  auto held = FileLock::acquire(dir / "l", LockMode::Exclusive, LockWait::NoWait);
  ASSERT_TRUE(held);
  std::thread([&] {
    auto second = FileLock::acquire(dir / "l", LockMode::Exclusive, LockWait::NoWait);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().would_block);
    auto shared = FileLock::acquire(dir / "l", LockMode::Shared, LockWait::NoWait);
    EXPECT_FALSE(shared);
  }).join();
  held->release();
  std::thread([&] { EXPECT_TRUE(FileLock::acquire(dir / "l", LockMode::Exclusive, LockWait::NoWait)); }).join();
  fs::remove_all(dir);
}

TEST(FileLock, SharedLocksCoexistAndExcludeExclusive) {
  auto dir = fresh_dir("s");
  auto a = FileLock::acquire(dir / "l", LockMode::Shared, LockWait::NoWait);
  auto b = FileLock::acquire(dir / "l", LockMode::Shared, LockWait::NoWait);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(FileLock::acquire(dir / "l", LockMode::Exclusive, LockWait::NoWait));
  fs::remove_all(dir);
}

TEST(FileLock, ThreadsIncrementingUnderTheLockLoseNothing) {
  auto dir = fresh_dir("c");
  constexpr int kThreads = 4, kRounds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) locked_increment(dir / "l", dir / "n");
    });
  for (auto& t : threads) t.join();
  // 4 threads of 100 rounds must give exactly 400.
  EXPECT_EQ(*read_file(dir / "n"), std::to_string(kThreads * kRounds));
  fs::remove_all(dir);
}

TEST(FileLock, ExcludesAnotherProcess) {
  auto dir = fresh_dir("p");
  constexpr int kRounds = 150;
  {
    // The inner block ends this lock before the second fork, after which both processes wait for
    // the same lock.
    auto held = FileLock::acquire(dir / "l", LockMode::Exclusive, LockWait::NoWait);
    ASSERT_TRUE(held);
    pid_t child = fork();
    if (child == 0) {
      auto other = FileLock::acquire(dir / "l", LockMode::Exclusive, LockWait::NoWait);
      // Status 0 means the lock was refused because it was held, not for another error. _exit
      // leaves without running the test framework's teardown in the child.
      _exit(!other && other.error().would_block ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < kRounds; ++i) locked_increment(dir / "l", dir / "n");
    // A failed assertion in the child is recorded only in the child's memory, so the exit status
    // has to carry it to the parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  for (int i = 0; i < kRounds; ++i) locked_increment(dir / "l", dir / "n");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*read_file(dir / "n"), std::to_string(2 * kRounds));
  fs::remove_all(dir);
}
