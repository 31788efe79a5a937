/*
 * Turns textual endpoint settings into a function that starts sync. The parsers read the bind
 * address and the static peers from the environment, and make_quic_sync_starter() captures such
 * settings in a SyncStarter. Each call of that starter publishes the peers' addresses, starts a
 * SpaceSyncManager, enters the peers in its discovered table and wraps it in a ManagerService.
 * Failures travel as strings in std::expected.
 */
#include "core/sync_service.hpp"

#include <charconv>
#include <cstdlib>

#include "peernet/address_lookup.hpp"
#include "runtime/runtime.hpp"
#include "sync/sync.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace vorn::core {

namespace {

// Adapts a running manager to the SyncService interface. It also owns the address source of the
// static peers, so that source lives as long as the service does.
class ManagerService final : public SyncService {
 public:
  ManagerService(std::shared_ptr<sync::SpaceSyncManager> manager, std::unique_ptr<peernet::AddressSource> static_source)
      : manager_(std::move(manager)), static_source_(std::move(static_source)) {}

  std::shared_ptr<sync::SpaceSyncManager> manager() const override { return manager_; }

  asio::awaitable<SyncServiceStatus> status() override {
    SyncServiceStatus st;
    // `running` may be null, so it is tested before its `stopped` flag is read; a null one counts
    // as inactive.
    st.active = manager_->running && !manager_->running->stopped;
    {
      // The inner scope releases the connection table's lock as soon as the count is taken.
      auto connections = co_await manager_->peers->connections.lock();
      st.peer_count = connections->size();
    }
    st.space_id = manager_->space_id;
    st.space_name = manager_->space_name;
    // Without an endpoint the status keeps its default endpoint_id.
    if (manager_->endpoint) st.endpoint_id = manager_->endpoint->id();
    co_return st;
  }

  // Reports success whenever the manager's stop() returns; there is no error path here.
  asio::awaitable<std::expected<void, std::string>> stop() override {
    co_await manager_->stop();
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<sync::SpaceSyncManager> manager_;
  std::unique_ptr<peernet::AddressSource> static_source_;
};

// Strips spaces and tabs only; a line break stays and becomes part of the entry.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const std::string bad = "'" + std::string(text) + "' is not <address>:<port>";
  // Splits at the last colon because IPv6 addresses contain colons themselves: "[::1]:4433" gives
  // the host "[::1]" and the port "4433". A missing colon or nothing after it is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::unexpected(bad);
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Brackets go only as a pair, so "[::1]" becomes "::1", while a lone bracket stays and makes the
  // address parse fail.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so comparing `end` refuses "80x". 65536 fits an
  // unsigned but not a port, hence the range test; port 0 is accepted.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::unexpected(bad);
  std::error_code address_ec;
  // Parses a numeric address and resolves no names, so "localhost:80" is refused.
  const auto address = asio::ip::make_address(std::string(host), address_ec);
  if (address_ec) return std::unexpected(bad);
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

std::expected<std::vector<StaticPeer>, std::string> parse_static_peers(std::string_view text) {
  std::vector<StaticPeer> peers;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    // The last entry has no comma after it, so its end is the end of the text, which also ends the
    // loop below.
    if (comma == std::string_view::npos) comma = text.size();
    const std::string entry = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    // Empty entries are skipped, so "a,,b," is read as the two entries a and b, and blank text
    // gives an empty list.
    if (!entry.empty()) {
      const std::string bad = "'" + entry + "' is not <endpoint id>@<address>:<port>";
      // Splits at the first '@': the key in hex before it, the socket address after it.
      const std::size_t at = entry.find('@');
      if (at == std::string::npos) return std::unexpected(bad);
      auto key = peernet::EndpointKey::from_hex(std::string_view(entry).substr(0, at));
      auto address = parse_socket_address(std::string_view(entry).substr(at + 1));
      if (!key || !address) return std::unexpected(bad);
      peers.push_back(StaticPeer{*key, *address});
    }
    if (comma == text.size()) break;
  }
  return peers;
}

std::expected<EndpointSettings, std::string> endpoint_settings_from_environment() {
  EndpointSettings settings;
  const char* listen = std::getenv("VORN_LISTEN");
  // A variable set to an empty string is treated like an unset one.
  if (listen != nullptr && *listen != '\0') {
    auto address = parse_socket_address(listen);
    if (!address) return std::unexpected("VORN_LISTEN: " + address.error());
    settings.quic.bind = *address;
  }
  const char* listed = std::getenv("VORN_PEERS");
  if (listed != nullptr && *listed != '\0') {
    auto parsed = parse_static_peers(listed);
    if (!parsed) return std::unexpected("VORN_PEERS: " + parsed.error());
    settings.peers = std::move(*parsed);
  }
  return settings;
}

// The returned coroutine reads `error` from the function object, so the starter must stay alive
// until the await ends.
SyncStarter refusing_sync_starter(std::string error) {
  return [error](SyncStartParams) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
    co_return std::unexpected(error);
  };
}

// As with the refusing starter, the function object holds the captures that the coroutine reads,
// so it must outlive a start in progress.
SyncStarter make_quic_sync_starter(peernet::QuicConfig base, std::vector<StaticPeer> peers) {
  return [base, peers](SyncStartParams p) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
    // Works on a copy, so a lookup created below for one start is not stored in `base`.
    peernet::QuicConfig quic = base;
    std::unique_ptr<peernet::AddressSource> static_source;
    if (!peers.empty()) {
      if (!quic.lookup) quic.lookup = peernet::AddressLookup::create();
      static_source = quic.lookup->add_source("static");
      // Published before the manager starts, so the addresses are in the lookup by the time an
      // endpoint is made with it.
      for (const StaticPeer& peer : peers) static_source->publish(peer.key, {peernet::PeerAddress{peer.address}});
    }
    sync::StartOptions options;
    options.space_id = p.space_id;
    options.space_name = p.space_name;
    options.space_path = p.space_path;
    options.device_name = p.device_label;
    options.relay_url = p.relay_url;
    options.event_sink = p.event_sink;
    options.data_dir = p.data_dir;
    options.anti_loop = p.anti_loop;
    auto executor = runtime::Handle::current().executor();
    // The executor and settings are captured by value, since the manager calls this factory from
    // its own code and these locals belong to the coroutine.
    options.make_endpoint = [executor, quic](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
      return peernet::make_quic_endpoint(executor, secret, std::move(protocols), quic);
    };
    auto started = co_await sync::SpaceSyncManager::start(std::move(options));
    if (!started) co_return std::unexpected(started.error());
    std::shared_ptr<sync::SpaceSyncManager> manager = std::move(*started);
    // Done after the start because the table belongs to the manager. It is keyed by the hex form
    // of the key, so a peer listed twice ends up as one entry.
    if (!peers.empty()) {
      auto discovered = co_await manager->peers->discovered.lock();
      for (const StaticPeer& peer : peers) (*discovered)[peer.key.to_hex()] = peer.key;
    }
    co_return std::make_shared<ManagerService>(std::move(manager), std::move(static_source));
  };
}

// Uses the default arguments, so it has no static peers and does not read the environment.
SyncStarter default_sync_starter() { return make_quic_sync_starter(); }

}  // namespace vorn::core
