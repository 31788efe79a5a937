/*
 * Lets tests steer a relay process through its standard input and watch it through its standard
 * output. Starting it also starts a reader thread, which sorts the output lines into a count of
 * acknowledgements and a time-stamped request log, both guarded by one mutex. Commands wait for
 * the count to rise, and tests poll the log for expected requests. Separate helpers run the oracle
 * script once per call and work out where the server keeps a recipient's mailbox.
 */
#pragma once

// The test relay server (relay_server.cjs) as a child process on 127.0.0.1, and the @noble oracle
// (relay_oracle.mjs). Both skip the test when Node or the npm packages are missing.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/node_server.hpp"
#include "support/real_peer.hpp"

namespace vorn::relay_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable, read at run time, takes precedence over the path compiled in under the
// same name.
inline fs::path source_dir() {
  if (const char* d = std::getenv("VORN_SOURCE_DIR")) return d;
  return VORN_SOURCE_DIR;
}
inline fs::path node_modules() { return source_dir() / "tests/node/node_modules"; }
inline bool have_noble() {
  return fs::exists(node_modules() / "@noble/curves") && fs::exists(node_modules() / "@noble/ciphers");
}
inline bool have_node() { return std::system("node --version >/dev/null 2>&1") == 0; }

// The time is taken when the reader thread completes the line, not when the server handled the
// request.
struct ServerLine {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

// One child process and the thread that reads it. The thread holds `this`, so the object must stay
// where it is; the mutex member already rules out copying and moving.
class RelayServer {
 public:
  ~RelayServer() { stop(); }

  // Starts on `port` (0: any free one); false with a reason.
  bool start(const fs::path& folder, int port, std::string& why) {
    const std::string script = (source_dir() / "tests/relay/relay_server.cjs").string();
    test::NodeServerProcess p;
    const bool started =
        test::start_node_server({script, folder.string(), std::to_string(port)}, "the relay server", p, why);
    // Stored before the result is checked, so the destructor also cleans up after a failed start.
    pid_ = p.pid;
    stdin_ = p.stdin_fd;
    stdout_ = p.stdout_fd;
    if (!started) return false;
    port_ = p.port;
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }

  // SIGKILL: the process ends at once, mid-request.
  void kill() { end(SIGKILL); }
  void stop() { end(SIGTERM); }

  // Sends a command and waits for its "OK".
  void command(const std::string& text) {
    // Counted before the write: an "OK" arriving quickly would otherwise be part of the starting
    // count and the wait would time out. Commands must be sent one at a time, since any new "OK"
    // satisfies the wait.
    const std::size_t before = ok_count();
    const std::string line = text + "\n";
    ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(wait_until([&] { return ok_count() > before; }));
  }

  // Returns a copy, so callers can walk it while the reader thread goes on appending.
  std::vector<ServerLine> requests() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Requests whose line starts with `prefix` (e.g. "REQ POST /relay/blob").
  std::vector<ServerLine> requests(const std::string& prefix) const {
    std::vector<ServerLine> out;
    for (auto& l : requests())
      if (l.text.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Counts all matching requests since the start, so n is a total and not a number of new
  // arrivals.
  bool wait_for(const std::string& prefix, std::size_t n = 1, std::chrono::seconds limit = 30s) const {
    return wait_until([&] { return requests(prefix).size() >= n; }, limit);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  template <typename F>
  static bool wait_until(F cond, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds without a
    // sleep.
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  std::size_t ok_count() const {
    std::lock_guard lock(mu_);
    return oks_;
  }

  void read_lines() {
    std::string line;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      // End of output, once the process is gone, or a read error ends the thread; an unfinished
      // last line is dropped.
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        // A read may stop in the middle of a line, so the part gathered so far stays in `line` for
        // the next read.
        if (buf[i] != '\n') {
          line.push_back(buf[i]);
          continue;
        }
        std::lock_guard lock(mu_);
        if (line == "OK") ++oks_;
        else lines_.push_back({std::chrono::steady_clock::now(), line});
        line.clear();
      }
    }
  }

  // The order matters. Once the process is dead its end of the pipe closes, the reader's read
  // returns and the join can finish; only then are the descriptors closed, so the thread does not
  // read from a closed or reused one. The resets make a second call harmless, as when the
  // destructor follows kill().
  void end(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<ServerLine> lines_;
  std::size_t oks_ = 0;
};

// Runs the oracle; its one output line (empty on failure).
inline std::string oracle(const std::vector<std::string>& args) {
  std::string cmd =
      "node '" + (source_dir() / "tests/relay/relay_oracle.mjs").string() + "' '" + node_modules().string() + "'";
  // Each argument is wrapped in single quotes for the shell, so it must not contain one itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The mailbox folder of the server for (space, recipient key).
inline fs::path mailbox(const fs::path& folder, const std::string& space, const std::array<std::uint8_t, 32>& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s, k;
  // Unsigned, so a byte of 0x80 or more shifts to an index from 8 to 15 and not to a negative one.
  // The space "ab" becomes "6162", and a key gives 64 digits.
  for (unsigned char c : space) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  for (auto c : key) {
    k.push_back(kHex[c >> 4]);
    k.push_back(kHex[c & 15]);
  }
  return folder / s / k;
}

// The do/while wrapper makes the macro a single statement, and the leading :: lets it be used from
// any namespace.
#define VORN_NEED_RELAY_PEERS()                                                                  \
  do {                                                                                           \
    if (!::vorn::relay_test::have_node() || !::vorn::relay_test::have_noble())                   \
      VORN_SKIP_WITHOUT_PEER("node or tests/node/node_modules/@noble is missing (npm install)"); \
  } while (0)

}  // namespace vorn::relay_test
