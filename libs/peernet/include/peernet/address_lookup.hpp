#pragma once

// Address lookup: which socket addresses an endpoint key can be reached at. Several sources
// feed it (a static source for tests and configuration, LAN discovery); subscribers learn
// when a key becomes known (discovered) and when no source knows it any more (expired).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "peernet/peernet.hpp"

namespace vorn::peernet {

// Where a peer can be reached. Today a UDP socket address; a relayed path would be a further
// kind of address here, chosen by the endpoint, invisible to the layers above.
struct PeerAddress {
  asio::ip::udp::endpoint udp;
  bool operator==(const PeerAddress&) const = default;
};

enum class DiscoveryKind { Discovered, Expired };

struct DiscoveryEvent {
  DiscoveryKind kind{};
  EndpointKey key;
  std::vector<PeerAddress> addresses;  // empty for Expired
};

class DiscoverySubscription {
 public:
  virtual ~DiscoverySubscription() = default;
  // The next event in arrival order; nullopt once the lookup is closed (after the events
  // queued before the close) or when the subscriber fell too far behind.
  virtual asio::awaitable<std::optional<DiscoveryEvent>> next() = 0;
};

class AddressLookup;

// One feeding source. Destroying it withdraws everything it published.
class AddressSource {
 public:
  ~AddressSource();
  AddressSource(const AddressSource&) = delete;
  AddressSource& operator=(const AddressSource&) = delete;

  const std::string& name() const { return name_; }
  // Sets the addresses this source knows for the key (replacing earlier ones).
  void publish(const EndpointKey& key, std::vector<PeerAddress> addresses);
  // Withdraws the key from this source.
  void expire(const EndpointKey& key);

 private:
  friend class AddressLookup;
  AddressSource(std::weak_ptr<AddressLookup> lookup, std::size_t id, std::string name);
  std::weak_ptr<AddressLookup> lookup_;
  std::size_t id_;
  std::string name_;
};

class AddressLookup : public std::enable_shared_from_this<AddressLookup> {
 public:
  struct State;
  static std::shared_ptr<AddressLookup> create();
  ~AddressLookup();

  // A new source feeding this lookup ("static", "lan", ...).
  std::unique_ptr<AddressSource> add_source(std::string name);

  // Every address any source knows for the key, without duplicates, oldest source first.
  std::vector<PeerAddress> resolve(const EndpointKey& key) const;

  // Events after this moment, delivered on the given executor. At most
  // kMaxQueuedEvents wait per subscriber; one that falls further behind ends.
  static constexpr std::size_t kMaxQueuedEvents = 4096;
  std::unique_ptr<DiscoverySubscription> subscribe(asio::any_io_executor executor);

  // Ends every subscription; sources may still publish (resolve keeps working).
  void close();

 private:
  friend class AddressSource;
  AddressLookup();
  void publish(std::size_t source, const EndpointKey& key, std::vector<PeerAddress> addresses);
  void expire(std::size_t source, const EndpointKey& key);
  void drop_source(std::size_t source);
  std::shared_ptr<State> state_;
};

}  // namespace vorn::peernet
