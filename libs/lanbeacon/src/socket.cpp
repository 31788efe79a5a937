/*
 * Opens the UDP sockets for multicast DNS and sends messages through them. create_sockets binds
 * one IPv4 socket for each given interface address, then the wildcard sockets the family mode asks
 * for. A new descriptor sits in an Fd until register_socket hands it to asio, so an early return
 * closes it. The interface sockets live in a map behind a shared mutex, used by the functions that
 * add, remove, look up and send. Handles are shared, so a socket removed from the map stays open
 * while someone still holds it.
 */
#include "lanbeacon/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace vorn::lanbeacon {

namespace {

constexpr std::string_view kTarget = "lanbeacon::socket";
constexpr std::uint8_t kGroupV4[4] = {224, 0, 0, 251};

// Must run right after the failed call, before another call can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Closes the descriptor unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor closes nothing.
  int release() { return std::exchange(fd, -1); }
};

// The default argument is evaluated at the call, so errno is read before the caller's Fd closes
// its descriptor on the way out. The kind is the index of the text in SocketError::text.
std::unexpected<SocketError> fail(int kind, IpFamily family, std::error_code ec = last_error()) {
  return std::unexpected(SocketError{kind, family, ec});
}

// The index of the running adapter that holds `a`, or nothing when no adapter has it.
std::optional<unsigned> interface_index_of(const IpAddress& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<unsigned> index;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (std::memcmp(&sin->sin_addr, a.v4_octets().data(), 4) == 0) {
      index = if_nametoindex(i->ifa_name);
      // Leaves the loop rather than the function, so that the list is still freed.
      break;
    }
  }
  freeifaddrs(list);
  return index;
}

in_addr in_addr_of(const IpAddress& a) {
  in_addr v{};
  std::memcpy(&v, a.v4_octets().data(), 4);
  return v;
}

std::expected<SocketHandle, SocketError> register_socket(const runtime::Handle& rt, Fd& fd, IpFamily family) {
  std::error_code ec;
  asio::ip::udp::socket s(rt.executor());
  s.assign(family == IpFamily::V4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd.fd, ec);
  if (ec) return fail(7, family, ec);  // `fd` still owns the descriptor and closes it
  fd.release();
  // The UdpSocket constructor also turns on packet information, from which the receiver learns the
  // arrival interface.
  return std::make_shared<UdpSocket>(std::move(s), family);
}

// One datagram; waits while the socket is not writable. The error, or success.
asio::awaitable<std::error_code> send_to(UdpSocket& socket, const std::vector<std::uint8_t>& bytes, bool v6) {
  sockaddr_storage dst{};
  socklen_t len = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&dst);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(kMdnsPort);
    inet_pton(AF_INET6, "ff02::fb", &s6->sin6_addr);
    // No scope is set for the link-local group, which leaves the choice of interface to the
    // system.
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&dst);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(kMdnsPort);
    std::memcpy(&s4->sin_addr, kGroupV4, 4);
    len = sizeof(sockaddr_in);
  }
  for (;;) {
    const ssize_t n = ::sendto(socket.native(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&dst), len);
    if (n >= 0) co_return std::error_code{};
    // An interrupted call is repeated at once, a full send buffer waits for room below, and other
    // errors go back to the caller.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return last_error();
    co_await socket.wait_writable();
  }
}

void log_sent(std::string_view text, const dns::Message& m, std::optional<IpAddress> addr) {
  const std::string q = std::to_string(m.questions.size());
  const std::string an = std::to_string(m.answers.size());
  const std::string ad = std::to_string(m.additionals.size());
  if (addr) {
    log::debug(kTarget, "", text, {{"addr", addr->to_string()}, {"q", q}, {"an", an}, {"ad", ad}});
  } else {
    log::debug(kTarget, "", text, {{"q", q}, {"an", an}, {"ad", ad}});
  }
}

}  // namespace

std::string_view to_string(IpFamily f) { return f == IpFamily::V4 ? "IPv4" : "IPv6"; }

