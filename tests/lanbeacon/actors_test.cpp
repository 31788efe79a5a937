// The actors on a manual clock: the peer table's expiry and the sender's first cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "actors.hpp"
#include "lanbeacon/timing.hpp"
#include "runtime/clock.hpp"
#include "util/log.hpp"

namespace vorn::lanbeacon {
namespace {

using namespace std::chrono_literals;

// Polls in real time, up to 500 × 5 ms = 2.5 s, because the actors run on worker threads even
// though their timers follow the manual clock. The last call after the loop catches a condition
// that came true during the final sleep. The predicate runs on the test's thread, so it has to
// take the lock of whatever it reads.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Dereferences the parse result unchecked, so the text must be a valid address literal.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The clock is declared first because the runtime's initializer reads it. Members are destroyed in
// reverse order, so the runtime goes before this reference to the clock.
struct ClockRuntime {
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create({.worker_threads = 2, .clock = clock}).value();
};

// Records what reaches the discovery callback and the subscriber.
struct Recorder {
  // Guards both vectors: the actors append on worker threads while the test polls and reads.
  std::mutex mu;
  std::vector<std::pair<std::string, Peer>> calls;
  std::vector<std::uint64_t> counts;
  // Captures this, so the recorder has to outlive the tasks that may still call it. Tests
  // therefore declare it before the ClockRuntime.
  Callback callback() {
    return [this](const std::string& id, const Peer& p) {
      std::lock_guard lk(mu);
      calls.emplace_back(id, p);
    };
  }
  // Builds a reference over a plain function instead of a running actor, so counts are recorded as
  // they are sent and no mailbox delays them. The caller picks the id, which lets a test subscribe
  // the same actor twice.
  actor::Ref<std::uint64_t> subscriber(actor::ActorId id) {
    auto send = std::make_shared<const std::function<actor::SendResult(std::uint64_t &&)>>([this](std::uint64_t&& n) {
      std::lock_guard lk(mu);
      counts.push_back(n);
      return actor::SendResult::Sent;
    });
    return actor::Ref<std::uint64_t>(id, std::make_shared<const std::string>("probe"), send);
  }
  std::size_t call_count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

// Runs the peer table alone, without a sender or sockets, with the 700 ms and 2.5 that the tests
// also pass to tick_period and expiry_time; the two places must stay in step. The task's handle
// goes into tasks so that the test can abort the actor at its end.
actor::Ref<updater::Input> start_updater(ClockRuntime& c, Recorder& r, std::size_t max_peers,
                                         std::vector<runtime::JoinHandle<void>>& tasks) {
  actor::Body<updater::Input> body = [cb = r.callback(), max_peers](actor::Cell<updater::Input> cell) {
    return run_updater(std::move(cell), 700ms, 2.5f, cb, max_peers, std::make_shared<detail::CallbackGate>());
  };
  auto [ref, task] =
      actor::start<updater::Input>(c.rt->handle(), "updater", actor::kMailboxCapacity, body, std::nullopt);
  tasks.push_back(std::move(task));
  return ref;
}

// The caller chooses the sighting's time, so a peer can be given an exact age without moving the
// clock. The attributes stay empty.
Peer seen(Instant at, const char* address = "10.0.0.1") { return Peer{{{ip(address), 7777}}, at, {}}; }

TEST(PeerTable, ExpiresAPeerWhoseAgeReachesTheExpiryTime) {
  Recorder r;  // outlives the runtime's tasks
  ClockRuntime c;
  std::vector<runtime::JoinHandle<void>> tasks;
  const Instant start = c.clock->now();
  auto table = start_updater(c, r, 256, tasks);
  // The updater's first timer must be armed before the clock moves, or the first tick would not
  // fall at start + period.
  ASSERT_TRUE(c.clock->wait_for_timers(1));
  const Duration period = tick_period(700ms);
  const Duration expiry = expiry_time(700ms, 2.5f, 2);  // 2.099999905 s
  const Instant first_tick = start + period;
  table.try_send(updater::Subscribe{r.subscriber(1)});
  table.try_send(updater::Subscribe{r.subscriber(1)});  // the same actor: kept once
  // At the first tick "a" is exactly expiry old and "b" is 1 ns younger, so the two sit on either
  // side of the limit.
  table.try_send(updater::Peers{{{"a", seen(first_tick - expiry)}, {"b", seen(first_tick - expiry + 1ns)}}});
  table.try_send(updater::Peers{});
  table.try_send(updater::Peers{{{"b", seen(first_tick - expiry + 1ns, "10.0.0.2")}}});  // known: no count
  // Two new peers, nothing for the empty message and one changed address make 2 + 0 + 1 = 3 calls.
  // Waiting for them ensures the sightings are in the table before the tick.
  ASSERT_TRUE(eventually([&] { return r.call_count() == 3; }));

  c.clock->advance(period);
  ASSERT_TRUE(eventually([&] { return r.call_count() == 4; }));
  // A newly armed timer shows that the updater has got past its tick, so the counts can be read
  // below.
  ASSERT_TRUE(c.clock->wait_for_timers(1));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.calls[3].first, "a");  // age equal to the expiry: expired
  EXPECT_TRUE(r.calls[3].second.addresses.empty());
  EXPECT_TRUE(r.calls[3].second.txt.empty());
  // The expiry report keeps the time of the last sighting, although the addresses and attributes
  // are emptied.
  EXPECT_EQ(r.calls[3].second.last_seen, first_tick - expiry);
  EXPECT_EQ(r.calls[2].second.addresses, (std::vector<AddressPort>{{ip("10.0.0.2"), 7777}}));
  // One count for each new peer, 1 then 2, and 1 after "a" expires. A subscriber kept twice would
  // have received each number twice.
  EXPECT_EQ(r.counts, (std::vector<std::uint64_t>{1, 2, 1}));
  for (auto& t : tasks) t.abort();
}

TEST(PeerTable, AFullTableForgetsThePeerHeardFromLongestAgoForANewOne) {
  Recorder r;
  log::Capture capture;
  ClockRuntime c;
  std::vector<runtime::JoinHandle<void>> tasks;
  auto table = start_updater(c, r, 256, tasks);
  ASSERT_TRUE(c.clock->wait_for_timers(1));
  const Instant now = c.clock->now();
  // 256 fake ids fill the table and keep being announced; fake-0 was heard longest ago
  updater::Peers fakes;
  // The sightings run from now - 256 ns for fake-0 up to now - 1 ns for fake-255, so there is a
  // single oldest peer and the choice of whom to forget does not depend on map order.
  for (int i = 0; i < 256; ++i) fakes.peers.emplace("fake-" + std::to_string(i), seen(now - 256ns + i * 1ns));
  table.try_send(updater::Peers{fakes});
  updater::Peers refreshed;
  for (int i = 1; i < 256; ++i) refreshed.peers.emplace("fake-" + std::to_string(i), seen(now));
  table.try_send(std::move(refreshed));
  // 256 first sightings and 255 refreshed ones, 511 calls: a newer time alone is reported even
  // when the address is the same. fake-0 was left out of the refresh and stays the oldest.
  ASSERT_TRUE(eventually([&] { return r.call_count() == 511; }));
  // a real device is still discovered: the stalest fake makes room for it
  table.try_send(updater::Peers{{{"device", seen(now, "10.0.0.7")}}});
  // Two more calls: fake-0 reported without addresses, then the device. They are calls 511 and 512
  // counted from zero.
  ASSERT_TRUE(eventually([&] { return r.call_count() == 513; }));
  // a sighting older than every peer held is dropped; a known peer is updated
  table.try_send(updater::Peers{{{"late", seen(now - 1s)}, {"device", seen(now, "10.0.0.8")}}});
  // Only the device's new address adds a call. "late" is 1 s old, while every peer held by now was
  // seen at now, so it finds no place.
  ASSERT_TRUE(eventually([&] { return r.call_count() == 514; }));
  // The warnings are awaited only after a tick, and each carries the number of cases since the
  // table filled, here 1 and 1.
  c.clock->advance(tick_period(700ms));
  // Compares the whole text and the level, so a wrong number in the message fails as well.
  auto warned = [&](const std::string& text) {
    for (const auto& e : capture.entries())
      if (e.message == text && e.level == log::Level::Warn) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return warned("peer table full: 1 sightings of new peers dropped"); }));
  ASSERT_TRUE(
      eventually([&] { return warned("peer table full: 1 peers heard from longest ago forgotten for new ones"); }));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.calls[511].first, "fake-0");
  EXPECT_TRUE(r.calls[511].second.addresses.empty());
  EXPECT_EQ(r.calls[512].first, "device");
  EXPECT_EQ(r.calls[513].first, "device");
  EXPECT_EQ(r.calls[513].second.addresses, (std::vector<AddressPort>{{ip("10.0.0.8"), 7777}}));
  for (auto& t : tasks) t.abort();
}

