#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/anti_loop.hpp"
#include "workspace/own_writes.hpp"

using namespace vorn::workspace;

namespace {

constexpr const char* kPath = "/home/u/space/notes/a.md";

// One step of a scenario on a fresh registry.
struct Step {
  enum Op { Expect, Withdraw, Event } op;
  bool echo = false;  // for Event: the answer it must give
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::uint64_t> expected, consumed;  // the counts at the end
};

TEST(AntiLoop, CreditScenarios) {
  const Scenario scenarios[] = {
      {"three credits are used up by one event",
       {{Step::Expect}, {Step::Expect}, {Step::Expect}, {Step::Event, true}, {Step::Event, false}},
       3,
       3},
      {"a withdraw with no credit leaves the key at 0", {{Step::Withdraw}, {Step::Event, false}}, 0, std::nullopt},
      {"credit, echo, withdraw brings both counts to 0", {{Step::Expect}, {Step::Event, true}, {Step::Withdraw}}, 0, 0},
      {"a withdrawn credit makes no echo", {{Step::Expect}, {Step::Withdraw}, {Step::Event, false}}, 0, std::nullopt},
      {"an event with no credit is no echo", {{Step::Event, false}}, std::nullopt, std::nullopt},
      {"a new credit after an echo counts again",
       {{Step::Expect}, {Step::Event, true}, {Step::Expect}, {Step::Event, true}, {Step::Event, false}},
       2,
       2},
  };
  for (const auto& s : scenarios) {
    AntiLoop registry;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      switch (step.op) {
        case Step::Expect: anti_loop_expect_write(registry, kPath); break;
        case Step::Withdraw: anti_loop_withdraw(registry, kPath); break;
        case Step::Event: EXPECT_EQ(anti_loop_is_echo(registry, kPath), step.echo) << s.name << ", step " << i; break;
      }
    }
    EXPECT_EQ(registry.expected_count(kPath), s.expected) << s.name;
    EXPECT_EQ(registry.consumed_count(kPath), s.consumed) << s.name;
  }
}

TEST(AntiLoop, PathKeys) {
  struct Case {
    const char* credited;
    const char* asked;
    bool same;
  } cases[] = {
      {"\\\\?\\C:\\space\\a.txt", "C:/space/a.txt", true},
      {"\\\\?\\UNC\\server\\share\\a.txt", "//server/share/a.txt", true},
      {"C:\\space\\a.txt", "C:/space/a.txt", true},
      {"C:/space/a.txt", "C:/Space/a.txt", false},
      {"/srv/space/a.txt", "/srv/space/A.txt", false},
      {"/srv/space/dir/", "/srv/space/dir", false},  // no trimming
  };
  for (const auto& c : cases) {
    AntiLoop registry;
    anti_loop_expect_write(registry, c.credited);
    EXPECT_EQ(anti_loop_is_echo(registry, c.asked), c.same) << c.credited << " vs " << c.asked;
  }
}

TEST(AntiLoop, TakingTheWrittenHashUsesUpTheCredits) {
  AntiLoop registry;
  EXPECT_EQ(anti_loop_take_written_hash(registry, kPath), std::nullopt);
  anti_loop_expect_write(registry, kPath);
  anti_loop_expect_write(registry, kPath);
  registry.record_written_hash("\\\\?\\/home/u/space/notes/a.md", "ab");
  registry.record_written_hash(kPath, "cd");  // replaces the earlier record of the same key
  EXPECT_EQ(anti_loop_take_written_hash(registry, kPath), "cd");
  EXPECT_EQ(registry.consumed_count(kPath), 2u);
  EXPECT_FALSE(anti_loop_is_echo(registry, kPath));
  EXPECT_EQ(anti_loop_take_written_hash(registry, kPath), std::nullopt);
  anti_loop_expect_write(registry, kPath);
  EXPECT_TRUE(anti_loop_is_echo(registry, kPath));

  registry.record_written_hash(kPath, "ef");
  registry.forget(kPath);
  EXPECT_EQ(registry.expected_count(kPath), std::nullopt);
  EXPECT_EQ(registry.consumed_count(kPath), std::nullopt);
  EXPECT_FALSE(registry.has_written_hash(kPath));
}

// A hold covers the passes begun when it was taken and as many more as asked; it lapses once
// events of a later pass are handled, and the credits it left are retired then.
TEST(AntiLoop, AHoldCoversItsPassesAndLapsesAfter) {
  for (std::uint64_t later : {0u, 1u}) {
    SCOPED_TRACE("later passes: " + std::to_string(later));
    AntiLoop registry;
    const std::uint64_t began = registry.begin_pass();
    anti_loop_expect_write(registry, kPath);
    registry.hold(kPath, later);
    EXPECT_TRUE(registry.held_for_pass(kPath, began));
    EXPECT_EQ(registry.held_for_pass(kPath, began + 1), later == 1);
    EXPECT_FALSE(registry.held_for_pass(kPath, began + 2));
    const std::uint64_t next = registry.begin_pass();
    registry.pass_seen(next, "/home/u/space");
    // Not lapsed yet: the credit still answers for an event of the next pass.
    EXPECT_EQ(registry.held_for_pass(kPath, next), later == 1);
    EXPECT_EQ(registry.consumed_count(kPath).value_or(0), later == 1 ? 0u : 1u);
    registry.pass_seen(registry.begin_pass(), "/home/u/space");
    EXPECT_FALSE(registry.held_for_pass(kPath, next));
    EXPECT_FALSE(anti_loop_is_echo(registry, kPath)) << "the credit left by the hold is retired";
  }
}

