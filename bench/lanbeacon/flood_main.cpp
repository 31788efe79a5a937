// lanbeacon_flood: 50,000 announcements, each from a peer id never seen before, sent to a
// discovery service whose only socket is on the loopback interface. Prints the peers the
// callback saw, the growth of the resident memory, how often a known peer was updated and how
// many queries went out meanwhile; exits with 1 when the table grew past its limit or the
// memory grew by more than 20 MB.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lanbeacon/lanbeacon.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<std::uint8_t> announcement(const std::string& id, std::uint8_t last_octet) {
  std::map<std::string, lanbeacon::Peer> announced;
  announced[id].addresses = {{lanbeacon::IpAddress::v4({10, 1, 0, last_octet}), 7000}};
  announced[id].txt = {{"relay", "https://relay.example/"}};
  auto m = lanbeacon::build_mdns_response(announced, id, *lanbeacon::dns::Name::parse("_vorn._udp.local."));
  std::vector<std::uint8_t> bytes;
  lanbeacon::dns::encode(*m, bytes);
  return bytes;
}

}  // namespace

int main() {
  constexpr int kAnnouncements = 50'000;
  auto rt = runtime::Runtime::create({.worker_threads = 2}).value();
  std::mutex mu;
  std::set<std::string> seen;
  std::atomic<long> known_updates{0};
  std::atomic<long> queries{0};

  lanbeacon::DiscoveryConfig config;
  config.name = "vorn";
  config.peer_id = "self";
  config.callback = [&](const std::string& id, const lanbeacon::Peer& peer) {
    if (id == "known" && !peer.addresses.empty()) ++known_updates;
    std::lock_guard lk(mu);
    seen.insert(id);
  };
  lanbeacon::Sockets sockets;
  sockets.send_hook = [&](const lanbeacon::dns::Message& m, lanbeacon::TargetFamily) {
    if (!m.questions.empty()) ++queries;
  };
  asio::ip::udp::socket s(rt->handle().executor());
  s.open(asio::ip::udp::v4());
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.non_blocking(true);
  const int size = 4 << 20;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const auto to = s.local_endpoint();
  sockets.v4 = std::make_shared<lanbeacon::UdpSocket>(std::move(s), lanbeacon::IpFamily::V4);
  auto handle = lanbeacon::spawn_with_sockets(std::move(config), std::move(sockets), rt->handle());
  if (!handle) return 2;

  asio::io_context io;
  asio::ip::udp::socket out(io, asio::ip::udp::v4());
  const auto known = announcement("known", 1);
  out.send_to(asio::buffer(known), to);
  std::this_thread::sleep_for(100ms);
  const long before = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAnnouncements; ++i) {
    const auto bytes = announcement("fresh" + std::to_string(i), static_cast<std::uint8_t>(i));
    out.send_to(asio::buffer(bytes), to);
    if (i % 1000 == 0) out.send_to(asio::buffer(known), to);
    if (i % 200 == 0) std::this_thread::sleep_for(1ms);  // leave the receiver room to read
  }
  std::this_thread::sleep_for(1500ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = rss_kib();
  std::size_t peers = 0;
  {
    std::lock_guard lk(mu);
    peers = seen.size();
  }
  std::printf("announcements: %d in %.2f s\n", kAnnouncements, seconds);
  std::printf("peers reported: %zu (limit 256)\n", peers);
  std::printf("resident memory growth: %.1f MB\n", static_cast<double>(after - before) / 1024.0);
  std::printf("known peer updates: %ld\n", known_updates.load());
  std::printf("queries sent meanwhile: %ld\n", queries.load());
  { auto stopped = std::move(*handle); }
  rt->shutdown();
  const bool ok = peers <= 256 && (after - before) <= 20 * 1024 && known_updates > 1 && queries > 0;
  return ok ? 0 : 1;
}
