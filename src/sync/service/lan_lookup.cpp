/*
 * Turns multicast DNS sightings into addresses that can be dialled. The discovery callback, the
 * address watch, the probes, the restart timer and the service's end report through one unbounded
 * channel of Event, and run_lookup alone drains it, so the records it decides on need no lock. A
 * change it accepts goes first to the address source and then to the subscribers. State holds what
 * this loop shares with subscribe() and close(), and its mutex guards the part that changes.
 * lan_address_lookup wires these together; close() aborts the tasks and drops the source and the
 * senders.
 */
#include "sync/service/lan_lookup.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "lanbeacon/lanbeacon.hpp"
#include "peernet/quic.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "util/base32.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace {

constexpr std::string_view kArea = "LAN";
constexpr std::chrono::milliseconds kMaxRestartDelay{300'000};

// A sighting as the discovery callback gave it: `id` is unchecked text, and an empty address list
// in `peer` means that the sighting ended.
struct Report {
  std::string id;
  lanbeacon::Peer peer;
};
// The discovery service stopped. `generation` tells which start of the service this is about, so
// that a late report on an earlier one can be ignored.
struct Ended {
  std::uint64_t generation = 0;
  std::string text;
};
struct Restart {};
struct AddressesChanged {};
// A trusted key's probe at the addresses of a sighting ended.
struct Probed {
  peernet::EndpointKey key;
  // The addresses that were probed; for a leaving peer they are compared with the record again,
  // which may have changed while the probe ran.
  std::vector<peernet::PeerAddress> addresses;
  bool answered = false;
  bool leaving = false;  // probed because the sighting ended, not because it moved
};
using Event = std::variant<Report, Ended, Restart, AddressesChanged, Probed>;

std::string address_text(const std::vector<peernet::PeerAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a.udp.address().to_string() + ":" + std::to_string(a.udp.port());
  }
  return out;
}

std::optional<asio::ip::address> to_asio(const lanbeacon::IpAddress& a) {
  if (a.is_v4()) return asio::ip::address(asio::ip::address_v4(a.v4_octets()));
  // A link-local address keeps the interface it was seen on, so that a dial to it leaves there.
  return asio::ip::address(asio::ip::address_v6(a.v6_octets(), a.scope()));
}

// The scope id is carried in this direction too, so that a link-local address survives the way
// there and back.
lanbeacon::IpAddress from_asio(const asio::ip::address& a) {
  if (a.is_v4()) return lanbeacon::IpAddress::v4(a.to_v4().to_bytes());
  return lanbeacon::IpAddress::v6(a.to_v6().to_bytes(), static_cast<std::uint32_t>(a.to_v6().scope_id()));
}

}  // namespace

// Shared by the LanAddressLookup and its coroutines, each of which keeps it alive through its own
// pointer. The members above `mu` are set once by the constructor and read without the lock.
struct LanAddressLookup::State {
  State(runtime::Handle r, peernet::EndpointKey k, LanLookupOptions o, runtime::mpsc::UnboundedSender<Event> e)
      : rt(std::move(r)), own(k), options(std::move(o)), events(std::move(e)) {}
  runtime::Handle rt;
  peernet::EndpointKey own;
  LanLookupOptions options;
  runtime::mpsc::UnboundedSender<Event> events;

  std::mutex mu;  // guards what follows
  // Null once close() has taken it.
  std::unique_ptr<peernet::AddressSource> source;
  std::vector<runtime::mpsc::UnboundedSender<peernet::DiscoveryEvent>> subscribers;
  // The peers discovered and not expired, as the subscribers were told: a subscriber that comes
  // later is told them first, or a peer seen before it subscribed would never be reported to it.
  std::map<peernet::EndpointKey, std::vector<peernet::PeerAddress>> current;
  bool closed = false;
  // The event loop, the address watch and the probes; close() aborts them.
  std::vector<runtime::JoinHandle<void>> tasks;