// The time is an offset from the moment the hook was made, not a clock reading, so it can be
// compared with 700 ms directly.
struct Sent {
  Duration at;
  dns::Message message;
  TargetFamily target;
};

// What a sender sent, with the time since `start`. Made before the runtime, so that it outlives
// the runtime's tasks.
struct SentLog {
  std::mutex mu;
  std::vector<Sent> sent;
  // The hook holds this and the ClockRuntime by reference, so both must outlive the sender. It
  // fixes its zero time when this is called, which must happen before the clock is advanced.
  Sockets sockets(ClockRuntime& c) {
    Sockets s;
    s.send_hook = [this, &c, start = c.clock->now()](const dns::Message& m, TargetFamily t) {
      std::lock_guard lk(mu);
      sent.push_back(Sent{c.clock->now() - start, m, t});
    };
    return s;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
};

// Peer "p" announcing 10.0.0.1:7777 in service "x", with the given draws.
DiscoveryConfig sender_config(std::function<std::uint32_t()> random) {
  DiscoveryConfig config;
  config.name = "x";
  config.peer_id = "p";
  config.add_addresses(7777, {ip("10.0.0.1")});
  config.random = std::move(random);
  return config;
}

TEST(Sender, FirstCycleQueriesThenAnnouncesOnTheClock) {
  SentLog log;
  ClockRuntime c;
  auto gen = std::make_shared<std::mt19937>(42);
  // The fixed seed makes the draws the same on each run, and the bounds below hold for any draw
  // from 0 to 999,999.
  auto config = sender_config([gen] { return std::uniform_int_distribution<std::uint32_t>(0, 999'999)(*gen); });
  auto handle = spawn_with_sockets(std::move(config), log.sockets(c), c.rt->handle());
  ASSERT_TRUE(handle);
  auto count = [&] { return log.count(); };
  auto& sent = log.sent;
  // The peer table ticks on the same clock, so some steps send nothing; hence up to 20 steps for
  // three messages. Waiting for two timers, the sender's and the table's, keeps the clock from
  // jumping ahead of an actor that has not yet armed its own.
  for (int step = 0; step < 20 && count() < 3; ++step) {
    ASSERT_TRUE(c.clock->wait_for_timers(2));
    c.clock->advance_to_next_timer();
  }
  std::lock_guard lk(log.mu);
  // More than three is allowed: the count is read right after an advance, so the loop may take one
  // step more before a worker records the third message.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].message.questions.size(), 1u);
  EXPECT_EQ(sent[0].target, TargetFamily::Any);
  EXPECT_GE(sent[0].at, 700ms);
  EXPECT_LT(sent[0].at, 770ms);
  // Nobody else answered: the announcement follows within 0 ms + up to 100 ms × 1 ÷ 2.
  EXPECT_EQ(sent[1].message.flags, 0x8400);
  EXPECT_EQ(sent[1].target, TargetFamily::Any);
  EXPECT_LT(sent[1].at - sent[0].at, 50ms);
  // Then the next query, tau + up to 70 ms × N later (N still 1: nobody reported a count).
  EXPECT_EQ(sent[2].message.questions.size(), 1u);
  EXPECT_GE(sent[2].at - sent[1].at, 700ms);
  EXPECT_LT(sent[2].at - sent[1].at, 770ms);
}

// One announcement heard twice (on the interface's socket and on the wildcard one) names one
// peer: it must not reach the target of two and keep this device quiet. Two peers do.
TEST(Sender, AResponseWindowCountsEachPeerOnce) {
  for (const bool two_peers : {false, true}) {
    SCOPED_TRACE(two_peers ? "two peers" : "one peer heard twice");
    // Log, clock and runtime are made anew for each case, so offsets and message counts start from
    // zero.
    SentLog log;
    ClockRuntime c;
    const DiscoveryConfig config = sender_config([] { return 999'999u; });  // the latest moment of every window
    const Sockets sockets = log.sockets(c);
    std::atomic<int> handed_on{0};  // the sightings the sender passed to the peer table
    // Stands in for the peer table and counts only Peers messages. The count tells the test when
    // the sender has handled a response.
    auto table =
        std::make_shared<const std::function<actor::SendResult(updater::Input &&)>>([&handed_on](updater::Input&& in) {
          if (std::holds_alternative<updater::Peers>(in)) ++handed_on;
          return actor::SendResult::Sent;
        });
    const dns::Name service = *dns::Name::parse("_x._udp.local.");
    actor::Body<MdnsMsg> body = [&](actor::Cell<MdnsMsg> cell) {
      return run_sender(std::move(cell), sockets, config, service,
                        actor::Ref<updater::Input>(1, std::make_shared<const std::string>("table"), table));
    };
    auto [sender, task] = actor::start<MdnsMsg>(c.rt->handle(), "sender", actor::kMailboxCapacity, body, std::nullopt);
    auto count = [&] { return log.count(); };
    // The query goes out and the response window opens.
    ASSERT_TRUE(c.clock->wait_for_timers(1));
    c.clock->advance_to_next_timer();
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    // The window's timer must be armed before the responses are sent, or they could arrive while
    // no window is open.
    ASSERT_TRUE(c.clock->wait_for_timers(1));
    sender.try_send(msg::Response{{{"q", seen(c.clock->now())}}});
    // The second response has another address in both cases, so the count must go by peer id: "q"
    // and "q" are one peer, "q" and "r" are two.
    sender.try_send(msg::Response{{{two_peers ? "r" : "q", seen(c.clock->now(), "10.0.0.2")}}});
    // Both sightings are handed on even when they name one peer; only the window's count leaves
    // out the repeat. Without this wait the clock could fire the window's timer before the second
    // response was handled.
    ASSERT_TRUE(eventually([&] { return handed_on == 2; }));
    // Then the window's timer fires, or, when the window closed, the next query's.
    for (int step = 0; step < 20 && count() < 2; ++step) {
      ASSERT_TRUE(c.clock->wait_for_timers(1));
      // Each advance is followed by a real-time wait for the message. Without it a slow worker
      // could be given another advance, and a third message would break the exact count below.
      c.clock->advance_to_next_timer();
      (void)eventually([&] { return count() >= 2; });
    }
    ASSERT_EQ(count(), 2u);
    std::lock_guard lk(log.mu);
    const auto& sent = log.sent;
    if (two_peers) {
      EXPECT_EQ(sent[1].message.questions.size(), 1u) << "closed without announcing: the next query";
      EXPECT_GE(sent[1].at - sent[0].at, 700ms);
    } else {
      EXPECT_EQ(sent[1].message.flags, 0x8400) << "announced";
      // Half of 100 ms is the latest the announcement can come, so 60 ms leaves a margin and still
      // rules out a query, which needs at least 700 ms.
      EXPECT_LT(sent[1].at - sent[0].at, 60ms);
    }
    task.abort();
  }
}

TEST(Spawn, ChecksTheNamesFirst) {
  ClockRuntime c;
  auto attempt = [&](std::string name, std::string peer_id) -> std::string {
    DiscoveryConfig config;
    config.name = std::move(name);
    config.peer_id = std::move(peer_id);
    auto h = spawn_with_sockets(std::move(config), Sockets{}, c.rt->handle());
    return h ? "ok" : h.error().text;
  };
  // 57 bytes leave six of a 63-byte label free, enough for a dash and a five-digit port; 58 leave
  // only five. The 64-byte id does not fit in a label even alone.
  const std::string id57(57, 'p'), id58(58, 'p'), id64(64, 'p');
  EXPECT_EQ(attempt("x", id57), "ok");
  EXPECT_EQ(attempt("x", id58), "Cannot construct name from peer ID " + id58);
  EXPECT_EQ(attempt("x", id64), "Cannot construct name from peer ID " + id64);
  EXPECT_EQ(attempt("a..b", "p"), "Cannot construct service name from name 'a..b' and protocol '_udp'");
  const std::string l50(50, 'n');
  // The service name itself is within the limits: 52 + 3 × 51 + 5 + 6 + 1 = 217 bytes. The 57-byte
  // id adds 58 and makes 275, over 255, so it is the joining that fails and not the parsing.
  const std::string long_name = l50 + "." + l50 + "." + l50 + "." + l50;
  EXPECT_EQ(attempt(long_name, id57), "Cannot append service name '_" + long_name + "._udp.local.' to peer ID");
}

TEST(Handle, RefusesTxtAttributesThatCannotBeWritten) {
  ClockRuntime c;
  DiscoveryConfig config;
  config.name = "x";
  config.peer_id = "p";
  auto h = spawn_with_sockets(std::move(config), Sockets{}, c.rt->handle());
  ASSERT_TRUE(h);
  // Name, equals sign and value share one string of at most 255 bytes: 200 + 1 + 55 = 256 is
  // refused, and 200 + 1 + 54 = 255 just fits. An empty optional means the attribute was accepted.
  EXPECT_EQ(h->set_txt_attribute(std::string(200, 'n'), std::string(55, 'v')), TxtAttributeError::TooLong);
  EXPECT_EQ(h->set_txt_attribute(std::string(200, 'n'), std::string(54, 'v')), std::nullopt);
  EXPECT_EQ(h->set_txt_attribute("", std::nullopt), TxtAttributeError::EmptyName);
}

TEST(ActorRuntime, NamesActorsAndReportsTheEndOfChildren) {
  ClockRuntime c;
  EXPECT_EQ(actor::full_name("sender", 7), "sender(lanbeacon/7)");
  struct Parent {};
  runtime::JoinHandle<void> task;
  auto notices = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  actor::Body<int> body = [notices, mu](actor::Cell<int> cell) -> asio::awaitable<actor::Outcome> {
    // The coroutine is a lambda without captures that receives everything as parameters, since
    // those are kept in its frame. Captures would live in the lambda object, which may be gone
    // when the coroutine resumes.
    return [](actor::Cell<int> cell, std::shared_ptr<std::vector<std::string>> notices,
              std::shared_ptr<std::mutex> mu) -> asio::awaitable<actor::Outcome> {
      actor::Body<int> fails = [](actor::Cell<int>) -> asio::awaitable<actor::Outcome> {
        return []() -> asio::awaitable<actor::Outcome> { co_return std::string("broken"); }();
      };
      auto child = cell.spawn_child<int>("child", fails);
      // Exactly two inputs are expected, the child's end and the loss of the last reference, and
      // they may come in either order.
      for (int i = 0; i < 2; ++i) {
        auto in = co_await cell.recv();
        // Locked after the co_await, so the mutex is never held across a suspension from which the
        // coroutine could resume on another thread.
        std::lock_guard lk(*mu);
        if (auto* n = std::get_if<actor::Notice>(&in)) {
          notices->push_back(n->name + " " + n->text);
        } else if (std::holds_alternative<actor::NoReferences>(in)) {
          notices->push_back("no references");
        }
      }
      co_return std::nullopt;
    }(std::move(cell), notices, mu);
  };
  {
    // The inner scope drops the reference while the parent still runs, which is what brings it
    // NoReferences. The task's handle is moved out so that it survives the scope.
    auto [ref, t] = actor::start<int>(c.rt->handle(), "parent", 4, body, std::nullopt);
    task = std::move(t);
  }  // the only reference is gone
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(*mu);
    return notices->size() == 2;
  }));
  std::lock_guard lk(*mu);
  EXPECT_NE(std::find(notices->begin(), notices->end(), "no references"), notices->end());
  // The child's number is not fixed by the test, so only the text before and after it is compared.
  const bool failed = std::any_of(notices->begin(), notices->end(), [](const std::string& s) {
    return s.find("child(lanbeacon/") == 0 && s.ends_with(") broken");
  });
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vorn::lanbeacon
