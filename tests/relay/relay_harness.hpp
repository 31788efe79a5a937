/*
 * Builds a small group of sync managers and drives them from a plain test thread. A test adds
 * devices, writes their members to disk, starts them, and then edits, fetches or changes the relay
 * address; each of these steps blocks on a coroutine run by the one shared runtime. The relay
 * settings and the log capture are shared as well: settings are copied into a device when it
 * starts, so they must be changed before that, and counted log lines cover all devices together.
 * Shutdown stops the managers first, while the runtime can still run their coroutines.
 */
#pragma once

// Devices of one space started by `SpaceSyncManager::start` (on the in-memory twin or QUIC on
// 127.0.0.1), each a trusted member of the others, with the test relay server as their relay.
// An edit goes the way of a front-end edit: the actor takes it, the file is written, and the file
// is queued for the relay when members are offline.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crdt/client_id.hpp"
#include "crdt/endpoint_key.hpp"
#include "peernet/memory.hpp"
#include "peernet/quic.hpp"
#include "relay_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/endpoints.hpp"
#include "support/events.hpp"
#include "support/test_support.hpp"
#include "sync/service/relay_fetch.hpp"
#include "sync/service/relay_router.hpp"
#include "sync/service/start.hpp"
#include "sync/session/peer_session.hpp"
#include "sync/session/trusted_peers.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::relay_test {

inline constexpr const char* kSpaceId = "space-relay";

// One device with two directories of its own: `data` holds the key and the trusted peers, `space`
// the notes and the workspace config. `id` is the hex of the public key. `manager` stays null
// until start succeeds, and `addresses` until a test publishes an address.
struct Device {
  test::TempDir data{"vorn-relay-data"};
  test::TempDir space{"vorn-relay-space"};
  util::Ed25519KeyPair key;
  std::string id;
  std::shared_ptr<sync::SpaceSyncManager> manager;
  test::EventLog events;
  std::unique_ptr<peernet::AddressSource> addresses;

  fs::path root() const { return space.path(); }
  // Reads the file on disk, not the actor's state, so it shows an update only once that has been
  // written out.
  std::string text(const std::string& rel) const { return test::read_all(root() / rel); }
};

enum class Transport { Memory, Quic };

class RelayNet {
 public:
  explicit RelayNet(Transport transport = Transport::Memory) : transport_(transport) {}
  ~RelayNet() { shutdown(); }

  void shutdown() {
    // The destructor calls this again after an explicit shutdown, so a second call must do
    // nothing.
    if (down_) return;
    down_ = true;
    // Stopping is a coroutine and needs the runtime, which is therefore shut down last. Devices
    // that were added but never started have no manager to stop.
    for (auto& d : devices)
      if (d->manager) (void)rt->block_on(stop_manager(d->manager));
    rt->shutdown();
  }

  Device& add_device() {
    auto d = std::make_unique<Device>();
    d->key = crdt::load_or_create_endpoint_key(d->data.path());
    d->id = util::to_hex(std::span<const std::uint8_t>(d->key.public_key));
    crdt::assign_space_client_id(d->root(), crdt::derive_client_id(d->data.path()));
    devices.push_back(std::move(d));
    // Devices are held by pointer, so this reference stays valid when later calls make the vector
    // grow.
    return *devices.back();
  }

  // The device trusts `ids` and lists them as the space's members.
  static void set_members(Device& d, const std::vector<std::string>& ids) {
    // Each call passes the full list and does not add to an earlier one: {a, d} followed by {a}
    // takes d out again.
    sync::save_trusted_peers(d.data.path(), std::set<std::string>(ids.begin(), ids.end()));
    workspace::WorkspaceConfig config;
    config.id = kSpaceId;
    config.name = "Relay";
    config.created_at = "1700000000";
    workspace::SyncConfig sc;
    sc.enabled = true;
    sc.trusted_peers = ids;
    config.sync = sc;
    ASSERT_TRUE(workspace::WorkspaceConfig::save(d.root(), config).has_value());
  }

