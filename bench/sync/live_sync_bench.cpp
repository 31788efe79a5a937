// Two sync managers in one process over QUIC on 127.0.0.1, each with its own watch engine and
// watcher loop. Measures, from the write on A to the bytes on B's disk:
//   - 200 small edits one at a time through the watcher (a plain write of the file);
//   - 200 small edits one at a time through `sync_notify_local_save` (a credited write and the
//     command, as the front-end saves);
//   - N small files created at once on A (default 10,000), until all are on B: files/s.
// Prints median and p99 per road, the files/s, the time to converge and the file system the
// spaces live on. The folder is $VORN_BENCH_DIR, else the system's temporary folder.
//
//   bench_live_sync [edits] [files]

#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/file_system.hpp"
#include "../support/spaces.hpp"
#include "crdt/client_id.hpp"
#include "crdt/endpoint_key.hpp"
#include "peernet/quic.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/service/local_commands.hpp"
#include "sync/service/start.hpp"
#include "sync/service/status.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/peer_session.hpp"
#include "util/log.hpp"
#include "workspace/workspace_config.hpp"

using namespace vorn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One of the two devices under test. main fills it in two passes: folders, key and id for both
// first, then the manager, whose start needs the other device's id. Only the dialling device gets
// an address source, so `addresses` stays null on the other.
struct Device {
  fs::path data, space;
  std::string id;
  peernet::EndpointKey key;
  std::shared_ptr<sync::SpaceSyncManager> manager;
  std::unique_ptr<peernet::AddressSource> addresses;
};