// The sync engine's watcher loop and the front-end's forwarder each use up credits in a count of
// their own while both watch the path's space; a reader that does not watch it follows the other.
TEST(AntiLoop, TwoReadersEachSeeTheEchoOfOneWrite) {
  using R = AntiLoop::Reader;
  auto registry = std::make_shared<AntiLoop>();
  const char* other_space = "/home/u/space-2/a.md";  // a sibling folder is another space
  {
    auto sync = watch_credits(registry, R::Sync, "/home/u/space/");
    auto frontend = watch_credits(registry, R::Frontend, "/home/u/space");
    anti_loop_expect_write(*registry, kPath);
    anti_loop_expect_write(*registry, kPath);
    EXPECT_TRUE(registry->is_echo(kPath, R::Frontend));
    EXPECT_FALSE(registry->is_echo(kPath, R::Frontend));
    EXPECT_EQ(registry->consumed_count(kPath), std::nullopt) << "the sync count is its own";
    EXPECT_TRUE(anti_loop_is_echo(*registry, kPath));
    EXPECT_FALSE(anti_loop_is_echo(*registry, kPath));

    // A withdrawn credit comes off both counts.
    anti_loop_expect_write(*registry, kPath);
    EXPECT_TRUE(anti_loop_is_echo(*registry, kPath));
    anti_loop_withdraw(*registry, kPath);
    EXPECT_EQ(registry->consumed_count(kPath, R::Sync), 2u);
    EXPECT_EQ(registry->consumed_count(kPath, R::Frontend), 2u);
    EXPECT_FALSE(registry->is_echo(kPath, R::Frontend));

    // Taking the sync layer's hash uses up only the sync engine's credits.
    anti_loop_expect_write(*registry, kPath);
    registry->record_written_hash(kPath, "ab");
    EXPECT_EQ(anti_loop_take_written_hash(*registry, kPath), "ab");
    EXPECT_FALSE(anti_loop_is_echo(*registry, kPath));
    EXPECT_TRUE(registry->is_echo(kPath, R::Frontend));

    // Outside the watched space one count serves both, as with a single reader.
    anti_loop_expect_write(*registry, other_space);
    EXPECT_TRUE(registry->is_echo(other_space, R::Frontend));
    EXPECT_FALSE(anti_loop_is_echo(*registry, other_space));
  }
  // With only the forwarder watching, its questions use up the sync engine's credits too, so a
  // watcher loop started later does not take an outside edit for an old write's echo.
  auto frontend = watch_credits(registry, R::Frontend, "/home/u/space");
  anti_loop_expect_write(*registry, kPath);
  EXPECT_TRUE(registry->is_echo(kPath, R::Frontend));
  auto sync = watch_credits(registry, R::Sync, "/home/u/space");
  EXPECT_FALSE(anti_loop_is_echo(*registry, kPath));
  registry->forget(kPath);
  EXPECT_EQ(registry->consumed_count(kPath, R::Frontend), std::nullopt);
}

TEST(OwnWrites, RelativePathBeneathTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> relative;
  } cases[] = {
      {"/home/u/space", "/home/u/space/notes/day/a.md", "notes/day/a.md"},
      {"/home/u/space/", "/home/u/space/a.md", "a.md"},
      {"C:\\Users\\u\\Space", "\\\\?\\C:\\Users\\u\\Space\\notes\\A.md", "notes/A.md"},
      {"/home/u/space", "/home/u/space", std::nullopt},
      {"/home/u/space", "/home/u/space/", std::nullopt},
      {"/home/u/space", "/home/u/space-2/a.md", std::nullopt},
      {"/home/u/space", "/home/u/SPACE/a.md", std::nullopt},  // another folder on Linux
      {"C:/space", "D:/space/a.md", std::nullopt},
      {"", "/home/u/space-b/notes.txt", std::nullopt},  // a manager without a space names nothing
      {"", "notes.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(own_write_relative_path(c.root, c.path), c.relative) << c.root << " | " << c.path;
  }
}

TEST(OwnWrites, ChannelIsSharedAndDropsItemsNobodyListensFor) {
  auto tx = own_writes_channel();
  EXPECT_FALSE(tx.send(OwnWrite{"/s/lost.md", {1}, false}));  // nobody subscribed: lost without error
  auto rx = own_writes_channel().subscribe();
  ASSERT_TRUE(tx.send(OwnWrite{"/s/a.md", {1, 2}, true}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (OwnWrite{"/s/a.md", {1, 2}, true}));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
