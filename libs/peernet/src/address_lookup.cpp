/*
 * Merges what several sources say about where endpoint keys can be reached, and tells subscribers
 * when a key first becomes known and when the last source naming it lets go. A source handle
 * forwards its calls to the lookup, which updates that source's table and, on such a change,
 * queues an event for each subscriber that has not ended and rings its bell. A subscription drains
 * its queue first and then waits on the bell. Where two locks are held together, the lookup's is
 * taken before the subscriber's.
 */
#include "peernet/address_lookup.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <asio/experimental/concurrent_channel.hpp>

#include "async_util.hpp"

namespace vorn::peernet {

namespace {

using Bell = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Owned by the subscription; the lookup holds it weakly, so a dropped subscription needs no
// unsubscribe call.
struct SubscriberState {
  // One buffered ring is enough. It covers an event that arrives between the queue check and the
  // wait, and a ring that finds the buffer full may be lost, because the reader empties the queue
  // whatever the number of rings.
  explicit SubscriberState(asio::any_io_executor ex) : bell(ex, 1) {}
  std::mutex mu;
  std::deque<DiscoveryEvent> queue;
  bool ended = false;
  Bell bell;
  void ring() { bell.try_send(std::error_code{}, 0); }
};

class Subscription final : public DiscoverySubscription {
 public:
  explicit Subscription(std::shared_ptr<SubscriberState> s) : s_(std::move(s)) {}
  ~Subscription() override {
    std::lock_guard lk(s_->mu);
    s_->ended = true;
    s_->queue.clear();
  }
  asio::awaitable<std::optional<DiscoveryEvent>> next() override {
    co_await detail::no_throw_on_cancel();
    for (;;) {
      {
        // The lock's scope closes before the wait below, so a suspended reader never blocks a
        // broadcast.
        std::lock_guard lk(s_->mu);
        if (!s_->queue.empty()) {
          DiscoveryEvent e = std::move(s_->queue.front());
          s_->queue.pop_front();
          co_return e;
        }
        // Tested after the queue, so events queued before the end are still delivered.
        if (s_->ended) co_return std::nullopt;
      }
      if (co_await detail::cancel_requested()) co_return std::nullopt;
      std::error_code ec;
      (void)co_await s_->bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec && co_await detail::cancel_requested()) co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<SubscriberState> s_;
};

}  // namespace

struct AddressLookup::State {
  struct SourceEntry {
    std::string name;
    std::unordered_map<EndpointKey, std::vector<PeerAddress>, EndpointKeyHash> keys;
  };
  mutable std::mutex mu;
  // Ids only grow, so walking the map in id order gives the order of creation.
  std::map<std::size_t, SourceEntry> sources;  // ordered: oldest source first
  std::size_t next_source = 1;
  std::vector<std::weak_ptr<SubscriberState>> subscribers;
  bool closed = false;

