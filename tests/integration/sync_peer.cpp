// One syncing device in a process of its own, for the process tests and the benchmarks.
//
//   sync_peer --data D --print-id
//       makes or reads "endpoint-key.json" in D and prints the endpoint id.
//   sync_peer --data D --space S --listen 127.0.0.1:P [--dial ID@127.0.0.1:Q]
//       runs a sync manager on the space folder S over QUIC on that address, with the trust of
//       "trusted-peers.json" in D and the membership of S's "workspace.json"; dials the peer
//       when asked. Prints one JSON line per front-end event ({"event": name, "payload": ...}),
//       plus {"event":"ready","endpoint_id":...,"address":"127.0.0.1:P"} once started and {"event":"dialled",...} once
//       a dial succeeded. End of standard input or SIGTERM stops the manager; the log goes to "D/sync_peer.log".

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "crdt/client_id.hpp"
#include "crdt/endpoint_key.hpp"
#include "device_process.hpp"
#include "peernet/quic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/service/start.hpp"
#include "sync/session/peer_session.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

using test::print_event;
using test::print_line;

struct Args {
  fs::path data;
  fs::path space;
  std::string listen;
  std::string dial;  // ID@host:port
  bool print_id = false;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--print-id") {
      a.print_id = true;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (arg == "--data") a.data = *v;
    else if (arg == "--space") a.space = *v;
    else if (arg == "--listen") a.listen = *v;
    else if (arg == "--dial") a.dial = *v;
    else return std::nullopt;
  }
  if (a.data.empty()) return std::nullopt;
  if (!a.print_id && (a.space.empty() || a.listen.empty())) return std::nullopt;
  return a;
}

std::optional<asio::ip::udp::endpoint> parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  asio::error_code ec;
  auto address = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return std::nullopt;
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  if (port < 0 || port > 65535) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

asio::awaitable<std::expected<std::shared_ptr<sync::SpaceSyncManager>, std::string>> start(
    const Args& args, asio::ip::udp::endpoint bind) {
  auto config = workspace::WorkspaceConfig::load(args.space);
  if (!config) co_return std::unexpected(config.error());
  sync::StartOptions o;
  o.space_id = config->id;
  o.space_name = config->name;
  o.space_path = args.space.string();
  o.device_name = "sync_peer " + args.listen;
  o.event_sink = print_event;
  o.data_dir = args.data;
  o.base_folder = args.data;
  auto executor = runtime::Handle::current().executor();
  o.make_endpoint = [executor, bind](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
    peernet::QuicConfig quic;
    quic.bind = bind;
    return peernet::make_quic_endpoint(executor, secret, protocols, quic);
  };
  auto started = co_await sync::SpaceSyncManager::start(std::move(o));
  co_return started;
}

// Dials until the session runs (the peer may still be starting).
asio::awaitable<std::expected<void, std::string>> dial(std::shared_ptr<sync::SpaceSyncManager> manager,
                                                       std::unique_ptr<peernet::AddressSource>& addresses,
                                                       std::string target) {
  const auto at = target.find('@');
  if (at == std::string::npos) co_return std::unexpected(std::string("--dial wants ID@host:port"));
  const std::string id = target.substr(0, at);
  auto address = parse_address(target.substr(at + 1));
  auto key = peernet::EndpointKey::from_hex(id);
  if (!address || !key) co_return std::unexpected(std::string("--dial wants ID@host:port"));
  {
    auto table = co_await manager->peers->discovered.lock();
    (*table)[id] = *key;
  }
  addresses = manager->endpoint->address_lookup()->add_source("static");
  addresses->publish(*key, {peernet::PeerAddress{*address}});
  std::string last;
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto connected = co_await sync::connect_to_peer(manager, id);
    if (connected) co_return std::expected<void, std::string>{};
    last = connected.error();
    co_await runtime::sleep(std::chrono::milliseconds(250));
  }
  co_return std::unexpected(last);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: sync_peer --data D --print-id\n"
                 "       sync_peer --data D --space S --listen 127.0.0.1:P [--dial ID@127.0.0.1:Q]"
              << std::endl;
    return 2;
  }
  fs::create_directories(args->data);
  const char* level = std::getenv("VORN_SYNC_PEER_LOG");
  log::log_to_file(args->data / "sync_peer.log", false, level ? level : "info");
  spdlog::flush_on(spdlog::level::info);
  if (args->print_id) {
    auto key = crdt::load_or_create_endpoint_key(args->data);
    std::cout << peernet::EndpointKey(key.public_key).to_hex() << std::endl;
    return 0;
  }
  auto bind = parse_address(args->listen);
  if (!bind) {
    std::cerr << "--listen wants host:port" << std::endl;
    return 2;
  }

  // SIGTERM is taken by a thread of its own; every other thread blocks it.
  const sigset_t term = test::block_sigterm();

  // Documents written here carry this device's own client id, as in the programs.
  crdt::init(args->data);

  auto rt = runtime::Runtime::create();
  if (!rt) {
    std::cerr << "runtime: " << rt.error() << std::endl;
    return 1;
  }
  auto started = (*rt)->block_on(start(*args, *bind));
  if (!started || !*started) {
    std::cerr << "start failed: " << (started ? started->error() : std::string("the runtime ended")) << std::endl;
    return 1;
  }
  std::shared_ptr<sync::SpaceSyncManager> manager = std::move(**started);
  {
    util::Json ready = util::Json::object();
    ready["event"] = "ready";
    ready["endpoint_id"] = manager->endpoint->id();
    if (auto local = peernet::local_address(*manager->endpoint))
      ready["address"] = local->address().to_string() + ":" + std::to_string(local->port());
    print_line(ready);
  }

  test::StopSignal stop;
  test::raise_on_sigterm(stop, term);
  std::thread input([&] {
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    stop.raise();
  });
  input.detach();

  std::unique_ptr<peernet::AddressSource> addresses;
  int status = 0;
  if (!args->dial.empty()) {
    auto dialled = (*rt)->block_on(dial(manager, addresses, args->dial));
    if (!dialled || !*dialled) {
      std::cerr << "dial failed: " << (dialled ? dialled->error() : std::string("the runtime ended")) << std::endl;
      status = 1;
      stop.raise();
    } else {
      util::Json line = util::Json::object();
      line["event"] = "dialled";
      print_line(line);
    }
  }
  stop.wait();
  test::stop_manager(**rt, manager);
  addresses.reset();
  test::finish(**rt, status);
}
