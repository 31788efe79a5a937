#pragma once

// Two devices in one process: each with its data folder, optional space folder, endpoint (the
// in-memory twin or QUIC on 127.0.0.1), sync manager, recorded events and the manager's accept
// loop. The runtime runs on a manual clock; a
// pump thread lets short pauses (the sessions' 100 ms) pass by itself, while the long limits
// (stream, offer, PIN, idle) move only when a test advances the clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peernet/memory.hpp"
#include "peernet/quic.hpp"
#include "platform/system.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/locked.hpp"
#include "sync/service/background.hpp"
#include "sync/session/peer_session.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "util/json.hpp"

namespace vorn::sessions_test {

using namespace std::chrono_literals;

using ::vorn::test::EventLog;

struct Device {
  TempDir data;
  TempDir space;
  peernet::SecretKey secret;
  std::shared_ptr<peernet::Endpoint> endpoint;
  std::shared_ptr<sync::SpaceSyncManager> manager;
  EventLog events;
  runtime::JoinHandle<void> accept_task;
  std::unique_ptr<peernet::AddressSource> addresses;  // QUIC only: where the peer is
  std::optional<sync::tier2::BlobStore> blob;         // set before start: the device's blob store
  events::EventSink on_event;                         // set before start: sees each event as it is emitted

  std::string id() const { return endpoint->id(); }
  std::string root() const { return space.str(); }
};

enum class Transport { Memory, Quic };

inline asio::awaitable<void> close_endpoint(std::shared_ptr<peernet::Endpoint> endpoint) { co_await endpoint->close(); }

class TwoDevices : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
  std::unique_ptr<runtime::Runtime> rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 8, .clock = clock})
          .value();
  std::shared_ptr<peernet::MemoryNetwork> net = peernet::MemoryNetwork::create(rt->handle().executor());
  Device a, b;
  std::atomic<bool> pumping{true};
  std::thread pump;

  TwoDevices() {
    pump = std::thread([this] {
      while (pumping) {
        auto next = clock->next_timer();
        if (next && *next <= clock->now() + 150ms) clock->advance(*next - clock->now());
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  ~TwoDevices() override { stop_all(); }

  // Ends every task before any device goes away. A fixture with devices of its own calls it in
  // its destructor: those devices are destroyed before this class's destructor runs, and a
  // session task still running would emit into a freed event log.
  void stop_all() {
    for (Device* d : {&a, &b}) {
      if (d->accept_task.valid()) d->accept_task.abort();
    }
    for (Device* d : {&a, &b}) {
      if (d->endpoint) {
        (void)rt->block_on(close_endpoint(d->endpoint));
      }
    }
    pumping = false;
    if (pump.joinable()) pump.join();
    rt->shutdown();
  }

  // Makes the device's endpoint and manager. `with_space`: its space folder is the manager's.
  void start(Device& d, std::uint8_t key_byte, bool with_space, const std::string& space_id = "",
             const std::string& space_name = "", Transport transport = Transport::Memory) {
    d.secret.seed.fill(key_byte);
    std::vector<std::string> protocols{std::string(peernet::kSyncProtocol), std::string(peernet::kProbeProtocol),
                                       std::string(peernet::kTier2Protocol)};
    if (transport == Transport::Memory) {
      d.endpoint = net->make_endpoint(d.secret, protocols).value();
    } else {
      peernet::QuicConfig config;
      config.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      d.endpoint = peernet::make_quic_endpoint(rt->handle().executor(), d.secret, protocols, config).value();
    }
    sync::ManagerConfig config;
    config.data_dir = d.data.path();
    config.space_id = space_id;
    config.space_name = space_name;
    config.space_path = with_space ? d.root() : "";
    config.device_name = "device-" + std::to_string(key_byte);
    config.base_folder = d.data.path();
    config.endpoint = d.endpoint;
    config.event_sink = d.events.sink();
    if (d.on_event) {
      config.event_sink = [hook = d.on_event, log = config.event_sink](const std::string& name,
                                                                       const util::Json& payload) {
        hook(name, payload);
        log(name, payload);
      };
    }
    config.blob_store = d.blob;
    d.manager = sync::make_space_sync_manager(std::move(config));
    d.accept_task = rt->handle().spawn(sync::accept_loop(d.manager));
  }

  // `from` knows how to reach `to` (as discovery would record it).
  void discover(Device& from, Device& to) {
    auto table = test::locked(from.manager->peers->discovered);
    (**table)[to.id()] = to.endpoint->key();
    if (auto quic_addr = peernet::local_address(*to.endpoint)) {
      if (!from.addresses) from.addresses = from.endpoint->address_lookup()->add_source("static");
      from.addresses->publish(to.endpoint->key(), {peernet::PeerAddress{*quic_addr}});
    }
  }

  void trust(Device& d, const Device& other) {
    auto table = test::locked(d.manager->peers->trusted);
    (*table)->insert(other.id());
  }

  // Runs a coroutine on the runtime and waits for it (the pump lets short pauses pass).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto r = rt->block_on(std::move(task));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Starts connect_to_peer in a task and hands back its handle.
  runtime::JoinHandle<std::expected<void, std::string>> connect(Device& from, std::string typed) {
    return rt->handle().spawn(sync::connect_to_peer(from.manager, std::move(typed)));
  }

  std::expected<void, std::string> respond_pin(Device& d, const std::string& peer, bool accepted) {
    return run(sync::respond_to_pin(d.manager, peer, accepted));
  }

  std::expected<void, std::string> respond_offer(Device& d, const std::string& peer, bool accepted,
                                                 std::optional<std::string> target = std::nullopt) {
    return run(sync::respond_to_space_offer(d.manager, peer, accepted, std::move(target)));
  }

  bool connected(Device& d, const Device& other) {
    auto table = test::locked(d.manager->peers->connections);
    return table && (*table)->contains(other.id());
  }
  bool queued(Device& d, const Device& other) {
    auto table = test::locked(d.manager->peers->reconnect_queue);
    return table && (*table)->contains(other.id());
  }
};

}  // namespace vorn::sessions_test