  bool known(const EndpointKey& key) const {
    for (auto& [id, s] : sources)
      if (s.keys.contains(key)) return true;
    return false;
  }
  // Joins the lists without duplicates: sources holding {A, B} and {B, C} give A, B, C.
  std::vector<PeerAddress> resolve(const EndpointKey& key) const {
    std::vector<PeerAddress> out;
    for (auto& [id, s] : sources) {
      auto it = s.keys.find(key);
      if (it == s.keys.end()) continue;
      for (auto& a : it->second)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  }
  // Called with mu held.
  void broadcast(const DiscoveryEvent& e) {
    std::erase_if(subscribers, [](auto& w) { return w.expired(); });
    for (auto& w : subscribers) {
      auto s = w.lock();
      if (!s) continue;
      {
        std::lock_guard lk(s->mu);
        if (s->ended) continue;
        // The event that does not fit is dropped and ends the subscription; the reader still gets
        // the queued ones, then nullopt.
        if (s->queue.size() >= kMaxQueuedEvents) {
          s->ended = true;  // fell too far behind
        } else {
          s->queue.push_back(e);
        }
      }
      s->ring();
    }
  }
};

AddressSource::AddressSource(std::weak_ptr<AddressLookup> lookup, std::size_t id, std::string name)
    : lookup_(std::move(lookup)), id_(id), name_(std::move(name)) {}

AddressSource::~AddressSource() {
  // The handle may outlive the lookup, in which case there is nothing left to drop.
  if (auto l = lookup_.lock()) l->drop_source(id_);
}

void AddressSource::publish(const EndpointKey& key, std::vector<PeerAddress> addresses) {
  if (auto l = lookup_.lock()) l->publish(id_, key, std::move(addresses));
}

void AddressSource::expire(const EndpointKey& key) {
  if (auto l = lookup_.lock()) l->expire(id_, key);
}

AddressLookup::AddressLookup() : state_(std::make_shared<State>()) {}
AddressLookup::~AddressLookup() { close(); }

std::shared_ptr<AddressLookup> AddressLookup::create() { return std::shared_ptr<AddressLookup>(new AddressLookup()); }

std::unique_ptr<AddressSource> AddressLookup::add_source(std::string name) {
  std::lock_guard lk(state_->mu);
  std::size_t id = state_->next_source++;
  state_->sources[id].name = name;
  return std::unique_ptr<AddressSource>(new AddressSource(weak_from_this(), id, std::move(name)));
}

std::vector<PeerAddress> AddressLookup::resolve(const EndpointKey& key) const {
  std::lock_guard lk(state_->mu);
  return state_->resolve(key);
}

std::unique_ptr<DiscoverySubscription> AddressLookup::subscribe(asio::any_io_executor executor) {
  auto s = std::make_shared<SubscriberState>(executor);
  std::lock_guard lk(state_->mu);
  if (state_->closed) s->ended = true;
  else state_->subscribers.push_back(s);
  return std::make_unique<Subscription>(s);
}

void AddressLookup::close() {
  // Strong references are gathered first, so the lookup's lock is already released when each
  // subscriber is locked and rung.
  std::vector<std::shared_ptr<SubscriberState>> subs;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    for (auto& w : state_->subscribers)
      if (auto s = w.lock()) subs.push_back(std::move(s));
    state_->subscribers.clear();
  }
  for (auto& s : subs) {
    {
      std::lock_guard lk(s->mu);
      s->ended = true;
    }
    s->ring();
  }
}

void AddressLookup::publish(std::size_t source, const EndpointKey& key, std::vector<PeerAddress> addresses) {
  std::lock_guard lk(state_->mu);
  auto it = state_->sources.find(source);
  if (it == state_->sources.end()) return;
  // Must be asked before the store below, after which the key is always known. Later changes to a
  // known key's addresses raise no event; resolve() shows them.
  bool was_known = state_->known(key);
  it->second.keys[key] = std::move(addresses);
  if (!was_known) state_->broadcast(DiscoveryEvent{DiscoveryKind::Discovered, key, state_->resolve(key)});
}

void AddressLookup::expire(std::size_t source, const EndpointKey& key) {
  std::lock_guard lk(state_->mu);
  auto it = state_->sources.find(source);
  if (it == state_->sources.end() || it->second.keys.erase(key) == 0) return;
  if (!state_->known(key)) state_->broadcast(DiscoveryEvent{DiscoveryKind::Expired, key, {}});
}

void AddressLookup::drop_source(std::size_t source) {
  std::lock_guard lk(state_->mu);
  auto it = state_->sources.find(source);
  if (it == state_->sources.end()) return;
  // The keys are moved out and the source erased first, so known() asks only the remaining
  // sources.
  auto keys = std::move(it->second.keys);
  state_->sources.erase(it);
  for (auto& [key, addrs] : keys)
    if (!state_->known(key)) state_->broadcast(DiscoveryEvent{DiscoveryKind::Expired, key, {}});
}

}  // namespace vorn::peernet
