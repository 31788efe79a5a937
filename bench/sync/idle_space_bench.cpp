// A started manager over a large space, left idle: a `sync_peer` process over a space of many
// files (1-4 KiB of text in 1,000 folders), first over files that have no state yet, then again
// over the same space. Prints for each start the time until the manager is ready, the time until
// a second device's dial is accepted (the dial is made as soon as the first is ready), and the
// process's memory (VmRSS) after it has been left idle, then its peak (VmHWM) and CPU seconds.
//
//   bench_idle_space [files...]      (default: 10000 100000)
//
// The spaces live in $VORN_BENCH_DIR, else the system's temporary folder; VORN_BENCH_IDLE_S sets
// the idle time (default 60 s). Set VORN_BENCH_KEEP=1 to leave the spaces behind.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "../support/child.hpp"
#include "../support/file_system.hpp"
#include "../support/spaces.hpp"
#include "sync/session/helpers.hpp"
#include "util/log.hpp"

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

// A "VmRSS:"-style line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field + ":")) continue;
    return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

std::string print_id(const fs::path& data, const fs::path& out) {
  return bench::print_peer_id(SYNC_PEER_PATH, data, out);
}

struct Ids {
  std::string a, b;
};

// One start of the device over `space_a`, a dial from the other, and the idle wait.
bool start_once(const char* label, const fs::path& base, const Ids& ids, int round, std::chrono::seconds idle) {
  const fs::path data_a = base / "data-a", data_b = base / "data-b";
  const fs::path space_a = base / "space-a", space_b = base / ("space-b-" + std::to_string(round));
  fs::create_directories(space_b);
  if (!bench::save_shared_space(space_b, "space-idle", "Idle", ids.a)) return false;
  const std::string tag = std::to_string(round);
  const auto t0 = Clock::now();
  Child a =
      Child::start({SYNC_PEER_PATH, "--data", data_a.string(), "--space", space_a.string(), "--listen", "127.0.0.1:0"},
                   base / ("out-a-" + tag + ".txt"));
  if (!wait_for([&] { return a.event("ready").has_value(); }, 1800s)) {
    std::fprintf(stderr, "the device never started:\n%s\n", read_all(a.out).c_str());
    return false;
  }
  const double ready_ms = ms_since(t0);
  const std::string address = (*a.event("ready"))["address"];
  Child b = Child::start({SYNC_PEER_PATH, "--data", data_b.string(), "--space", space_b.string(), "--listen",
                          "127.0.0.1:0", "--dial", ids.a + "@" + address},
                         base / ("out-b-" + tag + ".txt"));
  const bool dialled = wait_for([&] { return b.event("dialled").has_value(); }, 600s);
  const double accepted_ms = ms_since(t0);
  b.stop();  // the other device goes: what follows is the first one idle
  std::this_thread::sleep_for(idle);
  const double idle_rss = status_mib(a.pid, "VmRSS");
  const int status = a.stop();
  std::printf(
      "  %s: ready %.0f ms, peer %s %.0f ms after the start; RSS %.0f MiB after %lld s idle; peak %.0f MiB, "
      "cpu %.1f s (exit %d); load average %s\n",
      label, ready_ms, dialled ? "accepted" : "NOT accepted", accepted_ms, idle_rss,
      static_cast<long long>(idle.count()), a.peak_mib(), a.cpu_s(), status, load_average().c_str());
  return dialled;
}

bool run(const fs::path& base, long files, std::chrono::seconds idle) {
  const fs::path data_a = base / "data-a", data_b = base / "data-b", space_a = base / "space-a";
  for (const auto& d : {data_a, data_b, space_a}) fs::create_directories(d);
  Ids ids{print_id(data_a, base / "id-a.txt"), print_id(data_b, base / "id-b.txt")};
  if (ids.a.size() != 64 || ids.b.size() != 64) {
    std::fprintf(stderr, "sync_peer --print-id failed\n");
    return false;
  }
  sync::save_trusted_peers(data_a, {ids.b});
  sync::save_trusted_peers(data_b, {ids.a});
  if (!bench::save_shared_space(space_a, "space-idle", "Idle", ids.b)) return false;
  const auto made = Clock::now();
  bench::make_text_files(space_a, files);
  ::sync();
  std::printf("%ld files: made in %.0f ms on %s (%s), load average %s\n", files, ms_since(made),
              vorn::bench::file_system_name(base).c_str(), base.c_str(), load_average().c_str());
  bool ok = start_once("first start (no states yet)", base, ids, 1, idle);
  ok = start_once("later start", base, ids, 2, idle) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::set_level(log::Level::Warn);
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtol(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  const char* idle_env = std::getenv("VORN_BENCH_IDLE_S");
  const std::chrono::seconds idle(idle_env ? std::strtol(idle_env, nullptr, 10) : 60);
  const char* base_env = std::getenv("VORN_BENCH_DIR");
  const fs::path top = fs::path(base_env ? base_env : fs::temp_directory_path().string()) /
                       ("vorn-bench-idle-" + std::to_string(::getpid()));
  bool ok = true;
  for (long files : sizes) ok = run(top / std::to_string(files), files, idle) && ok;
  if (!std::getenv("VORN_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  return ok ? 0 : 1;
}
