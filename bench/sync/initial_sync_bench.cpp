// A space of many files (1-4 KiB of printable text in 1,000 folders) brought from one device to
// an empty one: two `sync_peer` processes over QUIC on 127.0.0.1, the sender's space already
// reconciled once, the receiver's empty. Measures from the receiver's start (it dials at once)
// until its files, manifest entries and state files are all there, and prints the time, files/s,
// and the CPU seconds and peak memory (ru_maxrss) of each process.
//
//   bench_initial_sync [files...]      (default: 10000 100000)
//
// The spaces live in $VORN_BENCH_DIR, else the system's temporary folder. Set VORN_BENCH_KEEP=1
// to leave them behind (removing 200,000 files from a disk mounted with `discard` takes minutes).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../support/child.hpp"
#include "../support/file_system.hpp"
#include "../support/spaces.hpp"
#include "crdt/client_id.hpp"
#include "sync/session/helpers.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "watcher/reconciler.hpp"
#include "workspace/manifest.hpp"
#include "workspace/workspace_config.hpp"

using namespace vorn;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::Child;
using bench::Clock;
using bench::load_average;
using bench::ms_since;
using bench::read_all;
using bench::wait_for;

namespace {

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Regular files outside ".vorn".
std::size_t files_in_space(const fs::path& root) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".vorn") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && it->path().filename() != "workspace.json") ++n;
  }
  return n;
}

// The receiver holds every file: state files first (they come last), then the manifest, then the files.
bool complete(const fs::path& root, std::size_t files) {
  if (entries_in(root / ".vorn" / "states") < files) return false;
  auto manifest = workspace::SpaceManifest::load(root);
  if (!manifest || !*manifest) return false;
  std::size_t with_id = 0;
  for (const auto& [path, meta] : (*manifest)->files)
    if (!path.ends_with('/') && !meta.crdt_id.empty()) ++with_id;
  if (with_id < files) return false;
  return files_in_space(root) >= files;
}

std::string print_id(const fs::path& data, const fs::path& out) {
  return bench::print_peer_id(SYNC_PEER_PATH, data, out);
}

bool run(const fs::path& base, long files) {
  const fs::path data_a = base / "data-a", data_b = base / "data-b";
  const fs::path space_a = base / "space-a", space_b = base / "space-b";
  for (const auto& d : {data_a, data_b, space_a, space_b}) fs::create_directories(d);
  const std::string id_a = print_id(data_a, base / "id-a.txt");
  const std::string id_b = print_id(data_b, base / "id-b.txt");
  if (id_a.size() != 64 || id_b.size() != 64) {
    std::fprintf(stderr, "sync_peer --print-id failed\n");
    return false;
  }
  for (auto [data, space, other] : {std::tuple{data_a, space_a, id_b}, std::tuple{data_b, space_b, id_a}}) {
    sync::save_trusted_peers(data, {other});
    if (!bench::save_shared_space(space, "space-initial", "Initial", other)) return false;
  }

  auto made = Clock::now();
  bench::make_text_files(space_a, files);
  ::sync();
  std::printf("%ld files: made in %.0f ms on %s (%s), load average %s\n", files, ms_since(made),
              vorn::bench::file_system_name(base).c_str(), base.c_str(), load_average().c_str());
  // The first pass stands in for the sender's own: its documents author under the sender's id.
  const crdt::ClientIdScope author(crdt::derive_client_id(data_a));
  workspace::SpaceManifest manifest;
  manifest.space_id = "space-initial";
  auto reconciled = Clock::now();
  auto first = watcher::reconcile_space(space_a, manifest, nullptr);
  if (!first) {
    std::fprintf(stderr, "first pass refused: %s\n", first.error().message.c_str());
    return false;
  }
  std::printf("  sender's first pass: %.0f ms, %zu entries\n", ms_since(reconciled), manifest.files.size());

  Child a =
      Child::start({SYNC_PEER_PATH, "--data", data_a.string(), "--space", space_a.string(), "--listen", "127.0.0.1:0"},
                   base / "out-a.txt");
  const auto sender_started = Clock::now();
  // The sender loads every file of its space before it listens: that can take a while.
  if (!wait_for([&] { return a.event("ready").has_value(); }, 900s)) {
    std::fprintf(stderr, "the sender never started:\n%s\n", read_all(a.out).c_str());
    return false;
  }
  const std::string address = (*a.event("ready"))["address"];
  std::printf("  sender ready in %.0f ms, load average %s\n", ms_since(sender_started), load_average().c_str());
  const auto t0 = Clock::now();
  Child b = Child::start({SYNC_PEER_PATH, "--data", data_b.string(), "--space", space_b.string(), "--listen",
                          "127.0.0.1:0", "--dial", id_a + "@" + address},
                         base / "out-b.txt");
  const bool done = wait_for([&] { return complete(space_b, static_cast<std::size_t>(files)); }, 900s);
  const double total_ms = ms_since(t0);
  const int status_b = b.stop();
  const int status_a = a.stop();
  std::printf(
      "  %s in %.0f ms, %.0f files/s; sender cpu %.1f s peak %.0f MiB, receiver cpu %.1f s peak %.0f MiB "
      "(exit %d/%d); load average %s\n",
      done ? "complete" : "NOT complete", total_ms, done ? files / (total_ms / 1000.0) : 0.0, a.cpu_s(), a.peak_mib(),
      b.cpu_s(), b.peak_mib(), status_a, status_b, load_average().c_str());
  if (!done) {
    std::printf("  receiver holds %zu files, %zu state files\n", files_in_space(space_b),
                entries_in(space_b / ".vorn" / "states"));
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures survive a run stopped during the clean-up
  log::set_level(log::Level::Warn);
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtol(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  const char* base_env = std::getenv("VORN_BENCH_DIR");
  const fs::path top = fs::path(base_env ? base_env : fs::temp_directory_path().string()) /
                       ("vorn-bench-initial-" + std::to_string(::getpid()));
  bool ok = true;
  for (long files : sizes) {
    const fs::path base = top / std::to_string(files);
    ok = run(base, files) && ok;
  }
  if (!std::getenv("VORN_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  return ok ? 0 : 1;
}
