// The sender: asks the network for peers and announces this device, with the timing of the
// query period and the response rate; forwards what the receivers decoded to the peer table.

#include <random>
#include <set>
#include <string>

#include "actors.hpp"
#include "lanbeacon/timing.hpp"
#include "runtime/time.hpp"

namespace vorn::lanbeacon {

namespace {

constexpr std::string_view kTarget = "lanbeacon::sender";
constexpr Duration kRetry = std::chrono::milliseconds(10);

std::uint32_t thread_random() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 999'999)(gen);
}

std::string delay_text(Duration d) { return std::to_string(d.count()) + "ns"; }

// Sleeps, then hands the generation to the sender; a full mailbox is tried again every 10 ms.
asio::awaitable<void> timer(actor::Ref<MdnsMsg> self, Duration delay, std::uint64_t generation) {
  for (;;) {
    co_await runtime::sleep(delay);
    if (self.try_send(msg::Timer{generation}) != actor::SendResult::Full) co_return;
    delay = kRetry;
  }
}

}  // namespace

asio::awaitable<actor::Outcome> run_sender(actor::Cell<MdnsMsg> cell, Sockets sockets, DiscoveryConfig config,
                                           dns::Name service, actor::Ref<updater::Input> updater) {
  auto random = config.random ? config.random : std::function<std::uint32_t()>(thread_random);
  const std::uint32_t target = response_target(config.tau, config.phi);
  const dns::Message query = build_query(service);
  std::optional<dns::Message> announcement = build_mdns_response(config.announced, config.peer_id, service);
  std::uint64_t generation = 0;
  (void)updater.try_send(updater::Subscribe{
      cell.myself().adapt<std::uint64_t>([](std::uint64_t n) { return MdnsMsg(msg::PeerCount{n}); })});
  std::uint64_t n = 1;
  Duration base(0);
  bool responded = false;
  TargetFamily reply = TargetFamily::Any;
  // The peers heard in the current response window, by id. One announcement usually arrives more
  // than once (on the interface's socket and on the wildcard one): counted by id, a single other
  // device cannot reach a target of two on its own and keep this one quiet in every window.
  std::set<std::string> heard;
  runtime::JoinHandle<void> query_timer;
  runtime::JoinHandle<void> response_timer;

  auto start_query_timer = [&] {
    const Duration delay = query_delay(config.tau, n, random());
    log::debug(kTarget, "", "waiting for query", {{"delay", delay_text(delay)}});
    query_timer = runtime::spawn(timer(cell.myself(), delay, generation));
  };
  auto start_window = [&] {
    ++generation;
    base = next_base_delay(base, responded, n, target);
    const Duration delay = response_delay(base, n, target, random());
    log::debug(kTarget, "", "waiting to respond", {{"delay", delay_text(delay)}});
    response_timer = runtime::spawn(timer(cell.myself(), delay, generation));
    heard.clear();
    responded = false;
  };
  auto end_window = [&] {
    ++generation;
    query_timer = {};
    response_timer = {};
    start_query_timer();
  };
  auto apply = [&](const msg::Update& u) {
    announcement = apply_local_update(config.announced, config.peer_id, service, u.change, runtime::now());
  };

  start_query_timer();
  bool in_window = false;
  for (;;) {
    auto input = co_await cell.recv();
    auto* message = std::get_if<MdnsMsg>(&input);
    if (!in_window) {
      if (!message) co_return std::nullopt;  // the query timer is released, not aborted
      if (std::holds_alternative<msg::QueryV4>(*message) || std::holds_alternative<msg::QueryV6>(*message)) {
        query_timer.abort();
        reply = std::holds_alternative<msg::QueryV4>(*message) ? TargetFamily::Ipv4 : TargetFamily::Ipv6;
        start_window();
        in_window = true;
      } else if (auto* t = std::get_if<msg::Timer>(message)) {
        if (t->generation != generation) continue;
        co_await send_mdns(sockets, query, TargetFamily::Any);
        reply = TargetFamily::Any;
        start_window();
        in_window = true;
      } else if (auto* r = std::get_if<msg::Response>(message)) {
        (void)updater.try_send(updater::Peers{std::move(r->peers)});
      } else if (auto* c = std::get_if<msg::PeerCount>(message)) {
        n = c->count;
      } else if (auto* u = std::get_if<msg::Update>(message)) {
        apply(*u);
      }
      continue;
    }
    if (!message) continue;
    if (auto* r = std::get_if<msg::Response>(message)) {
      for (const auto& [id, peer] : r->peers) heard.insert(id);
      (void)updater.try_send(updater::Peers{std::move(r->peers)});
      if (heard.size() >= target) {
        response_timer.abort();
        end_window();
        in_window = false;
      }
    } else if (auto* t = std::get_if<msg::Timer>(message)) {
      if (t->generation != generation) continue;
      if (announcement) {
        co_await send_mdns(sockets, *announcement, reply);
        responded = true;  // also when the send failed: send_mdns reports nothing
      }
      end_window();
      in_window = false;
    } else if (auto* c = std::get_if<msg::PeerCount>(message)) {
      n = c->count;
    } else if (auto* u = std::get_if<msg::Update>(message)) {
      apply(*u);
    }
  }
}

}  // namespace vorn::lanbeacon
