// The peer table: one record per peer heard, handed to the callback at once and forgotten after
// an expiry time that grows with the number of known peers, or, when the table is full and a
// new peer is heard, when it is the one heard from longest ago.

#include <map>
#include <set>

#include "actors.hpp"
#include "lanbeacon/timing.hpp"
#include "runtime/time.hpp"

namespace vorn::lanbeacon {

namespace {

constexpr std::string_view kTarget = "lanbeacon::updater";
constexpr Duration kRetry = std::chrono::milliseconds(10);

asio::awaitable<void> tick_timer(actor::Ref<updater::Input> self, Duration delay) {
  for (;;) {
    co_await runtime::sleep(delay);
    // A full mailbox is tried again every 10 ms; a closed one means the table has ended.
    if (self.try_send(updater::Tick{}) != actor::SendResult::Full) co_return;
    delay = kRetry;
  }
}

void schedule_tick(const actor::Ref<updater::Input>& self, Duration delay) { runtime::spawn(tick_timer(self, delay)); }

void call(const Callback& callback, detail::CallbackGate& gate, const std::string& id, const Peer& peer) {
  std::lock_guard lk(gate.mu);
  if (gate.open) callback(id, peer);
}

}  // namespace

asio::awaitable<actor::Outcome> run_updater(actor::Cell<updater::Input> cell, Duration tau, float phi,
                                            Callback callback, std::size_t max_peers,
                                            std::shared_ptr<detail::CallbackGate> gate) {
  const Duration period = tick_period(tau);
  schedule_tick(cell.myself(), period);
  std::map<std::string, Peer> table;
  std::set<actor::Ref<std::uint64_t>> subscribers;
  std::uint64_t dropped = 0;  // sightings of new peers refused since the last tick
  std::uint64_t evicted = 0;  // peers forgotten for a new one since the last tick

  auto send_count = [&] {
    for (const auto& s : subscribers) (void)s.try_send(table.size());
  };

  for (;;) {
    auto input = co_await cell.recv();
    auto* message = std::get_if<updater::Input>(&input);
    if (!message) co_return std::nullopt;
    if (auto* batch = std::get_if<updater::Peers>(message)) {
      for (auto& [id, record] : batch->peers) {
        auto it = table.find(id);
        const bool is_new = it == table.end();
        if (is_new && table.size() >= max_peers) {
          // A full table makes room by forgetting the peer heard from longest ago, so that a
          // crowd of ids that keep being announced cannot keep a new device out; a sighting
          // older than every peer held is the one dropped.
          auto stalest = table.begin();
          for (auto t = table.begin(); t != table.end(); ++t)
            if (t->second.last_seen < stalest->second.last_seen) stalest = t;
          if (stalest == table.end() || stalest->second.last_seen > record.last_seen) {
            ++dropped;
            continue;
          }
          Peer gone;
          gone.last_seen = stalest->second.last_seen;
          call(callback, *gate, stalest->first, gone);
          table.erase(stalest);
          ++evicted;
        }
        call(callback, *gate, id, record);
        if (is_new) {
          table.emplace(id, std::move(record));
          send_count();
        } else {
          it->second = std::move(record);
        }
      }
    } else if (std::holds_alternative<updater::Tick>(*message)) {
      schedule_tick(cell.myself(), period);
      if (dropped > 0) {
        log::warn(kTarget, "", "peer table full: " + std::to_string(dropped) + " sightings of new peers dropped");
        dropped = 0;
      }
      if (evicted > 0) {
        log::warn(kTarget, "",
                  "peer table full: " + std::to_string(evicted) +
                      " peers heard from longest ago forgotten for new ones");
        evicted = 0;
      }
      if (table.empty()) continue;
      const Duration expiry = expiry_time(tau, phi, table.size());
      const Instant now = runtime::now();
      for (auto it = table.begin(); it != table.end();) {
        const Duration age = it->second.last_seen > now ? Duration(0) : now - it->second.last_seen;
        if (age >= expiry) {
          Peer gone;
          gone.last_seen = it->second.last_seen;
          call(callback, *gate, it->first, gone);
          it = table.erase(it);
        } else {
          ++it;
        }
      }
      send_count();
    } else if (auto* sub = std::get_if<updater::Subscribe>(message)) {
      subscribers.insert(std::move(sub->subscriber));
    }
  }
}

}  // namespace vorn::lanbeacon