  // Updates `current` and tells the subscribers under one lock. subscribe() takes the same lock,
  // so a new subscriber gets a change either in its first snapshot or as an event, never twice and
  // never not at all.
  void emit(const peernet::DiscoveryEvent& e) {
    std::lock_guard lk(mu);
    if (e.kind == peernet::DiscoveryKind::Discovered) {
      current[e.key] = e.addresses;
    } else {
      current.erase(e.key);
    }
    // A failed send means that the subscription is gone, so its sender is dropped here.
    std::erase_if(subscribers, [&](const auto& tx) { return !tx.send(e); });
  }
  void publish(const peernet::EndpointKey& key, std::vector<peernet::PeerAddress> addresses) {
    std::lock_guard lk(mu);
    // The event loop may still be handling an event while close() runs; with the source gone the
    // call does nothing.
    if (source) source->publish(key, std::move(addresses));
  }
  void expire(const peernet::EndpointKey& key) {
    std::lock_guard lk(mu);
    if (source) source->expire(key);
  }
  // A task that ends with the lookup.
  void tasks_spawn(asio::awaitable<void> task) {
    // The check and the push share the lock with close(), so no task can be added after close()
    // has taken the list and then escape the abort.
    std::lock_guard lk(mu);
    if (closed) return;
    // Without this the list would grow by one handle for each probe.
    std::erase_if(tasks, [](const runtime::JoinHandle<void>& t) { return t.is_finished(); });
    tasks.push_back(rt.spawn(std::move(task)));
  }

  std::vector<lanbeacon::IpAddress> interface_list() const {
    // A list fixed in the options wins over the adapters, so address changes of the host do not
    // alter the result.
    if (!options.interfaces.empty()) return options.interfaces;
    return lanbeacon::local_interface_addresses();
  }
  // What this device announces: the bound address, or every interface address for a wildcard.
  std::vector<lanbeacon::IpAddress> own_addresses(const std::vector<lanbeacon::IpAddress>& interfaces) const {
    if (options.bound.address().is_unspecified()) return interfaces;
    return {from_asio(options.bound.address())};
  }
};

namespace {

using StatePtr = std::shared_ptr<LanAddressLookup::State>;

class LanSubscription final : public peernet::DiscoverySubscription {
 public:
  explicit LanSubscription(runtime::mpsc::Receiver<peernet::DiscoveryEvent> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<peernet::DiscoveryEvent>> next() override { return rx_.recv(); }

 private:
  runtime::mpsc::Receiver<peernet::DiscoveryEvent> rx_;
};

// Has to run after each start and after each remove_all. An attribute that is not set is skipped,
// and a refused one is logged without stopping discovery.
void set_attributes(const StatePtr& st, lanbeacon::DiscoveryHandle& handle) {
  const std::pair<const char*, const std::optional<std::string>*> attributes[] = {
      {"relay", &st->options.relay}, {"user-data", &st->options.user_data}};
  for (const auto& [name, value] : attributes) {
    if (!*value) continue;
    if (auto refused = handle.set_txt_attribute(name, **value)) {
      log::warn(kArea, "lan_txt_attribute_refused",
                "TXT attribute " + std::string(name) +
                    " not announced: " + std::string(lanbeacon::to_string(*refused)));
    }
  }
}

std::expected<lanbeacon::DiscoveryHandle, std::string> start_discovery(const StatePtr& st,
                                                                       const std::vector<lanbeacon::IpAddress>& ifs) {
  lanbeacon::DiscoveryConfig config;
  config.name = std::string(kLanServiceName);
  config.peer_id = lan_peer_id(st->own);
  config.interfaces = ifs;
  const auto own = st->own_addresses(ifs);
  // A wildcard bind on a host with no interfaces leaves nothing to announce; the service is then
  // started without an address of its own.
  if (!own.empty()) config.add_addresses(st->options.bound.port(), own, runtime::current_clock().now());
  // The callback holds a sender and not `st`, so the service does not keep the State alive.
  config.callback = [tx = st->events](const std::string& id, const lanbeacon::Peer& peer) {
    (void)tx.send(Report{id, peer});  // copied to the lookup's task; never blocks
  };
  auto handle = st->options.start ? st->options.start(std::move(config)) : lanbeacon::spawn(std::move(config), st->rt);
  if (!handle) return std::unexpected(handle.error().text);
  set_attributes(st, *handle);
  return std::move(*handle);
}

// Turns the end of the service into an event, so that run_lookup has the channel as its one place
// to wait.
asio::awaitable<void> forward_end(std::uint64_t generation, asio::awaitable<std::string> ended,
                                  runtime::mpsc::UnboundedSender<Event> tx) {
  std::string text = co_await std::move(ended);
  (void)tx.send(Ended{generation, std::move(text)});
}

// Takes a deadline and not a duration, so that a delay before this task first runs does not
// lengthen the wait.
asio::awaitable<void> restart_at(runtime::Instant deadline, runtime::mpsc::UnboundedSender<Event> tx) {
  co_await runtime::sleep_until(deadline);
  (void)tx.send(Restart{});
}

// Reports the host's IPv4 address changes (rtnetlink) as AddressesChanged.
asio::awaitable<void> watch_addresses(runtime::mpsc::UnboundedSender<Event> tx) {
  // The socket must not block: the loop below reads until nothing is left, and a blocking read
  // would hold up the executor's thread.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    log::debug(kArea, "lan_address_watch_unavailable", "IPv4 address changes are not followed: no rtnetlink socket");
    co_return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    log::debug(kArea, "lan_address_watch_unavailable", "IPv4 address changes are not followed: bind failed");
    co_return;
  }
  // The descriptor owns the socket from here and closes it when the coroutine is destroyed, also
  // on an abort; the failure path above has to close it by hand.
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  std::vector<char> buffer(8192);
  for (;;) {
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    // Set by any message of this wake-up, so a burst of address changes leads to one event and not
    // to one per message.
    bool changed = false;
    for (;;) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // The usual end is -1 with EAGAIN: the socket is drained and the outer loop waits again.
      if (got <= 0) break;
      auto left = static_cast<unsigned>(got);
      // One read can hold several netlink messages; NLMSG_NEXT also takes the length of each from
      // `left`, which NLMSG_OK checks.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
      }
    }
    if (changed) (void)tx.send(AddressesChanged{});
  }
}

