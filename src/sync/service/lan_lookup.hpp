#pragma once

// The LAN address lookup: announces this device's endpoint by multicast DNS (lanbeacon) and feeds
// the peers it hears into the endpoint's address lookup as the source "lan", so that a key found
// on the local network can be dialled alone. Its own subscription reports the keys found and
// expired, and ends when the lookup is closed.
//
// When the discovery service stops by itself, the lookup logs it, withdraws its keys and starts
// the service again after 5 s, doubling the wait up to 300 s.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "lanbeacon/lanbeacon.hpp"
#include "peernet/address_lookup.hpp"
#include "peernet/peernet.hpp"
#include "runtime/runtime.hpp"

namespace vorn::sync {

// The service label every device uses ("_vorn._udp.local."); mDNS responders refuse one-letter
// service labels.
inline constexpr std::string_view kLanServiceName = "vorn";

struct LanLookupOptions {
  // The endpoint's socket address: its port is announced with its IPv4 address, or with every
  // interface address when it is bound to 0.0.0.0.
  asio::ip::udp::endpoint bound;
  std::optional<std::string> relay;      // TXT "relay"
  std::optional<std::string> user_data;  // TXT "user-data"
  // The interface list when not empty (else the adapters are read); tests set it.
  std::vector<lanbeacon::IpAddress> interfaces;
  // Follow IPv4 address changes of the host (rtnetlink).
  bool watch_addresses = true;
  // First wait before a stopped service is started again (then doubling, at most 300 s).
  std::chrono::milliseconds restart_delay{5000};
  // Starts the discovery service; empty: lanbeacon::spawn on the lookup's runtime (tests replace it).
  std::function<std::expected<lanbeacon::DiscoveryHandle, lanbeacon::DiscoveryError>(lanbeacon::DiscoveryConfig)> start;
  // Anyone on the network can announce any key at any address. A sighting that moves a trusted
  // peer's record elsewhere replaces it only once the key answers there: `is_trusted` tells
  // whether a key is trusted, `probe` whether the key answers at the addresses. Both empty: every
  // sighting replaces the record. A failed probe is not repeated for the same addresses within
  // `probe_again_after`. A trusted peer's goodbye (or the expiry of its sighting) withdraws its
  // record only once its key no longer answers where the record says.
  std::function<asio::awaitable<bool>(peernet::EndpointKey)> is_trusted;
  std::function<asio::awaitable<bool>(peernet::EndpointKey, std::vector<peernet::PeerAddress>)> probe;
  std::chrono::milliseconds probe_again_after{60'000};
};

// Whether the endpoint with `key` answers at one of the addresses: a connection on the probe
// protocol from a short-lived endpoint of our own that knows only these addresses, whose handshake
// proves the key, within `limit`.
asio::awaitable<bool> key_answers_at(peernet::SecretKey own, peernet::EndpointKey key,
                                     std::vector<peernet::PeerAddress> addresses, std::chrono::milliseconds limit);

class LanAddressLookup {
 public:
  struct State;
  ~LanAddressLookup();
  LanAddressLookup(const LanAddressLookup&) = delete;
  LanAddressLookup& operator=(const LanAddressLookup&) = delete;

  // Discovered and expired keys from now on; ends once the lookup is closed.
  std::unique_ptr<peernet::DiscoverySubscription> subscribe();
  // Stops discovery, withdraws every key and ends the subscriptions. Idempotent.
  void close();

  explicit LanAddressLookup(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The lanbeacon peer id of a key: its lower-case base32 text (52 characters).
std::string lan_peer_id(const peernet::EndpointKey& key);

// Starts LAN discovery for `own` on the runtime; the error text when it cannot be set up. With
// `watch_addresses`, a discovery service that cannot start (only loopback: "Cannot bind to IPv4 or
// IPv6") is no error: the lookup logs one warning, runs without discovery, and starts it when the
// address watch reports an interface that was not there.
std::expected<std::shared_ptr<LanAddressLookup>, std::string> lan_address_lookup(runtime::Handle rt,
                                                                                 peernet::AddressLookup& lookup,
                                                                                 const peernet::EndpointKey& own,
                                                                                 LanLookupOptions options);

}  // namespace vorn::sync