std::string SocketError::text() const {
  // The position of a text is the kind passed to fail, so the order here and the numbers at the
  // calls must change together.
  static constexpr std::string_view kTexts[] = {
      ": error creating new socket for",
      ": error setting the reuse address",
      ": error binding the socket for",
      ": error setting multicast loop",
      ": error joining multicast",
      ": error setting the multicast ttl",
      ": error setting the socket to non-blocking mode",
      ": error creating a UDP socket from a standard socket",
  };
  // Kind 8 means that neither family could be bound. Numbers outside the table get the same text,
  // which keeps the index below in range.
  if (kind == 8 || kind < 0 || kind > 8) return "Cannot bind to IPv4 or IPv6";
  return std::string(to_string(family)) + std::string(kTexts[kind]);
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket, IpFamily family) : socket_(std::move(socket)), family_(family) {
  const int one = 1;
  const int rc = family_ == IpFamily::V6
                     ? ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one)
                     : ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // Only logged, because the socket still sends and receives. The receiver then falls back to the
  // scope of the sender's address, or to 0.
  if (rc != 0) log::debug(kTarget, "", "the socket does not tell the arrival interface: " + last_error().message());
}

// Reports readiness and reads nothing, so the caller must try its read again and be ready to find
// no data. An error of the wait leaves as an exception.
asio::awaitable<void> UdpSocket::wait_readable() {
  co_await socket_.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

asio::awaitable<void> UdpSocket::wait_writable() {
  co_await socket_.async_wait(asio::socket_base::wait_write, asio::use_awaitable);
}

std::string Sockets::debug_string() const {
  std::string s = "Sockets { v4: ";
  s += v4 ? "Some" : "None";
  s += ", v6: ";
  s += v6 ? "Some" : "None";
  s += ", interface_sockets_v4: {";
  std::shared_lock lk(interface_sockets_v4->mu);
  bool first = true;
  for (const auto& [a, h] : interface_sockets_v4->map) {
    s += first ? " " : ", ";
    s += a.to_string();
    first = false;
  }
  s += first ? "} }" : " } }";
  return s;
}

// With an interface address the socket joins the group on that adapter and sends through it;
// without one it is bound to the wildcard address and the system picks the adapter. Failures
// return early, and the Fd closes the descriptor.
std::expected<SocketHandle, SocketError> bind_ipv4_socket(const runtime::Handle& rt,
                                                          std::optional<IpAddress> interface) {
  constexpr IpFamily f = IpFamily::V4;
  Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return fail(0, f);
  const int one = 1;
  const int zero = 0;
  // Has to be set before bind: the wildcard socket and all interface sockets use the same port,
  // and the later ones could not bind without it.
  if (::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(1, f);
  // An interface socket needs the adapter that holds its address.
  std::optional<unsigned> index;
  if (interface) {
    index = interface_index_of(*interface);
    // Reported as a bind error, with a code of its own because no failed system call has set errno
    // for this case.
    if (!index) return fail(2, f, std::make_error_code(std::errc::address_not_available));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kMdnsPort);
  if (interface) std::memcpy(&local.sin_addr, kGroupV4, 4);  // see the header: the group, not A
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(2, f);
  // Lets other programs on this host hear what is sent here; this device's own sockets can get
  // copies too.
  if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) return fail(3, f);
  ip_mreqn join{};
  std::memcpy(&join.imr_multiaddr, kGroupV4, 4);
  if (interface) {
    join.imr_address = in_addr_of(*interface);
    join.imr_ifindex = static_cast<int>(*index);
  }
  if (::setsockopt(fd.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return fail(4, f);
  // By default Linux delivers datagrams of a group that any socket on the host has joined. With
  // this off, a socket gets only those of its own membership, so an interface socket hears just
  // its adapter.
  if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) return fail(4, f);
  if (interface) {
    const in_addr pin = in_addr_of(*interface);
    // Not fatal: the socket can still receive, and its multicast goes out by the system's own
    // choice of adapter.
    if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_IF, &pin, sizeof pin) != 0) {
      log::warn(kTarget, "",
                "could not pin multicast to interface " + interface->to_string() + ": " + last_error().message());
    }
  }
  const int ttl = 16;
  if (::setsockopt(fd.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return fail(5, f);
  const int flags = ::fcntl(fd.fd, F_GETFL);
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(6, f);
  return register_socket(rt, fd, f);
}

std::expected<SocketHandle, SocketError> bind_ipv6_socket(const runtime::Handle& rt) {
  constexpr IpFamily f = IpFamily::V6;
  Fd fd{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (fd.fd < 0) return fail(0, f);
  const int one = 1;
  if (::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(1, f);
  // Only IPv6 on this socket: IPv4 traffic belongs to the IPv4 sockets.
  if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail(2, f);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(kMdnsPort);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail(2, f);
  if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) != 0) return fail(3, f);
  ipv6_mreq join{};
  inet_pton(AF_INET6, "ff02::fb", &join.ipv6mr_multiaddr);
  // Index 0 lets the system choose the adapter for the membership.
  join.ipv6mr_interface = 0;
  if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &join, sizeof join) != 0) return fail(4, f);
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(6, f);
  return register_socket(rt, fd, f);
}

