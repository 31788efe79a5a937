#pragma once

// Devices of one space started by `SpaceSyncManager::start` in one process, on the in-memory
// twin or over QUIC on 127.0.0.1, trusted members of each other. Local changes are put on each
// device's broadcast as the local-change operations produce them (the file is written under an
// anti-loop credit, the actor takes the change, the messages go on the broadcast); creations,
// deletions, renames and folder changes go through the real operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "crdt/client_id.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/endpoint_key.hpp"
#include "paths.hpp"
#include "peernet/memory.hpp"
#include "peernet/quic.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/endpoints.hpp"
#include "support/slowdown.hpp"
#include "support/sync_oracle.hpp"
#include "support/test_support.hpp"
#include "sync/service/folder_notify.hpp"
#include "sync/service/local_tree_changes.hpp"
#include "sync/service/start.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/local_context.hpp"
#include "sync/session/local_outgoing.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/session/peer_session.hpp"
#include "sync/wire/protocol.hpp"
#include "trash.hpp"
#include "util/log.hpp"
#include "workspace/operations.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::live_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sync::SyncMessage;
using Bytes = std::vector<std::uint8_t>;

template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit * test::kSlowdown;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EventLog {
 public:
  sync::EventSink sink() {
    return [this](const std::string& name, const util::Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, payload);
    };
  }
  std::vector<util::Json> of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<util::Json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; }));
  }
  bool wait_for(const std::string& name, std::size_t n = 1) const {
    return eventually([&] { return count(name) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, util::Json>> events_;
};

struct LiveDevice {
  test::TempDir data{"vorn-live-data"};
  test::TempDir space{"vorn-live-space"};
  std::string id;
  peernet::EndpointKey key;
  std::shared_ptr<sync::SpaceSyncManager> manager;
  EventLog events;
  std::unique_ptr<peernet::AddressSource> addresses;

  fs::path root() const { return space.path(); }
  sync::SpaceSyncManager& m() { return *manager; }
};

enum class Transport { Memory, Quic };

inline const char* transport_name(Transport t) { return t == Transport::Memory ? "Memory" : "Quic"; }

inline constexpr const char* kSpaceId = "space-live";

class LiveNet {
 public:
  explicit LiveNet(Transport transport) : transport_(transport) {}
  ~LiveNet() { shutdown(); }

  void shutdown() {
    if (down_) return;
    down_ = true;
    for (auto& d : devices) {
      if (d->manager) (void)rt->block_on(stop_manager(d->manager));
    }
    rt->shutdown();
  }

  LiveDevice& add_device() {
    auto d = std::make_unique<LiveDevice>();
    auto key = crdt::load_or_create_endpoint_key(d->data.path());
    d->key = peernet::EndpointKey(key.public_key);
    d->id = d->key.to_hex();
    // Each device authors its edits under its own id, as it would in a process of its own.
    crdt::assign_space_client_id(d->root(), crdt::derive_client_id(d->data.path()));
    devices.push_back(std::move(d));
    return *devices.back();
  }

  // Writes each device's trust and membership of the others, then starts every manager.
  void start_all() {
    for (auto& d : devices) {
      std::set<std::string> others;
      for (auto& o : devices)
        if (o.get() != d.get()) others.insert(o->id);
      sync::save_trusted_peers(d->data.path(), others);
      workspace::WorkspaceConfig config;
      config.id = kSpaceId;
      config.name = "Live";
      config.created_at = "1700000000";
      workspace::SyncConfig sc;
      sc.enabled = true;
      sc.trusted_peers = std::vector<std::string>(others.begin(), others.end());
      config.sync = sc;
      ASSERT_TRUE(workspace::WorkspaceConfig::save(d->root(), config).has_value());
    }
    for (auto& d : devices) start(*d);
  }

  void start(LiveDevice& d) {
    sync::StartOptions o;
    o.space_id = kSpaceId;
    o.space_name = "Live";
    o.space_path = d.root().string();
    o.device_name = "device " + d.id.substr(0, 4);
    o.event_sink = d.events.sink();
    if (!real_watchers) {
      // The injected local changes stand in for the watcher: its events are dropped.
      o.local_watcher = [](std::shared_ptr<sync::SpaceSyncManager>,
                           runtime::mpsc::Receiver<watcher::WorkspaceEvent> rx) -> asio::awaitable<void> {
        while (auto event = co_await rx.recv()) {
        }
      };
    }
    o.data_dir = d.data.path();
    o.base_folder = d.data.path();
    o.make_endpoint = test::endpoint_factory(transport_ == Transport::Memory, net, rt->handle().executor());
    auto started = rt->block_on(sync::SpaceSyncManager::start(std::move(o)));
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << started->error();
    d.manager = std::move(**started);
  }

  // `from` dials `to` and both sides' live streams run.
  void connect(LiveDevice& from, LiveDevice& to) {
    {
      auto table = from.m().peers->discovered.try_lock();
      ASSERT_TRUE(table);
      (**table)[to.id] = to.key;
    }
    if (auto addr = peernet::local_address(*to.manager->endpoint)) {
      if (!from.addresses) from.addresses = from.manager->endpoint->address_lookup()->add_source("static");
      from.addresses->publish(to.key, {peernet::PeerAddress{*addr}});
    }
    const std::size_t before_from = started_count(to);
    const std::size_t before_to = started_count(from);
    auto connected = rt->block_on(sync::connect_to_peer(from.manager, to.id));
    ASSERT_TRUE(connected.has_value());
    ASSERT_TRUE(connected->has_value()) << connected->error();
    ASSERT_TRUE(eventually([&] { return started_count(to) > before_from && started_count(from) > before_to; }))
        << "the live stream did not start";
  }

  // Live streams started with this peer, on any device (connections start one at a time).
  std::size_t started_count(LiveDevice& peer) {
    std::size_t n = 0;
    const std::string line = "stream_deltas: session started with peer " + peer.id;
    for (const auto& e : capture.entries())
      if (e.message == line) ++n;
    return n;
  }

  // The state of a device as the oracle sees it.
  test::DeviceState state(LiveDevice& d) {
    auto s = rt->block_on(test::read_device_state(d.root(), *d.m().crdt_actors));
    return s ? *s : test::DeviceState{};
  }

  // Waits until every device's state equals the first's (and stays so for a moment); with
  // `with_deletions` false, their deletion records are left out of the comparison.
  ::testing::AssertionResult converge(std::chrono::seconds limit = 60s, bool with_deletions = true) {
    std::string diff;
    const auto end = std::chrono::steady_clock::now() + limit;
    int stable = 0;
    while (std::chrono::steady_clock::now() < end) {
      diff.clear();
      auto first = state(*devices.front());
      if (!with_deletions) first.deletions.clear();
      for (std::size_t i = 1; i < devices.size(); ++i) {
        auto other = state(*devices[i]);
        if (!with_deletions) other.deletions.clear();
        if (!(other == first))
          diff += "device 0 vs " + std::to_string(i) + ":\n" + test::describe_difference(first, other);
      }
      if (diff.empty()) {
        if (++stable >= 3) return ::testing::AssertionSuccess();
      } else {
        stable = 0;
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << diff;
  }

  // ---- local changes as the local-change operations put them on the broadcast ----

  // Local changes made inside `ops` all happen before any of them goes out: each device has
  // made its own before it meets another's, as changes made at the same moment.
  template <typename F>
  void at_once(F ops) {
    {
      std::lock_guard lock(held_mu_);
      held_.emplace();
    }
    ops();
    std::vector<Held> held;
    {
      std::lock_guard lock(held_mu_);
      drain_holding();
      held = std::move(*held_);
      held_.reset();
      holding_.clear();
    }
    // Every device's actor table stays locked while the changes go out, so that no device
    // answers another's change before its own have gone out.
    using Table = std::remove_reference_t<decltype(*devices.front()->m().crdt_actors->try_lock())>;
    std::vector<Table> tables;
    for (auto& d : devices) {
      ASSERT_TRUE(eventually([&] {
        auto table = d->m().crdt_actors->try_lock();
        if (table) tables.push_back(std::move(*table));
        return table.has_value();
      }));
    }
    for (auto& h : held)
      sync::broadcast_local_delta(h.device->m().delta_tx, *h.device->m().delta_log, h.key, h.message, std::nullopt);
  }

  void send(LiveDevice& d, std::string key, Bytes message) {
    {
      std::lock_guard lock(held_mu_);
      if (held_) {
        // What the real operations broadcast before this message goes first, in the order made.
        drain_holding();
        held_->push_back(Held{&d, std::move(key), std::move(message)});
        return;
      }
    }
    sync::broadcast_local_delta(d.m().delta_tx, *d.m().delta_log, std::move(key), std::move(message), std::nullopt);
  }

  asio::awaitable<void> broadcast(LiveDevice& d, std::string key, const SyncMessage& message) {
    send(d, std::move(key), sync::encode_message(message));
    co_return;
  }

  void write_credited(LiveDevice& d, const std::string& rel, const std::string& text) {
    const fs::path abs = d.root() / rel;
    fs::create_directories(abs.parent_path());
    d.m().anti_loop->expect_write(abs.string());
    test::write_all(abs, text);
  }

  // Each local operation below holds the device's actor table from its first touch of the disk
  // to its last table change, as the local-change operations do, so that a peer change being
  // applied at that moment sees either all of it or none of it. Each returns false when its
  // file is no longer there (a peer's change removed or renamed it meanwhile).

  // An edit: the actor turns the text into an update, which goes out keyed by the path. `text`
  // of nullopt appends `append` to the file's bytes as they are when the edit is made.
  bool local_change(LiveDevice& d, const std::string& rel, std::optional<std::string> text, const std::string& append) {
    auto job = [&]() -> asio::awaitable<bool> {
      const fs::path abs = d.root() / rel;
      auto a = co_await sync::ensure_crdt_actor(*d.m().crdt_actors, rel, abs.string(), std::nullopt);
      if (!a) co_return false;
      auto guard = co_await d.m().crdt_actors->lock();
      auto it = guard->actors.find(rel);
      if (it == guard->actors.end() || !fs::is_regular_file(abs)) co_return false;
      const std::string content = text ? *text : test::read_all(abs) + append;
      write_credited(d, rel, content);
      auto [tx, rx] = runtime::oneshot::channel<std::expected<Bytes, std::string>>();
      sync::CrdtActorRequest::LocalChange change{content, std::move(tx)};
      (void)sync::send_to_crdt_actor(it->second.sender(), std::move(change));
      auto reply = co_await rx.recv();
      if (!reply || !*reply) co_return false;
      if (!(*reply)->empty()) send(d, rel, std::move(**reply));
      co_return true;
    };
    return rt->block_on(job()).value_or(false);
  }

  // An edit of an existing file: the actor turns the text into an update, which goes out.
  bool local_edit(LiveDevice& d, const std::string& rel, const std::string& text) {
    return local_change(d, rel, text, {});
  }

  // A line appended to the file as it stands when the edit is made.
  bool local_append(LiveDevice& d, const std::string& rel, const std::string& line) {
    return local_change(d, rel, std::nullopt, line);
  }

  // The local operations below are the real ones: the disk changes as the desktop's or the
  // console's command changes it, and the sync engine's own operation takes it in (the actor
  // table, the manifest and the broadcast). Each returns false when its file is no longer there
  // (a peer's change removed or renamed it meanwhile).

  // The device's context for a real operation; inside `at_once` its broadcast is one the harness
  // holds until every device has made its change.
  sync::SyncContext context(LiveDevice& d) {
    sync::SyncContext ctx = sync::make_sync_context(d.m());
    std::lock_guard lock(held_mu_);
    if (!held_) return ctx;
    auto holding = std::make_unique<Holding>(&d, sync::make_change_broadcast());
    ctx.delta_tx = holding->channel.tx;
    ctx.delta_log = holding->channel.log;
    holding_.push_back(std::move(holding));
    return ctx;
  }

  // A new file written by the editor, announced as the desktop announces it.
  void local_create(LiveDevice& d, const std::string& rel, const std::string& text) {
    write_credited(d, rel, text);
    auto created = rt->block_on(sync::broadcast_local_create(std::nullopt, context(d), rel, (d.root() / rel).string()));
    ASSERT_TRUE(created.has_value() && created->has_value()) << rel;
  }

  // A file moved to the trash, as the desktop's and the console's deletion does, then announced.
  bool local_delete(LiveDevice& d, const std::string& rel) {
    const fs::path abs = d.root() / rel;
    if (!fs::is_regular_file(abs)) return false;
    d.m().anti_loop->expect_write(abs.string());
    if (!trash::move_to_trash(d.root(), rel, trash::TrashCause::LocalDelete)) {
      d.m().anti_loop->withdraw(abs.string());
      return false;
    }
    auto deleted = rt->block_on(sync::broadcast_local_delete(std::nullopt, context(d), rel));
    return deleted.has_value() && deleted->has_value();
  }

  // The workspace's rename of one file (manifest entry and disk together), then its announcement.
  bool local_rename(LiveDevice& d, const std::string& from, const std::string& to) {
    const fs::path a = d.root() / from, b = d.root() / to;
    if (!fs::is_regular_file(a) || fs::exists(b)) return false;
    fs::create_directories(b.parent_path());
    if (!workspace::rename_file_in_space(events::EventSink{}, d.root().string(), kSpaceId, from, to)) return false;
    auto renamed = rt->block_on(sync::broadcast_local_rename(std::nullopt, context(d), from, to));
    return renamed.has_value() && renamed->has_value();
  }

  void local_folder_create(LiveDevice& d, const std::string& rel) {
    d.m().anti_loop->expect_write((d.root() / rel).string());
    fs::create_directories(d.root() / rel);
    auto created = rt->block_on(sync::broadcast_local_folder_create(std::nullopt, context(d), rel));
    ASSERT_TRUE(created.has_value() && created->has_value()) << rel;
  }

  // The folder moved on disk as the console moves it (its own write credited), then the console's
  // announcement, which brings the actors and the manifest along.
  void local_folder_rename(LiveDevice& d, const std::string& from, const std::string& to) {
    d.m().anti_loop->expect_write((d.root() / from).string());
    d.m().anti_loop->expect_write((d.root() / to).string());
    fs::rename(d.root() / from, d.root() / to);
    auto told = rt->block_on(sync::notify_folder_renamed(d.m(), from, to));
    ASSERT_TRUE(told.has_value() && told->has_value()) << from << " -> " << to;
  }

  void local_folder_delete(LiveDevice& d, const std::string& rel) {
    d.m().anti_loop->expect_write((d.root() / rel).string());
    ASSERT_TRUE(trash::move_to_trash(d.root(), rel, trash::TrashCause::LocalFolderDelete).has_value());
    auto told = rt->block_on(sync::notify_folder_deleted(d.m(), rel));
    ASSERT_TRUE(told.has_value() && told->has_value()) << rel;
  }

  std::unique_ptr<runtime::Runtime> rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 16, .clock = nullptr})
          .value();
  std::shared_ptr<peernet::MemoryNetwork> net = peernet::MemoryNetwork::create(rt->handle().executor());
  std::vector<std::unique_ptr<LiveDevice>> devices;
  log::Capture capture;
  // Each manager's own watcher loop sends what changes on its disk (set before `start_all`).
  bool real_watchers = false;

 private:
  static asio::awaitable<void> stop_manager(std::shared_ptr<sync::SpaceSyncManager> m) { co_await m->stop(); }

  struct Held {
    LiveDevice* device;
    std::string key;
    Bytes message;
  };

  // A broadcast of a real operation's messages made inside `at_once`, read once it ends.
  struct Holding {
    Holding(LiveDevice* d, sync::ChangeBroadcast c) : device(d), channel(std::move(c)), rx(channel.tx.subscribe()) {}
    LiveDevice* device;
    sync::ChangeBroadcast channel;
    decltype(std::declval<sync::DeltaSender&>().subscribe()) rx;
  };

  Transport transport_;
  bool down_ = false;
  // Moves what the real operations' broadcasts hold so far onto `held_` (under `held_mu_`).
  void drain_holding() {
    for (auto& h : holding_) {
      while (auto delta = h->rx.try_recv()) held_->push_back(Held{h->device, delta->key, *delta->message});
    }
  }

  std::mutex held_mu_;
  std::optional<std::vector<Held>> held_;
  std::vector<std::unique_ptr<Holding>> holding_;
};

}  // namespace vorn::live_test
