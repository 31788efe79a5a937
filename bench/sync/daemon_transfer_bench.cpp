// One large file through two real console daemons over QUIC on 127.0.0.1: the time from its
// appearance in A's folder (renamed in, complete) until B holds it byte for byte, with the CPU
// seconds each daemon spent meanwhile and each one's peak resident memory.
// The two copies are compared by BLAKE3 digest.
//
//   bench_daemon_transfer                  (1 GiB)
//   VORN_BENCH_BYTES=268435456 bench_daemon_transfer
//   VORN_BENCH_PERF=/tmp/prof bench_daemon_transfer   (a.perf.data, b.perf.data: `perf record -g`
//                                                      of each daemon during the transfer)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "journeys/journey.hpp"

namespace vorn::journey {
namespace {

struct Usage {
  double cpu_seconds = 0;
  std::uint64_t peak_rss_kib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string stat = test::read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    u.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  const std::string status = test::read_all("/proc/" + std::to_string(pid) + "/status");
  if (auto at = status.find("VmHWM:"); at != std::string::npos) u.peak_rss_kib = std::stoull(status.substr(at + 6));
  return u;
}

void write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

std::string digest_of_file(const fs::path& path) {
  // One pass through a buffer: the file is too large to hold.
  std::ifstream in(path, std::ios::binary);
  std::string piece(8u << 20, '\0');
  util::Blake3Hasher hasher;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    if (!in) break;
  }
  return util::to_hex(hasher.finalize());
}

// `perf record` attached to a running process until stop().
class Profiler {
 public:
  Profiler(pid_t target, const fs::path& out) {
    const std::string pid_text = std::to_string(target), out_text = out.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("perf", "perf", "record", "-q", "-F", "499", "-g", "-p", pid_text.c_str(), "-o", out_text.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;
  ~Profiler() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The time of the first log line holding `op=<op>` and `text`, in seconds since the epoch; -1
// when there is none. Lines start with "pid=N 2026-12-18T04:25:46.932485Z".
double logged_at(const std::string& log, std::string_view op, std::string_view text) {
  const std::string tag = "op=" + std::string(op);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(tag) == std::string::npos || line.find(text) == std::string::npos) continue;
    const auto space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 27) continue;
    std::tm tm{};
    if (!strptime(line.c_str() + space + 1, "%Y-%m-%dT%H:%M:%S", &tm)) continue;
    return static_cast<double>(timegm(&tm)) + std::stod("0" + line.substr(space + 20, 7));
  }
  return -1;
}

class DaemonTransfer : public Journey {};

TEST_F(DaemonTransfer, OneLargeFileFromAppearanceToArrival) {
  std::uint64_t size = 1ull << 30;
  if (const char* env = std::getenv("VORN_BENCH_BYTES")) size = std::stoull(env);
  Device& a = add_device("a");
  Device& b = add_device("b");
  knows(a, b);
  create_space(a, "bench");
  write(a, "README.md", "# Bench\n");
  serve(a, a.space);
  serve(b);
  pair(b, a);
  accept_offer(b, a, b.home / "space");
  ASSERT_TRUE(arrives(b, "README.md", "# Bench\n"));
  settle(a);
  settle(b);

  const fs::path staged = a.home / "staged.bin";  // same file system, outside the space
  write_random_file(staged, size);
  const std::string expected = digest_of_file(staged);
  std::vector<std::unique_ptr<Profiler>> profilers;
  if (const char* dir = std::getenv("VORN_BENCH_PERF")) {
    fs::create_directories(dir);
    profilers.push_back(std::make_unique<Profiler>(a.daemon->pid(), fs::path(dir) / "a.perf.data"));
    profilers.push_back(std::make_unique<Profiler>(b.daemon->pid(), fs::path(dir) / "b.perf.data"));
    std::this_thread::sleep_for(1s);  // perf attaches
  }
  const Usage a0 = usage_of(a.daemon->pid()), b0 = usage_of(b.daemon->pid());
  const auto started = std::chrono::steady_clock::now();
  const double renamed_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::rename(staged, a.at("big.bin"));
  const bool landed = eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(b.at("big.bin"), ec) == size && !ec && b.logged("big.bin: Created");
      },
      std::chrono::seconds(600));
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Usage a1 = usage_of(a.daemon->pid()), b1 = usage_of(b.daemon->pid());
  for (auto& p : profilers) p->stop();
  ASSERT_TRUE(landed) << "the file did not arrive";
  ASSERT_EQ(digest_of_file(b.at("big.bin")), expected) << "the file arrived with other bytes";
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("file                : %.0f MiB\n", mib);
  std::printf("appearance->arrival : %.2f s  (%.1f MiB/s)\n", elapsed, mib / elapsed);
  std::printf("CPU seconds, sender : %.2f s\n", a1.cpu_seconds - a0.cpu_seconds);
  std::printf("CPU seconds, recv.  : %.2f s\n", b1.cpu_seconds - b0.cpu_seconds);
  std::printf("peak RSS, sender    : %" PRIu64 " MiB\n", a1.peak_rss_kib / 1024);
  std::printf("peak RSS, receiver  : %" PRIu64 " MiB\n", b1.peak_rss_kib / 1024);
  // Where the time went, from the daemons' logs (seconds after the rename).
  const std::string a_log = a.log(), b_log = b.log();
  const auto since = [&](double at) { return at < 0 ? -1.0 : at - renamed_at; };
  std::printf(
      "steps after rename  : event %.2f s, announced %.2f s, pull started %.2f s, pulled %.2f s, landed %.2f s\n",
      since(logged_at(a_log, "file_created", "big.bin")), since(logged_at(a_log, "tier2_broadcast", "big.bin")),
      since(logged_at(b_log, "tier2_pull_started", "big.bin")),
      since(logged_at(b_log, "tier2_pull_complete", "big.bin")), since(logged_at(b_log, "tier2_landed", "big.bin")));
  // The work that follows the arrival (the watchers' looks at the new file) counts too.
  settle(a);
  settle(b);
  const Usage a2 = usage_of(a.daemon->pid()), b2 = usage_of(b.daemon->pid());
  std::printf("CPU s, both settled : sender %.2f s, receiver %.2f s\n", a2.cpu_seconds - a0.cpu_seconds,
              b2.cpu_seconds - b0.cpu_seconds);
  std::printf("load average        : %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
              ::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
}  // namespace vorn::journey
