// A receiver: reads the datagrams of one socket and tells the sender what each one held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "actors.hpp"
#include "runtime/time.hpp"

namespace vorn::lanbeacon {

namespace {

constexpr std::string_view kTarget = "lanbeacon::receiver";

std::string source_text(const sockaddr_storage& from) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (from.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&from);
  inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
}

bool source_is_v4(const sockaddr_storage& from) {
  if (from.ss_family != AF_INET6) return true;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&from);
  return IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr);
}

// The interface the datagram came in on: from its packet information, else the scope of a
// link-local sender; 0 when neither tells.
std::uint32_t arrival_interface(msghdr& header, const sockaddr_storage& from) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out rather than read through a cast pointer, since control data need not be aligned
      // for the structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return static_cast<std::uint32_t>(info.ipi_ifindex);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi6_ifindex;
    }
  }
  if (from.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6*>(&from)->sin6_scope_id;
  return 0;
}

}  // namespace

// Reads first and waits only when the socket is empty, so queued datagrams are taken one after
// another without a wait between them. The loop ends only on an error that is not handled as
// passing, and the returned text is then the outcome.
asio::awaitable<actor::Outcome> run_receiver(actor::Cell<ReceiverInput> cell, SocketHandle socket, dns::Name service,
                                             actor::Ref<MdnsMsg> sender) {
  (void)cell;
  // Holds one datagram and is reused. recvmsg cuts off what is longer, which is why
  // build_mdns_response keeps announcements within the same limit.
  std::vector<std::uint8_t> buffer(kMaxDatagram, 0);
  for (;;) {
    sockaddr_storage from{};
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    // Set up anew for each call, because recvmsg overwrites the name and control lengths with what
    // it actually stored.
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket->native(), &header, MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        co_await socket->wait_readable();
        continue;
      }
      // Passing conditions of the network or of the host; the socket itself is still good.
      if (e == EINTR || e == ECONNREFUSED || e == EMSGSIZE) continue;
      if (e == ENOBUFS || e == ENOMEM) {
        // Trying again at once would spin while the host is short of memory.
        co_await runtime::sleep(std::chrono::milliseconds(10));
        continue;
      }
      co_return std::string("Could not receive from the socket");
    }
    log::trace(kTarget, "", "received " + std::to_string(n) + " bytes from " + source_text(from));
    auto result = handle_mdns_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), service,
                                     source_is_v4(from), runtime::now(), arrival_interface(header, from));
    // try_send does not wait, and its result is dropped: a message the mailbox does not take is
    // lost, and receiving goes on.
    if (result) (void)sender.try_send(std::move(*result));
  }
}

}  // namespace vorn::lanbeacon