// Runs as its own task, so that other events are handled while the probe waits for an answer. The
// verdict comes back through the channel, which leaves run_lookup the only one to change the
// records. `options.probe` must be set; run_lookup calls this only when `guarded` holds.
asio::awaitable<void> probe_move(StatePtr st, peernet::EndpointKey key, std::vector<peernet::PeerAddress> addresses,
                                 bool leaving) {
  const bool answered = co_await st->options.probe(key, addresses);
  (void)st->events.send(Probed{key, std::move(addresses), answered, leaving});
}

// An empty `handle` means that discovery is off. `interfaces` is the list that the next address
// change is compared with.
asio::awaitable<void> run_lookup(StatePtr st, runtime::mpsc::Receiver<Event> rx,
                                 std::optional<lanbeacon::DiscoveryHandle> handle,
                                 std::vector<lanbeacon::IpAddress> interfaces) {
  // The addresses last accepted for each key. Only this coroutine touches the map, so an iterator
  // into it stays valid across a co_await.
  std::map<peernet::EndpointKey, std::vector<peernet::PeerAddress>> known;
  // Trusted keys whose move is being probed, and the moves whose probe failed lately.
  struct Refused {
    std::vector<peernet::PeerAddress> addresses;
    runtime::Instant until;
  };
  // A key is put in before its probe is spawned and taken out when the verdict arrives, so at most
  // one probe per key is under way, be it for a move or for a goodbye.
  std::set<peernet::EndpointKey> probing;
  std::map<peernet::EndpointKey, Refused> refused;
  // Both callbacks are needed; with just one of them, sightings replace records as if neither were
  // set.
  const bool guarded = st->options.is_trusted && st->options.probe;
  // Goes up by one with each later start of the service.
  std::uint64_t generation = 1;
  std::chrono::milliseconds delay = st->options.restart_delay;
  runtime::JoinHandle<void> end_watch;
  if (handle) end_watch = runtime::spawn(forward_end(generation, handle->ended(), st->events));
  runtime::JoinHandle<void> restart;

  // Withdraws each record from the source and from the subscribers. The map is cleared after the
  // loop, which still walks it.
  auto expire_all = [&] {
    for (const auto& [key, addresses] : known) {
      st->expire(key);
      st->emit(peernet::DiscoveryEvent{peernet::DiscoveryKind::Expired, key, {}});
    }
    known.clear();
  };
  // The wait counts from the moment the stop (or the failed start) is handled.
  auto schedule_restart = [&](runtime::Instant from) {
    restart = runtime::spawn(restart_at(from + delay, st->events));
    // With the default of 5000 ms the waits are 5, 10, 20, 40, 80 and 160 s, then 300 s, as the
    // next doubling to 320 is capped.
    delay = std::min(delay * 2, kMaxRestartDelay);
  };

  while (auto event = co_await rx.recv()) {
    if (auto* report = std::get_if<Report>(&*event)) {
      auto bytes = util::key_from_base32(report->id);
      if (!bytes) {
        // The id comes from the network, so the log takes at most 64 characters of it, enough for
        // the 52 of a real key.
        log::debug(kArea, "lan_peer_id_invalid", "ignored a LAN sighting whose peer id is no key",
                   {{"peer_id", report->id.substr(0, 64)}});
        continue;
      }
      const peernet::EndpointKey key(*bytes);
      // Multicast can bring this device's own announcement back to it.
      if (key == st->own) continue;
      if (report->peer.addresses.empty()) {
        auto gone = known.find(key);
        if (gone == known.end()) continue;
        if (guarded && co_await st->options.is_trusted(key)) {
          // Anyone can announce a trusted peer's goodbye: its record goes only once its key no
          // longer answers where the record says.
          if (!probing.insert(key).second) continue;
          // The probe goes to the addresses on record, since a goodbye brings none. The record
          // stays in place until the verdict arrives.
          st->tasks_spawn(probe_move(st, key, gone->second, true));
          continue;
        }
        known.erase(gone);
        st->expire(key);
        st->emit(peernet::DiscoveryEvent{peernet::DiscoveryKind::Expired, key, {}});
        continue;
      }
      std::vector<peernet::PeerAddress> addresses;
      for (const auto& [ip, port] : report->peer.addresses) {
        auto a = to_asio(ip);
        // A wildcard or multicast address or port 0 cannot be dialled. The other addresses of the
        // same sighting are still used.
        if (!a || a->is_unspecified() || a->is_multicast() || port == 0) continue;
        addresses.push_back(peernet::PeerAddress{asio::ip::udp::endpoint(*a, port)});
      }
      // Nothing usable was left. This is no goodbye, so an existing record is kept.
      if (addresses.empty()) continue;
      auto it = known.find(key);
      // A repeated announcement of the same addresses causes no event. The comparison includes the
      // order, so the same addresses in another order count as a change.
      if (it != known.end() && it->second == addresses) continue;
      // Only a change of an existing record is guarded. The first sighting of a trusted key is
      // taken at once, as there is no record to protect yet.
      if (it != known.end() && guarded && co_await st->options.is_trusted(key)) {
        // A trusted peer's record moves only once its key answers at the new place.
        if (probing.contains(key)) continue;
        // Only the very addresses that failed are held back; a sighting with a different list is
        // probed at once.
        if (auto r = refused.find(key);
            r != refused.end() && r->second.addresses == addresses && runtime::now() < r->second.until)
          continue;
        probing.insert(key);
        st->tasks_spawn(probe_move(st, key, std::move(addresses), false));
        continue;
      }
      known[key] = addresses;
      // The source is told before the subscribers, so that a subscriber that reacts to the event
      // finds the key already dialable.
      st->publish(key, addresses);
      st->emit(peernet::DiscoveryEvent{peernet::DiscoveryKind::Discovered, key, std::move(addresses)});
    } else if (auto* probed = std::get_if<Probed>(&*event)) {
      // Freed before the verdict is looked at, so that each way out below allows a new probe for
      // this key.
      probing.erase(probed->key);
      const std::string peer = probed->key.to_hex();
      if (probed->leaving) {
        auto held = known.find(probed->key);
        // The verdict speaks only of the addresses probed. If the record was withdrawn or replaced
        // during the probe, it must not decide over the present one.
        if (held == known.end() || held->second != probed->addresses) continue;  // seen again meanwhile
        if (probed->answered) {
          log::warn(kArea, "lan_goodbye_refused",
                    "kept the address of trusted peer " + peer.substr(0, 16) + ": its key still answers at " +
                        address_text(probed->addresses),
                    {{"peer", peer}});
          continue;
        }
        known.erase(held);
        st->expire(probed->key);
        st->emit(peernet::DiscoveryEvent{peernet::DiscoveryKind::Expired, probed->key, {}});
        continue;
      }
      if (!probed->answered) {
        log::warn(kArea, "lan_move_refused",
                  "kept the address of trusted peer " + peer.substr(0, 16) + ": its key did not answer at " +
                      address_text(probed->addresses),
                  {{"peer", peer}});
        // With the default of 60 s, a probe that fails at second 10 keeps these addresses from
        // being probed again until second 70. One entry is held per key, so a later failure at
        // other addresses replaces it.
        refused[probed->key] = Refused{probed->addresses, runtime::now() + st->options.probe_again_after};
        continue;
      }
      refused.erase(probed->key);
      log::info(kArea, "lan_peer_moved",
                "trusted peer " + peer.substr(0, 16) + " answered at " + address_text(probed->addresses),
                {{"peer", peer}});
      // The record is replaced by exactly the addresses that were probed, not by those of a
      // sighting that came in during the probe.
      known[probed->key] = probed->addresses;
      st->publish(probed->key, probed->addresses);
      st->emit(peernet::DiscoveryEvent{peernet::DiscoveryKind::Discovered, probed->key, probed->addresses});
    } else if (auto* ended = std::get_if<Ended>(&*event)) {
      // Only the end of the service now running counts. With generation 3 running, a late Ended of
      // generation 2 is dropped and does not stop it.
      if (ended->generation != generation || !handle) continue;
      const runtime::Instant now = runtime::now();
      log::error(kArea, "lan_discovery_stopped", "LAN discovery stopped: " + ended->text);
      handle.reset();
      // A stopped service reports no goodbyes or expiries, so its records would stay for good;
      // they come back with new sightings after the restart.
      expire_all();
      schedule_restart(now);
    } else if (std::holds_alternative<Restart>(*event)) {
      if (handle) continue;
      const runtime::Instant now = runtime::now();
      // The interfaces may have changed during the wait, so they are read again, and the list kept
      // here matches the one the service is started on.
      interfaces = st->interface_list();
      auto started = start_discovery(st, interfaces);
      if (!started) {
        log::error(kArea, "lan_discovery_restart_failed", "LAN discovery could not start again: " + started.error());
        schedule_restart(now);
        continue;
      }
      handle.emplace(std::move(*started));
      ++generation;
      end_watch = runtime::spawn(forward_end(generation, handle->ended(), st->events));
    } else if (std::holds_alternative<AddressesChanged>(*event)) {
      auto now_list = st->interface_list();
      // Once `restart` is valid the timer is in charge of starting the service, and a new
      // interface does not start it ahead of time.
      if (!handle && !restart.valid() && now_list != interfaces) {
        // Discovery was off for want of a network: an interface appeared, so it starts now.
        auto started = start_discovery(st, now_list);
        if (!started) {  // tried again at the next change
          log::debug(kArea, "lan_discovery_still_unavailable",
                     "LAN discovery could not start on the new interfaces: " + started.error());
          // `interfaces` keeps its old value, so the next event still sees a difference even if
          // the list is the same as now.
          continue;
        }
        interfaces = std::move(now_list);
        log::info(kArea, "lan_discovery_started", "LAN discovery started: a network interface appeared");
        handle.emplace(std::move(*started));
        ++generation;
        end_watch = runtime::spawn(forward_end(generation, handle->ended(), st->events));
        continue;
      }
      // Either the service runs on these interfaces already, or it is off and not to be started
      // here; in both cases only the list is brought up to date.
      if (!handle || now_list == interfaces) {
        interfaces = std::move(now_list);
        continue;
      }
      // Only the difference is applied. From interfaces A and B to B and C, A is removed and C is
      // added, while B is left alone.
      for (const auto& a : interfaces) {
        if (std::find(now_list.begin(), now_list.end(), a) == now_list.end()) handle->remove_interface(a);
      }
      for (const auto& a : now_list) {
        if (std::find(interfaces.begin(), interfaces.end(), a) == interfaces.end()) handle->add_interface(a);
      }
      interfaces = std::move(now_list);
      // The announcement follows: every address again, and the attributes that remove_all cleared.
      handle->remove_all();
      const auto own = st->own_addresses(interfaces);
      // If no address is left, nothing is announced until the next change brings one.
      if (!own.empty()) handle->add_addresses(st->options.bound.port(), own);
      set_attributes(st, *handle);
    }
  }
  if (end_watch.valid()) end_watch.abort();
  if (restart.valid()) restart.abort();
}

}  // namespace