// A failed interface socket is logged and skipped, while the mode decides which wildcard failures
// are errors. On an error the sockets opened so far are closed as their handles go out of scope.
std::expected<Sockets, SocketError> create_sockets(const runtime::Handle& rt, FamilyMode mode,
                                                   const std::vector<IpAddress>& interfaces) {
  Sockets set;
  for (const auto& a : interfaces) {
    auto s = bind_ipv4_socket(rt, a);
    if (s) {
      log::debug(kTarget, "", "Created interface-specific socket for " + a.to_string());
      set.interface_sockets_v4->map.insert_or_assign(a, std::move(*s));
    } else {
      log::warn(kTarget, "", "Failed to create interface socket for " + a.to_string() + ": " + s.error().text());
    }
  }
  switch (mode) {
    case FamilyMode::Either: {
      if (auto s = bind_ipv4_socket(rt, std::nullopt)) set.v4 = std::move(*s);
      if (auto s = bind_ipv6_socket(rt)) set.v6 = std::move(*s);
      // One family is enough in this mode. The empty code is passed on purpose, since the default
      // would pick up whatever errno holds.
      if (!set.v4 && !set.v6) return fail(8, IpFamily::V4, {});
      break;
    }
    case FamilyMode::Ipv4: {
      auto s = bind_ipv4_socket(rt, std::nullopt);
      if (!s) return std::unexpected(s.error());
      set.v4 = std::move(*s);
      break;
    }
    case FamilyMode::Ipv6: {
      auto s = bind_ipv6_socket(rt);
      if (!s) return std::unexpected(s.error());
      set.v6 = std::move(*s);
      break;
    }
    case FamilyMode::Both: {
      auto s4 = bind_ipv4_socket(rt, std::nullopt);
      if (!s4) return std::unexpected(s4.error());
      auto s6 = bind_ipv6_socket(rt);
      if (!s6) return std::unexpected(s6.error());
      set.v4 = std::move(*s4);
      set.v6 = std::move(*s6);
      break;
    }
  }
  return set;
}

// An address that already has a socket counts as success. Binding happens between the two locks,
// so senders and lookups are not held up by its system calls.
std::expected<void, SocketError> add_interface_socket(const runtime::Handle& rt, const Sockets& set, IpAddress a) {
  {
    std::shared_lock lk(set.interface_sockets_v4->mu);
    if (set.interface_sockets_v4->map.contains(a)) return {};
  }
  auto s = bind_ipv4_socket(rt, a);
  if (!s) return std::unexpected(s.error());
  SocketHandle spare;  // released after the lock
  {
    std::unique_lock lk(set.interface_sockets_v4->mu);
    // Another caller may have added the address since the first check. The socket already in the
    // map then stays, and the new one moves to spare, which outlives the lock so that closing
    // happens outside it.
    auto [it, inserted] = set.interface_sockets_v4->map.try_emplace(a, *s);
    if (!inserted) {
      spare = std::move(*s);
      return {};
    }
  }
  log::info(kTarget, "", "Added interface " + a.to_string() + " for multicast");
  return {};
}

// Returns a shared handle, so the socket stays usable for the caller even if it is removed right
// afterwards. Null when the address has none.
SocketHandle lookup_interface_socket(const Sockets& set, IpAddress a) {
  std::shared_lock lk(set.interface_sockets_v4->mu);
  auto it = set.interface_sockets_v4->map.find(a);
  return it == set.interface_sockets_v4->map.end() ? nullptr : it->second;
}

std::vector<IpAddress> interface_addresses(const Sockets& set) {
  std::shared_lock lk(set.interface_sockets_v4->mu);
  std::vector<IpAddress> out;
  for (const auto& [a, h] : set.interface_sockets_v4->map) out.push_back(a);
  return out;
}

