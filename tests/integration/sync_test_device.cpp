// One device under sync in a process of its own, found on the LAN: no address is given to it.
//
//   sync_test_device --data D [--space S] --name NAME [--idle-ms N]
//
// runs a sync manager over QUIC on every address (so it announces itself by multicast DNS), with
// the device key, trust and blob store of D and, when given, the space folder S. NAME is the
// device name it tells trusted peers. --idle-ms sets the connection idle time-out (keep-alives
// every third of it). Prints one JSON line per front-end event ({"event": name, "payload": ...}),
// {"event":"ready","endpoint_id":...,"port":...} once started and
// {"event":"command","line":...,"ok":bool[,"error":...]} when a command of standard input ended:
//
//   connect <id or prefix>
//   pin <peer id> yes|no
//   offer <peer id> yes|no [folder]
//
// The end of standard input or SIGTERM stops the manager. The log (debug level unless
// VORN_TEST_DEVICE_LOG names another) goes to "D/sync_test_device.log".

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "crdt/client_id.hpp"
#include "device_process.hpp"
#include "peernet/quic.hpp"
#include "runtime/runtime.hpp"
#include "sync/service/start.hpp"
#include "sync/session/pairing.hpp"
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
  std::string name;
  std::optional<long> idle_ms;
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--data") {
      a.data = value;
    } else if (arg == "--space") {
      a.space = value;
    } else if (arg == "--name") {
      a.name = value;
    } else if (arg == "--idle-ms") {
      try {
        a.idle_ms = std::stol(value);
      } catch (...) {
        return std::nullopt;
      }
      if (*a.idle_ms < 3) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || a.data.empty() || a.name.empty()) return std::nullopt;
  return a;
}

asio::awaitable<std::expected<std::shared_ptr<sync::SpaceSyncManager>, std::string>> start(const Args& args) {
  sync::StartOptions o;
  if (!args.space.empty()) {
    auto config = workspace::WorkspaceConfig::load(args.space);
    if (!config) co_return std::unexpected(config.error());
    o.space_id = config->id;
    o.space_name = config->name;
    o.space_path = args.space.string();
  }
  o.device_name = args.name;
  o.event_sink = print_event;
  o.data_dir = args.data;
  o.base_folder = args.data;
  auto executor = runtime::Handle::current().executor();
  const std::optional<long> idle = args.idle_ms;
  o.make_endpoint = [executor, idle](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
    peernet::QuicConfig quic;  // every address, a free port
    if (idle) {
      quic.idle_timeout = std::chrono::milliseconds(*idle);
      quic.keep_alive = std::chrono::milliseconds(*idle / 3);
    }
    return peernet::make_quic_endpoint(executor, secret, protocols, quic);
  };
  co_return co_await sync::SpaceSyncManager::start(std::move(o));
}

// Runs one command line; its outcome as the text of a failure.
asio::awaitable<std::expected<void, std::string>> run_command(std::shared_ptr<sync::SpaceSyncManager> manager,
                                                              std::string line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  const auto answer = [&](std::size_t at) -> std::optional<bool> {
    if (words.size() <= at) return std::nullopt;
    if (words[at] == "yes") return true;
    if (words[at] == "no") return false;
    return std::nullopt;
  };
  if (words.size() == 2 && words[0] == "connect") co_return co_await sync::connect_to_peer(manager, words[1]);
  if (words.size() == 3 && words[0] == "pin" && answer(2))
    co_return co_await sync::respond_to_pin(manager, words[1], *answer(2));
  if ((words.size() == 3 || words.size() == 4) && words[0] == "offer" && answer(2)) {
    std::optional<std::string> folder;
    if (words.size() == 4) folder = words[3];
    co_return co_await sync::respond_to_space_offer(manager, words[1], *answer(2), folder);
  }
  co_return std::unexpected("unknown command: " + line);
}

asio::awaitable<void> command_task(std::shared_ptr<sync::SpaceSyncManager> manager, std::string line) {
  auto done = co_await run_command(std::move(manager), line);
  util::Json out = util::Json::object();
  out["event"] = "command";
  out["line"] = line;
  out["ok"] = done.has_value();
  if (!done) out["error"] = done.error();
  print_line(out);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: sync_test_device --data D [--space S] --name NAME [--idle-ms N]" << std::endl;
    return 2;
  }
  fs::create_directories(args->data);
  const char* level = std::getenv("VORN_TEST_DEVICE_LOG");
  log::log_to_file(args->data / "sync_test_device.log", false, level ? level : "debug");
  spdlog::flush_on(spdlog::level::trace);

  // SIGTERM is taken by a thread of its own; every other thread blocks it.
  const sigset_t term = test::block_sigterm();

  // Documents written here carry this device's own client id, as in the programs.
  crdt::init(args->data);

  auto rt = runtime::Runtime::create();
  if (!rt) {
    std::cerr << "runtime: " << rt.error() << std::endl;
    return 1;
  }
  auto started = (*rt)->block_on(start(*args));
  if (!started || !*started) {
    std::cerr << "start failed: " << (started ? started->error() : std::string("the runtime ended")) << std::endl;
    return 1;
  }
  std::shared_ptr<sync::SpaceSyncManager> manager = std::move(**started);
  {
    util::Json ready = util::Json::object();
    ready["event"] = "ready";
    ready["endpoint_id"] = manager->endpoint->id();
    if (auto local = peernet::local_address(*manager->endpoint)) ready["port"] = local->port();
    print_line(ready);
  }

  test::StopSignal stop;
  test::raise_on_sigterm(stop, term);
  runtime::Handle handle = (*rt)->handle();
  std::thread input([&stop, handle, weak = std::weak_ptr(manager)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (auto m = weak.lock()) handle.spawn(command_task(std::move(m), line));
    }
    stop.raise();
  });
  input.detach();

  stop.wait();
  test::stop_manager(**rt, manager);
  test::finish(**rt, 0);
}
