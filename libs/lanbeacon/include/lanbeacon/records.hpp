#pragma once

// The records every part of LAN discovery shares: the configuration handed to `spawn`, the
// discovered-peer record, the transport label and the TXT attribute refusal. Free of Asio.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::lanbeacon {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// An IPv4 or IPv6 address. An IPv6 link-local address (fe80::/10) means something only on one
// link: it carries the index of the interface it was seen on or belongs to (its scope; 0 for
// none), without which it cannot be dialled. An announcement never carries the scope (the
// sender's interface numbers mean nothing here): the receiver gives a link-local address the
// interface the announcement arrived on. Orders every IPv4 address before every IPv6 address,
// each family by its bytes, most significant first, then by scope.
class IpAddress {
 public:
  IpAddress() = default;
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  // The scope is kept for a link-local address only.
  static IpAddress v6(std::array<std::uint8_t, 16> octets, std::uint32_t scope = 0);
  // Dotted decimal or the usual IPv6 text form; a link-local IPv6 address may end in
  // "%<interface name or index>".
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  bool is_link_local() const { return v6_ && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80; }
  std::array<std::uint8_t, 4> v4_octets() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  const std::array<std::uint8_t, 16>& v6_octets() const { return b_; }
  std::uint32_t scope() const { return scope_; }
  // The same address on interface `scope` (a link-local address only; others are unchanged).
  IpAddress with_scope(std::uint32_t scope) const;
  // A scoped address ends in "%" and its interface's name (its index when it has none).
  std::string to_string() const;

  auto operator<=>(const IpAddress& o) const {
    if (v6_ != o.v6_) return v6_ <=> o.v6_;
    if (b_ != o.b_) return b_ <=> o.b_;
    return scope_ <=> o.scope_;
  }
  bool operator==(const IpAddress&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> b_{};  // IPv4 in the first four bytes, the rest zero
  std::uint32_t scope_ = 0;
};

using AddressPort = std::pair<IpAddress, std::uint16_t>;
// "a.b.c.d:p" or "[v6]:p".
std::string to_string(const AddressPort& ap);

using TxtAttributes = std::map<std::string, std::optional<std::string>>;

// A discovered peer; an empty `addresses` list reports an expiry.
struct Peer {
  std::vector<AddressPort> addresses;  // sorted ascending, no duplicates
  Instant last_seen{};
  TxtAttributes txt;
  bool operator==(const Peer&) const = default;
};

using PeerMap = std::map<std::string, Peer>;

// Sorts the pairs ascending and removes duplicates.
void normalise_addresses(std::vector<AddressPort>& addresses);

enum class Protocol : std::uint8_t { Udp = 0, Tcp = 1 };
// "_udp" or "_tcp".
std::string_view protocol_text(Protocol p);

enum class TxtAttributeError { EmptyName, TooLong };
std::string_view to_string(TxtAttributeError e);
// EmptyName for an empty name; TooLong when name plus value (0 when absent) is 255 bytes or more.
std::optional<TxtAttributeError> check_txt_attribute(std::string_view name, const std::optional<std::string>& value);

// Which wildcard sockets are opened.
enum class FamilyMode : std::uint8_t { Ipv4 = 0, Ipv6 = 1, Both = 2, Either = 3 };
// Where a message goes.
enum class TargetFamily : std::uint8_t { Ipv4 = 0, Ipv6 = 1, Any = 2 };

struct DiscoveryConfig {
  std::string name;
  std::string peer_id;
  std::map<std::string, Peer> announced;
  // Every sighting and every expiry; called on the peer table's task, one call at a time.
  std::function<void(const std::string&, const Peer&)> callback = [](const std::string&, const Peer&) {};
  Duration tau = std::chrono::milliseconds(700);
  float phi = 2.5f;
  FamilyMode family_mode = FamilyMode::Either;
  Protocol protocol = Protocol::Udp;
  std::vector<IpAddress> interfaces;
  // Peers the table holds at most; sightings of further new peers are dropped.
  std::size_t max_peers = 256;
  // Uniform draw from [0, 1,000,000) for the timer spreads; empty: a per-thread generator.
  std::function<std::uint32_t()> random;

  // Adds every address under `port` to the entry of `peer_id` (created when missing), then sorts.
  void add_addresses(std::uint16_t port, const std::vector<IpAddress>& addresses, Instant now = {});
};

}  // namespace vorn::lanbeacon