LanAddressLookup::LanAddressLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The tasks hold the State themselves, so without this call they would go on running after the
// lookup is destroyed.
LanAddressLookup::~LanAddressLookup() { close(); }

std::unique_ptr<peernet::DiscoverySubscription> LanAddressLookup::subscribe() {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<peernet::DiscoveryEvent>();
  // Held over both the snapshot and the registration, so that no emit() can fall between them.
  std::lock_guard lk(state_->mu);
  // After close() the sender is not kept and is destroyed on return, so the new subscription ends
  // at once.
  if (!state_->closed) {
    for (const auto& [key, addresses] : state_->current) {
      (void)tx.send(peernet::DiscoveryEvent{peernet::DiscoveryKind::Discovered, key, addresses});
    }
    state_->subscribers.push_back(std::move(tx));
  }
  return std::make_unique<LanSubscription>(std::move(rx));
}

void LanAddressLookup::close() {
  // Taken out under the lock but aborted and destroyed after it is released, as the mutex is not
  // recursive and what runs then could need it.
  std::vector<runtime::JoinHandle<void>> tasks;
  std::unique_ptr<peernet::AddressSource> source;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // Dropping the senders is what ends the subscriptions.
    state_->subscribers.clear();
    tasks = std::move(state_->tasks);
    source = std::move(state_->source);  // withdraws every key it published
  }
  for (auto& t : tasks) t.abort();
}