void remove_interface_socket(const Sockets& set, IpAddress a) {
  SocketHandle removed;
  {
    std::unique_lock lk(set.interface_sockets_v4->mu);
    auto it = set.interface_sockets_v4->map.find(a);
    if (it == set.interface_sockets_v4->map.end()) return;
    // Moved out before the erase, so the close does not run under the lock. The socket closes when
    // its last holder lets go, which may be a send still under way.
    removed = std::move(it->second);
    set.interface_sockets_v4->map.erase(it);
  }
  removed.reset();
  log::info(kTarget, "", "Removed interface " + a.to_string() + " from multicast");
}

// Encodes once and sends the same bytes on each chosen socket. Errors are only logged, so the
// caller cannot tell whether anything went out. The set and the message must stay alive until it
// finishes.
asio::awaitable<void> send_mdns(const Sockets& set, const dns::Message& m, TargetFamily target) {
  if (set.send_hook) {
    set.send_hook(m, target);
    co_return;
  }
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!dns::encode(m, bytes, &error)) {
    log::warn(kTarget, "", "error serializing mDNS: " + error);
    co_return;
  }
  const std::string L = std::to_string(bytes.size());
  std::size_t count = 0;
  {
    std::shared_lock lk(set.interface_sockets_v4->mu);
    count = set.interface_sockets_v4->map.size();
  }
  // Interface sockets replace the wildcard IPv4 socket. With two of them, target Any gives two
  // IPv4 sends, plus one over IPv6 if that socket exists; target Ipv4 gives just the two.
  if (count > 0 && target != TargetFamily::Ipv6) {
    log::debug(kTarget, "",
               "Using multi-interface mode for IPv4 sending, " + std::to_string(count) + " interfaces available");
    std::vector<std::pair<IpAddress, SocketHandle>> snapshot;
    {
      std::shared_lock lk(set.interface_sockets_v4->mu);
      // Copies the handles so that no lock is held while a send waits. A socket removed in the
      // meantime stays open until the copy is dropped.
      snapshot.assign(set.interface_sockets_v4->map.begin(), set.interface_sockets_v4->map.end());
    }
    std::size_t sent = 0;
    for (const auto& [a, socket] : snapshot) {
      // An error on one interface does not stop the others.
      const std::error_code ec = co_await send_to(*socket, bytes, false);
      if (!ec) {
        log_sent("sent " + L + " bytes on interface", m, a);
        ++sent;
      } else {
        log::error(kTarget, "", "error sending mDNS on interface " + a.to_string() + ": " + ec.message());
      }
    }
    if (sent == 0) log::error(kTarget, "", "failed to send mDNS on any IPv4 interface in multi-interface mode");
    // Lets go of the handles before the IPv6 send, which may wait, so that removed sockets are not
    // kept open longer than needed.
    snapshot.clear();
    if (target == TargetFamily::Any && set.v6) {
      const std::error_code ec = co_await send_to(*set.v6, bytes, true);
      if (ec) {
        log::warn(kTarget, "", "error sending mDNS on IPv6: " + ec.message());
      } else {
        log_sent("sent " + L + " bytes on IPv6", m, std::nullopt);
      }
    }
    co_return;
  }
  UdpSocket* socket = nullptr;
  bool v6 = false;
  if (target == TargetFamily::Ipv4) {
    socket = set.v4.get();
  } else if (target == TargetFamily::Ipv6) {
    socket = set.v6.get();
    v6 = true;
  } else if (set.v4) {
    socket = set.v4.get();
  } else {
    socket = set.v6.get();
    v6 = true;
  }
  // Happens when the requested family has no socket, for example a reply over IPv6 when only IPv4
  // was bound.
  if (!socket) {
    log::debug(kTarget, "", "no socket for the family of this send; skipped");
    co_return;
  }
  const std::error_code ec = co_await send_to(*socket, bytes, v6);
  if (ec) {
    log::warn(kTarget, "", "error sending mDNS: " + ec.message());
  } else {
    log_sent("sent " + L + " bytes", m, std::nullopt);
  }
}

// Collects the IPv4 addresses of adapters that are up, running and not loopback. The result is
// empty when the system cannot list them.
std::vector<IpAddress> local_interface_addresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0} || o[0] == 127 || (o[0] == 169 && o[1] == 254)) continue;
    out.push_back(IpAddress::v4(o));
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  // An address held by two adapters is returned once; the sort puts the repeats next to each
  // other.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vorn::lanbeacon