// Rewrites the whole file in place. The stream closes on return, so the bytes have been handed to
// the system before the caller goes on to poll.
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Compares the full contents, so a half-written copy does not count as arrived. A file that is
// missing or cannot be read is simply "not yet", which lets callers poll before it exists.
bool holds(const fs::path& p, std::string_view bytes) {
  auto read = platform::read_file(p);
  return read && *read == bytes;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. With 200 samples the median is index 100 and
// p99 is index 198; a single sample serves as both. `n` counts only the edits that arrived in
// time, and a road with no samples prints no line.
void report(const char* road, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("%-28s n=%zu median=%.1f ms p99=%.1f ms\n", road, samples.size(), median, p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::atoi(argv[1]) : 200;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  log::set_level(log::Level::Warn);
  const char* base_env = std::getenv("VORN_BENCH_DIR");
  const fs::path base = fs::path(base_env ? base_env : fs::temp_directory_path().string()) /
                        ("vorn-bench-live-" + std::to_string(::getpid()));
  fs::create_directories(base);
  auto rt =
      runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 16, .clock = nullptr});
  if (!rt) return 1;
  auto& rtm = **rt;

  Device devices[2];
  // Both identities must exist before either manager starts, because each side's trusted peers and
  // space record name the other's id.
  for (int i = 0; i < 2; ++i) {
    Device& d = devices[i];
    d.data = base / ("data" + std::to_string(i));
    d.space = base / ("space" + std::to_string(i));
    fs::create_directories(d.data);
    fs::create_directories(d.space);
    auto key = crdt::load_or_create_endpoint_key(d.data);
    d.key = peernet::EndpointKey(key.public_key);
    d.id = d.key.to_hex();
    // Both devices share this process, so the client id is tied to the space's folder, each
    // derived from its own data folder.
    crdt::assign_space_client_id(d.space, crdt::derive_client_id(d.data));
  }
  for (int i = 0; i < 2; ++i) {
    Device& d = devices[i];
    const std::string other = devices[1 - i].id;
    sync::save_trusted_peers(d.data, {other});
    (void)bench::save_shared_space(d.space, "space-bench", "Bench", other);
    sync::StartOptions o;
    o.space_id = "space-bench";
    o.space_name = "Bench";
    o.space_path = d.space.string();
    o.device_name = "bench " + std::to_string(i);
    o.data_dir = d.data;
    o.base_folder = d.data;
    auto executor = rtm.handle().executor();
    // The executor is captured by value because it is a local of this loop pass. Port 0 lets the
    // system pick a free port for each endpoint; the one B received is read back later with
    // `local_address`.
    o.make_endpoint = [executor](const peernet::SecretKey& secret, std::vector<std::string> protocols) {
      peernet::QuicConfig quic;
      quic.bind = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
      return peernet::make_quic_endpoint(executor, secret, protocols, quic);
    };
    auto started = rtm.block_on(sync::SpaceSyncManager::start(std::move(o)));
    // Two layers can fail: the outer result belongs to `block_on`, the inner one to the start
    // itself. Hence the double check here and the double dereference below.
    if (!started || !*started) {
      std::cerr << "start failed" << std::endl;
      return 1;
    }
    d.manager = std::move(**started);
  }
  Device& a = devices[0];
  Device& b = devices[1];
  {
    // The coroutine reaches its captures through this lambda object, so the lambda has to outlive
    // it. Naming it and blocking on the call within the same scope ensures that.
    auto job = [&]() -> asio::awaitable<std::expected<void, std::string>> {
      {
        // The inner block drops the lock on the table before the dial begins.
        auto table = co_await a.manager->peers->discovered.lock();
        (*table)[b.id] = b.key;
      }
      a.addresses = a.manager->endpoint->address_lookup()->add_source("static");
      // B's manager is already running, so its real port is known. A must have this address before
      // it dials.
      a.addresses->publish(b.key, {peernet::PeerAddress{*peernet::local_address(*b.manager->endpoint)}});
      std::expected<void, std::string> last = std::unexpected(std::string("not dialled"));
      // Up to 40 dials with 250 ms between them, about 10 s of waiting plus the dials' own time.
      // The last error is what comes back if none succeeds.
      for (int i = 0; i < 40; ++i) {
        last = co_await sync::connect_to_peer(a.manager, b.id);
        if (last) break;
        co_await runtime::sleep(250ms);
      }
      co_return last;
    };
    auto connected = rtm.block_on(job());
    if (!connected || !*connected) {
      std::cerr << "connect failed" << std::endl;
      return 1;
    }
  }
  std::this_thread::sleep_for(3s);  // the session's handshake runs on after the dial returns
  std::printf("file system: %s (%s)\n", vorn::bench::file_system_name(base).c_str(), base.c_str());

  // The file both roads edit, present on both sides.
  const fs::path on_a = a.space / "edit.md", on_b = b.space / "edit.md";
  // Every edit appends to this text, so each version is unique and an older copy on B can never
  // pass for the new one.
  std::string text = "start\n";
  put(on_a, text);
  for (const auto t0 = Clock::now(); !holds(on_b, text);) {
    if (Clock::now() - t0 > 30s) {
      std::fprintf(stderr, "the first file never reached B\n");
      return 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(800ms);

  // Polls every 500 µs, so a sample can exceed the true time by about one sleep and one read.
  // After 20 s it gives up and returns no value.
  auto wait_on_b = [&](const std::string& want, Clock::time_point t0) -> std::optional<double> {
    while (!holds(on_b, want)) {
      if (Clock::now() - t0 > 20s) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return ms(Clock::now() - t0);
  };

  std::vector<double> watcher_road;
  for (int i = 0; i < edits; ++i) {
    text += "watcher edit " + std::to_string(i) + "\n";
    const auto t0 = Clock::now();
    put(on_a, text);
    // A late edit is left out of the samples. The next version contains its line too, so the
    // following wait still has a valid target.
    if (auto t = wait_on_b(text, t0)) watcher_road.push_back(*t);
  }
  report("watcher road", watcher_road);

  // The save command finds its manager through this state, so the slot must hold A's manager
  // before the first save.
  sync::SyncState state = sync::make_sync_state();
  {
    auto job = [&]() -> asio::awaitable<void> {
      auto slot = co_await state->manager.lock();
      *slot = a.manager;
    };
    (void)rtm.block_on(job());
  }
  std::this_thread::sleep_for(800ms);
  std::vector<double> command_road;
  for (int i = 0; i < edits; ++i) {
    text += "saved edit " + std::to_string(i) + "\n";
    const auto t0 = Clock::now();
    // The credit has to come before the write: A's watcher is still running and may see the change
    // at once.
    a.manager->anti_loop->expect_write(on_a.string());
    put(on_a, text);
    auto saved = rtm.block_on(sync::sync_notify_local_save(state, "edit.md", text, std::nullopt));
    if (!saved || !*saved) {
      std::cerr << "save failed: " << (saved ? saved->error() : std::string("runtime")) << std::endl;
      // Ends this road only; samples taken so far are still reported and the many-files step still
      // runs.
      break;
    }
    if (auto t = wait_on_b(text, t0)) command_road.push_back(*t);
  }
  report("sync_notify_local_save road", command_road);
  std::this_thread::sleep_for(800ms);

  // Many files at once.
  fs::create_directories(a.space / "many");
  // The clock starts before the first write, so the total includes creating the files; `written`
  // gives that share separately.
  const auto t0 = Clock::now();
  for (int i = 0; i < files; ++i)
    put(a.space / "many" / ("f" + std::to_string(i) + ".md"), "file " + std::to_string(i) + "\n");
  const auto written = Clock::now();
  // Counts directory entries without reading them. Until B has the folder, the iterator reports an
  // error and the count is 0.
  auto count_on_b = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(b.space / "many", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  bool done = false;
  while (Clock::now() - t0 < 600s) {
    if (count_on_b() >= static_cast<std::size_t>(files)) {
      done = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double total = ms(Clock::now() - t0);
  // For example, 10,000 files in 5,000 ms print as 2000 files/s; a run that did not converge
  // prints 0.
  std::printf("%d files at once: written in %.0f ms, %s in %.0f ms, %.0f files/s\n", files, ms(written - t0),
              done ? "converged" : "NOT converged", total, done ? files / (total / 1000.0) : 0.0);

  // Stopping is a coroutine and needs the runtime's workers, so it runs to its end before the
  // managers are released and the runtime is shut down.
  auto stop = [&]() -> asio::awaitable<void> {
    for (auto& d : devices) co_await d.manager->stop();
  };
  (void)rtm.block_on(stop());
  for (auto& d : devices) {
    d.manager.reset();
    d.addresses.reset();
  }
  rtm.shutdown();
  std::error_code ec;
  // The error code keeps a failed removal from throwing, so it does not change the exit status.
  fs::remove_all(base, ec);
  return done ? 0 : 1;
}