asio::awaitable<bool> key_answers_at(peernet::SecretKey own, peernet::EndpointKey key,
                                     std::vector<peernet::PeerAddress> addresses, std::chrono::milliseconds limit) {
  // With nowhere to dial the answer is no, and no endpoint is opened.
  if (addresses.empty()) co_return false;
  auto lookup = peernet::AddressLookup::create();
  auto source = lookup->add_source("probe");
  // `source` has to outlive the dial, since a source withdraws its keys when it is destroyed.
  source->publish(key, std::move(addresses));
  peernet::QuicConfig config;
  config.lookup = lookup;
  config.handshake_timeout = limit;
  // The connection is closed as soon as the handshake has shown the key, so it needs neither
  // keep-alives nor time to wind down.
  config.keep_alive = std::nullopt;
  config.close_grace = std::chrono::milliseconds(0);
  auto made = peernet::make_quic_endpoint(runtime::Handle::current().executor(), own,
                                          {std::string(peernet::kProbeProtocol)}, config);
  if (!made) {
    log::debug(kArea, "lan_probe_unavailable", "could not bind a probe endpoint: " + made.error().message);
    co_return false;
  }
  std::shared_ptr<peernet::Endpoint> endpoint = std::move(*made);
  auto dialling = endpoint->dial(key, peernet::kProbeProtocol);
  // The handshake has the same limit in the config; this one bounds the dial as a whole.
  auto dialled = co_await runtime::timeout(limit, std::move(dialling));
  bool answered = false;
  // The outer value tells that the dial ended in time, the inner one that it succeeded.
  if (dialled && *dialled) {
    answered = (**dialled)->remote_key() == key;
    (**dialled)->close(0, "probe done");
  }
  // Reached whether or not the key answered, so no probe leaves its endpoint open.
  co_await endpoint->close();
  co_return answered;
}

