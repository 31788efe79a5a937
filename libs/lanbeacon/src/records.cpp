/*
 * Implements addresses with an optional scope, their text forms, the length check for TXT
 * attributes and the entry of own addresses into the configuration. A scope is set through
 * with_scope alone, which v6 and so also parse go through, so an address that is not link-local
 * ends up without one. Address lists are kept sorted and free of repeats by normalise_addresses
 * after each append.
 */
#include "lanbeacon/records.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace vorn::lanbeacon {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  std::copy(octets.begin(), octets.end(), a.b_.begin());
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets, std::uint32_t scope) {
  IpAddress a;
  a.v6_ = true;
  a.b_ = octets;
  return a.with_scope(scope);
}

IpAddress IpAddress::with_scope(std::uint32_t scope) const {
  IpAddress a = *this;
  if (is_link_local()) a.scope_ = scope;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  std::array<std::uint8_t, 4> v4b{};
  // IPv4 is tried on the whole text, so a '%' makes it fail and a zone is accepted for IPv6 only.
  if (inet_pton(AF_INET, s.c_str(), v4b.data()) == 1) return v4(v4b);
  std::uint32_t scope = 0;
  if (const auto percent = s.find('%'); percent != std::string::npos) {
    const std::string zone = s.substr(percent + 1);
    s.resize(percent);
    if (zone.empty()) return std::nullopt;
    if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Ten digits are enough for 4294967295 and keep stoull within its range; the next check
      // rejects ten-digit values above that. A numeric zone is taken as the index without a
      // lookup, while a name must belong to an existing interface.
      if (zone.size() > 10) return std::nullopt;
      const unsigned long long n = std::stoull(zone);
      if (n > UINT32_MAX) return std::nullopt;
      scope = static_cast<std::uint32_t>(n);
    } else {
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return std::nullopt;
    }
  }
  std::array<std::uint8_t, 16> v6b{};
  if (inet_pton(AF_INET6, s.c_str(), v6b.data()) != 1) return std::nullopt;
  IpAddress a = v6(v6b, scope);
  // A scope on an address that has none is a mistake in the text.
  if (scope != 0 && a.scope() == 0) return std::nullopt;
  return a;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, b_.data(), buf, sizeof buf);
  std::string out = buf;
  if (scope_ != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    // Falls back to the number when the interface has no name any more; parse reads both forms.
    out += if_indextoname(scope_, name) ? std::string(name) : std::to_string(scope_);
  }
  return out;
}

std::string to_string(const AddressPort& ap) {
  if (ap.first.is_v6()) return "[" + ap.first.to_string() + "]:" + std::to_string(ap.second);
  return ap.first.to_string() + ":" + std::to_string(ap.second);
}

void normalise_addresses(std::vector<AddressPort>& addresses) {
  // unique drops only neighbouring repeats, so the sort must come first.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

std::string_view protocol_text(Protocol p) { return p == Protocol::Tcp ? "_tcp" : "_udp"; }

std::string_view to_string(TxtAttributeError e) {
  return e == TxtAttributeError::EmptyName ? "TXT attribute name is empty"
                                           : "TXT attribute name and value are 255 bytes or longer";
}

std::optional<TxtAttributeError> check_txt_attribute(std::string_view name, const std::optional<std::string>& value) {
  if (name.empty()) return TxtAttributeError::EmptyName;
  // The '=' needs one byte too: a name and value of 254 bytes together make a string of 255, the
  // longest a TXT string can be.
  if (name.size() + (value ? value->size() : 0) >= 255) return TxtAttributeError::TooLong;
  return std::nullopt;
}

void DiscoveryConfig::add_addresses(std::uint16_t port, const std::vector<IpAddress>& addresses, Instant now) {
  auto [it, inserted] = announced.try_emplace(peer_id);
  // A new entry gets its time here; an existing one keeps it.
  if (inserted) it->second.last_seen = now;
  for (const auto& a : addresses) it->second.addresses.emplace_back(a, port);
  normalise_addresses(it->second.addresses);
}

}  // namespace vorn::lanbeacon
