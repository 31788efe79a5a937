// Two devices started by `SpaceSyncManager::start` over QUIC on 127.0.0.1. Prints, for each
// folder given (default: /dev/shm and /var/tmp), its file-system type and:
//  - 200 small edits, each timed from its broadcast on one device to its bytes on the other's
//    disk: median and p99;
//  - 10,000 small files created with their histories, sent as fast as the sender's broadcast
//    allows: the time until the receiver holds every file and its manifest id, and files/s;
//  - whether a session ended on the way, and the load averages before and after.
// Usage: bench_live_receive [--files N] [--edits N] [--memory] [folder...] (--memory: the in-memory
// twin in place of QUIC)

#include <sys/vfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "../support/file_system.hpp"
#include "crdt/client_id.hpp"
#include "crdt/document.hpp"
#include "live/live_harness.hpp"

namespace {

using namespace vorn;
using namespace vorn::live_test;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::size_t ended_sessions(LiveNet& net) {
  std::size_t n = 0;
  for (const auto& e : net.capture.entries())
    if (e.message.starts_with("Delta streaming session ended")) ++n;
  return n;
}

bool run_edits(LiveNet& net, LiveDevice& a, LiveDevice& b, int edits) {
  net.local_create(a, "bench.md", "start\n");
  if (!eventually([&] { return fs::exists(b.root() / "bench.md"); })) return false;
  std::string text = "start\n";
  std::vector<double> lat;
  for (int i = 0; i < edits; ++i) {
    text += "line " + std::to_string(i) + "\n";
    const auto t0 = Clock::now();
    if (!net.local_edit(a, "bench.md", text)) return false;
    const fs::path there = b.root() / "bench.md";
    const auto limit = t0 + std::chrono::seconds(30);
    while (true) {
      if (auto bytes = platform::read_file(there); bytes && *bytes == text) break;
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    lat.push_back(ms(Clock::now() - t0));
  }
  std::sort(lat.begin(), lat.end());
  const double median = lat[lat.size() / 2];
  const double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  std::printf("  %d edits, broadcast to bytes on the peer's disk: median %.2f ms, p99 %.2f ms\n", edits, median, p99);
  return true;
}

bool run_creations(LiveDevice& a, LiveDevice& b, int files) {
  // The creations are made up here (a document, its history, an id) rather than by the sender's
  // own actors, so that only the receiving side is measured.
  struct Made {
    std::string path;
    Bytes created;
    Bytes update;
  };
  std::vector<Made> made;
  made.reserve(files);
  {
    crdt::ClientIdScope author(crdt::derive_client_id(a.data.path()));
    for (int i = 0; i < files; ++i) {
      const std::string path = "many/f" + std::to_string(i) + ".md";
      const std::string text = "file " + std::to_string(i) + "\n";
      auto doc = crdt::from_text(text);
      Bytes history = crdt::encode_document_state(doc);
      const std::string id = "bench" + std::to_string(i) + "-0000-4000-8000-000000000000";
      SyncMessage::FileCreated created{path, Bytes(text.begin(), text.end()), id, history};
      SyncMessage::FileUpdate update{path, history};
      made.push_back(Made{path, sync::encode_message(created), sync::encode_message(update)});
    }
  }
  // At most this many files are in flight, so that the sender's broadcast (256 items) never
  // drops a creation before its writer has sent it.
  constexpr int kInFlight = 100;
  const auto t0 = Clock::now();
  const auto limit = t0 + std::chrono::minutes(10);
  auto arrived = [&] { return static_cast<int>(b.events.count("sync-file-created")); };
  auto gave_up = [&] {
    const double secs = ms(Clock::now() - t0) / 1000.0;
    std::printf("  %d files created with histories: only %d arrived in %.0f s (%.0f files/s)\n", files, arrived(), secs,
                arrived() / secs);
    return false;
  };
  for (int i = 0; i < files; ++i) {
    while (i - arrived() >= kInFlight) {
      if (Clock::now() > limit) return gave_up();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__file_created__" + made[i].path, made[i].created,
                                std::nullopt);
    sync::broadcast_local_delta(a.m().delta_tx, *a.m().delta_log, "__file_update__" + made[i].path, made[i].update,
                                std::nullopt);
  }
  const bool all = eventually(
      [&] {
        if (arrived() < files) return false;
        auto manifest = workspace::SpaceManifest::load(b.root());
        if (!manifest || !*manifest) return false;
        std::size_t ids = 0;
        for (const auto& [path, meta] : (*manifest)->files)
          if (path.starts_with("many/") && !meta.crdt_id.empty()) ++ids;
        return ids == static_cast<std::size_t>(files);
      },
      std::chrono::duration_cast<std::chrono::seconds>(limit - Clock::now()) + std::chrono::seconds(1));
  const double secs = ms(Clock::now() - t0) / 1000.0;
  if (!all) return gave_up();
  std::printf("  %d files created with histories: converged in %.2f s, %.0f files/s\n", files, secs, files / secs);
  return true;
}

// The figures depend on how busy the machine is: the 1-, 5- and 15-minute load averages.
void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("  load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

int run(const fs::path& dir, int edits, int files, Transport transport) {
  ::setenv("TMPDIR", dir.c_str(), 1);
  std::printf("%s (%s)\n", dir.c_str(), vorn::bench::file_system_name(dir).c_str());
  print_load("before");
  LiveNet net(transport);
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  net.start_all();
  net.connect(a, b);
  if (!net.converge()) {
    std::printf("  the devices did not agree at the start\n");
    return 1;
  }
  if (!run_edits(net, a, b, edits)) {
    std::printf("  an edit did not arrive\n");
    return 1;
  }
  if (!run_creations(a, b, files)) return 1;
  print_load("after");
  const std::size_t ended = ended_sessions(net);
  std::printf("  sessions ended: %zu\n", ended);
  return ended == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int edits = 200, files = 10'000;
  Transport transport = Transport::Quic;
  std::vector<fs::path> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--memory") {
      transport = Transport::Memory;
    } else if (arg == "--edits" && i + 1 < argc) {
      edits = std::atoi(argv[++i]);
    } else {
      dirs.emplace_back(arg);
    }
  }
  if (dirs.empty()) dirs = {"/dev/shm", "/var/tmp"};
  if (const char* f = std::getenv("VORN_BENCH_LOG")) vorn::log::log_to_file(f, false, "debug");
  int status = 0;
  for (const auto& d : dirs) status |= run(d, std::max(edits, 1), std::max(files, 1), transport);
  return status;
}