  void start(Device& d, const std::string& relay_url) {
    sync::StartOptions o;
    o.space_id = kSpaceId;
    o.space_name = "Relay";
    o.space_path = d.root().string();
    o.device_name = "device " + d.id.substr(0, 4);
    o.event_sink = d.events.sink();
    o.data_dir = d.data.path();
    o.base_folder = d.data.path();
    o.relay_url = relay_url;
    o.relay = settings;
    o.settings.redial_members_at_start = false;  // the members stand for devices that are offline
    // Stands in for the file watcher: events are received and dropped until the channel closes, so
    // a file written by a test is not picked up as an edit from here.
    o.local_watcher = [](std::shared_ptr<sync::SpaceSyncManager>,
                         runtime::mpsc::Receiver<watcher::WorkspaceEvent> rx) -> asio::awaitable<void> {
      while (auto event = co_await rx.recv()) {
      }
    };
    o.make_endpoint = test::endpoint_factory(transport_ == Transport::Memory, net, rt->handle().executor());
    auto started = rt->block_on(sync::SpaceSyncManager::start(std::move(o)));
    // The outer result says whether the coroutine ran, the inner one whether the manager started.
    // A failed ASSERT leaves only this function, with `manager` still null.
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << started->error();
    d.manager = std::move(**started);
  }

  // A front-end edit: the actor takes the text, the file is written, the file is queued for the
  // relay (when members are offline).
  void edit(Device& d, const std::string& rel, const std::string& text) {
    // The job captures by reference, which holds because block_on returns only after it has ended.
    auto job = [&]() -> asio::awaitable<void> {
      std::optional<sync::CrdtActorSender> actor;
      {
        // The table is locked just long enough to copy the sender, not across the waits below.
        auto guard = co_await d.manager->crdt_actors->lock();
        auto it = guard->actors.find(rel);
        // A file without an actor makes the edit end here with no failure, so tests put the file
        // in place before they start the device.
        if (it == guard->actors.end()) co_return;
        actor = it->second.sender();
      }
      const fs::path abs = d.root() / rel;
      // Announced before the write, so that the manager already expects it when the file changes.
      d.manager->anti_loop->expect_write(abs.string());
      test::write_all(abs, text);
      auto [tx, rx] = runtime::oneshot::channel<std::expected<sync::Bytes, std::string>>();
      sync::CrdtActorRequest::LocalChange change{text, std::move(tx)};
      (void)sync::send_to_crdt_actor(*actor, std::move(change));
      // The file is queued only after the actor has answered, so the relay does not get ahead of
      // the change.
      auto reply = co_await rx.recv();
      (void)reply;
      co_await sync::relay::enqueue_for_relay(d.manager, rel, *actor);
    };
    ASSERT_TRUE(rt->block_on(job()).has_value());
  }

  // Uses the settings in `with`, not the shared ones, so a test can lower a limit for a single
  // fetch. A coroutine that did not run fails the test and is also returned as an error.
  std::expected<sync::relay::FetchReport, std::string> fetch(Device& d, std::optional<std::string> url,
                                                             sync::relay::RelaySettings with = {}) {
    auto r = rt->block_on(sync::relay::sync_fetch_relay_blobs(d.manager, std::move(url), with));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::unexpected(std::string("the fetch did not run"));
  }

  void set_url(Device& d, std::optional<std::string> url) {
    (void)rt->block_on(sync::relay::set_custom_relay_url(d.manager, std::move(url)));
  }

  // Log lines of the relay, in order.
  std::vector<std::string> relay_lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture.entries())
      if (e.area == "RELAY") out.push_back(e.message);
    return out;
  }
  // Matches by prefix, so a message with a varying tail can be counted by its fixed start.
  std::size_t count_line(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : relay_lines())
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  // Counts from the start of the capture, not from the call: waiting for a second upload takes n =
  // 2, since the first line still counts.
  bool wait_line(const std::string& prefix, std::size_t n = 1, std::chrono::seconds limit = 30s) const {
    return RelayServer::wait_until([&] { return count_line(prefix) >= n; }, limit);
  }

  // Declared before `net`, whose initializer needs its executor, and so also destroyed after it.
  std::unique_ptr<runtime::Runtime> rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 8, .clock = nullptr})
          .value();
  std::shared_ptr<peernet::MemoryNetwork> net = peernet::MemoryNetwork::create(rt->handle().executor());
  std::vector<std::unique_ptr<Device>> devices;
  log::Capture capture;
  sync::relay::RelaySettings settings;

 private:
  // Takes the pointer by value, so the manager stays alive in the coroutine until stop() has
  // finished.
  static asio::awaitable<void> stop_manager(std::shared_ptr<sync::SpaceSyncManager> m) { co_await m->stop(); }

  Transport transport_;
  bool down_ = false;
};

}  // namespace vorn::relay_test
