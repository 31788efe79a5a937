// A receiver: reads the datagrams of one socket and tells the sender what each one held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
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

}  // namespace

asio::awaitable<actor::Outcome> run_receiver(actor::Cell<ReceiverInput> cell, SocketHandle socket, dns::Name service,
                                             actor::Ref<MdnsMsg> sender) {
  (void)cell;
  std::vector<std::uint8_t> buffer(kMaxDatagram, 0);
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket->native(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        co_await socket->wait_readable();
        continue;
      }
      // Passing conditions of the network or of the host; the socket itself is still good.
      if (e == EINTR || e == ECONNREFUSED || e == EMSGSIZE) continue;
      if (e == ENOBUFS || e == ENOMEM) {
        co_await runtime::sleep(std::chrono::milliseconds(10));
        continue;
      }
      co_return std::string("Could not receive from the socket");
    }
    log::trace(kTarget, "", "received " + std::to_string(n) + " bytes from " + source_text(from));
    auto result = handle_mdns_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), service,
                                     source_is_v4(from), runtime::now());
    if (result) (void)sender.try_send(std::move(*result));
  }
}

}  // namespace vorn::lanbeacon
