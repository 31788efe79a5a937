/*
 * Checks that VORN_TRY and VORN_CO_TRY hand on a value and return early with the first error, in a
 * plain function and then in coroutines run by a two-worker runtime. The small producers succeed
 * or fail on request, and the reached counter shows how many steps were passed before the return.
 * The values carry a Tracked, whose shared counters must end at zero in both tests: no object left
 * alive, none destroyed twice.
 */
#include "util/expected.hpp"

#include <gtest/gtest.h>

#include <string>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace {

using vorn::Expected;

// Counts live objects and notices a second destruction of one object (what g++ 12's coroutine
// miscompilations do); the heap string makes AddressSanitizer see it too.
struct Tracked {
  static inline int live = 0;
  static inline int destroyed_twice = 0;
  std::string text;
  // Cleared by the destructor, so a second destructor run on the same object finds it false.
  // Copies and moves do not take it over; a new object starts with true.
  bool alive = true;
  // The 40 dots push the text past the usual small-string buffer and onto the heap. They also add
  // 40 to the length each time a Tracked is built from text.
  explicit Tracked(std::string t) : text(std::move(t) + std::string(40, '.')) { ++live; }
  Tracked(const Tracked& o) : text(o.text) { ++live; }
  // A moved-from object still gets destroyed, so a move has to count as one more live object.
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() {
    if (!alive) ++destroyed_twice;
    alive = false;
    --live;
  }
};

Expected<Tracked> make(bool ok, std::string text) {
  if (!ok) return std::unexpected("no " + text);
  return Tracked(std::move(text));
}

Expected<> check(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return {};
}

// With first_ok true and second_ok false, the first step passes, reached becomes 1, and make's
// error "no plain" is returned before the second increment.
Expected<std::string> plain(bool first_ok, bool second_ok, int& reached) {
  VORN_TRY(check(first_ok));
  ++reached;
  VORN_TRY(auto value, make(second_ok, "plain"));
  ++reached;
  // Cuts off the dots that Tracked appended, leaving "plain".
  return value.text.substr(0, 5);
}

TEST(Expected, TryPassesTheValueAndStopsAtTheFirstError) {
  struct Case {
    bool first, second;
    Expected<std::string> want;
    int reached;
  };
  const Case cases[] = {
      {true, true, std::string("plain"), 2},
      {false, true, std::unexpected(std::string("refused")), 0},
      {true, false, std::unexpected(std::string("no plain")), 1},
  };
  for (const auto& c : cases) {
    int reached = 0;
    EXPECT_EQ(plain(c.first, c.second, reached), c.want);
    EXPECT_EQ(reached, c.reached);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::destroyed_twice, 0);
}

asio::awaitable<Expected<Tracked>> produce(bool ok, std::string text) {
  co_await vorn::runtime::sleep(std::chrono::milliseconds(0));  // a real suspension before the value
  co_return make(ok, std::move(text));
}

asio::awaitable<Expected<>> produce_void(bool ok) {
  co_await vorn::runtime::sleep(std::chrono::milliseconds(0));
  co_return check(ok);
}

// Both forms, awaiting a coroutine that suspends, with a value that owns heap memory, and an
// error that changes the value type on its way up.
asio::awaitable<Expected<std::size_t>> chain(bool first_ok, bool second_ok, int& reached) {
  VORN_CO_TRY(co_await produce_void(first_ok));
  ++reached;
  VORN_CO_TRY(auto value, co_await produce(second_ok, std::string("coroutine")));
  ++reached;
  // The 49 characters of value.text, "coroutine" plus 40 dots, go into a new Tracked that appends
  // 40 more, so the final size is 89.
  VORN_CO_TRY(auto again, co_await produce(true, value.text));
  ++reached;
  co_return again.text.size();
}

TEST(Expected, CoroutineTryUnderTheRuntime) {
  auto rt = vorn::runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1}).value();
  struct Case {
    bool first, second;
    Expected<std::size_t> want;
    int reached;
  };
  const Case cases[] = {
      {true, true, std::size_t{9 + 40 + 40}, 3},
      {false, true, std::unexpected(std::string("refused")), 0},
      {true, false, std::unexpected(std::string("no coroutine")), 1},
  };
  for (const auto& c : cases) {
    int reached = 0;
    // The result is nested: the outer layer tells whether block_on itself succeeded, the inner one
    // is what chain returned. An expected refusal is therefore an inner error, and the outer
    // assertion still holds.
    auto got = rt->block_on(chain(c.first, c.second, reached));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(reached, c.reached);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::destroyed_twice, 0);
}

}  // namespace