// Must stay the inverse of key_from_base32, which run_lookup applies to the ids it hears;
// otherwise devices would drop each other's sightings as invalid.
std::string lan_peer_id(const peernet::EndpointKey& key) { return util::to_base32(key.bytes()); }

std::expected<std::shared_ptr<LanAddressLookup>, std::string> lan_address_lookup(runtime::Handle rt,
                                                                                 peernet::AddressLookup& lookup,
                                                                                 const peernet::EndpointKey& own,
                                                                                 LanLookupOptions options) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<Event>();
  auto st = std::make_shared<LanAddressLookup::State>(rt, own, std::move(options), std::move(tx));
  auto interfaces = st->interface_list();
  // Discovery starts before the event loop does; sightings heard in between wait in the channel.
  auto handle = start_discovery(st, interfaces);
  std::optional<lanbeacon::DiscoveryHandle> first;
  if (handle) {
    first.emplace(std::move(*handle));
  } else if (st->options.watch_addresses) {
    // No network (only loopback, or no interface that takes a multicast socket) is no reason to
    // stop: the lookup runs without discovery and starts it when the address watch reports a new
    // interface.
    log::warn(kArea, "lan_discovery_unavailable",
              "LAN discovery is off until a network interface appears: " + handle.error());
    // Discovery did not start on these interfaces, so they must not count as served: against an
    // empty list the next address change finds a difference and tries again.
    interfaces.clear();
  } else {
    // Without the address watch nothing would start discovery later, so here the failure is final.
    return std::unexpected(handle.error());
  }
  // Set before the loop is spawned, because publish() silently does nothing while there is no
  // source.
  st->source = lookup.add_source("lan");
  st->tasks.push_back(rt.spawn(run_lookup(st, std::move(rx), std::move(first), interfaces)));
  if (st->options.watch_addresses) st->tasks.push_back(rt.spawn(watch_addresses(st->events)));
  return std::make_shared<LanAddressLookup>(st);
}

}  // namespace vorn::sync
