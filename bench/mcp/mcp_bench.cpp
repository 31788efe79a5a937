// The MCP server as an agent meets it: the time from starting `vorn_cli mcp` to the answer of
// "tools/list" (initialize sent first, as clients do), the median of 20 starts; then the median
// of 50 "vorn_status" tool calls to a server that leads its data directory. Prints both in
// milliseconds beside their targets (100 ms and 10 ms).
//
//   bench_mcp [path to vorn_cli]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One server with pipes on its standard input and output.
class Server {
 public:
  // Starts the server in a child whose standard input and output are pipes and whose data, home,
  // config and runtime directories lie under `root`. If the exec fails, the child exits with 127,
  // its end of `out` closes, and `line()` reports that the server ended early.
  Server(const char* cli, const fs::path& root) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("VORN_DATA_DIR", (root / "data").c_str(), 1);
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      ::execl(cli, cli, "mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps one end of each pipe. Had it kept `out[1]` open, `read` would never see the
    // end of the output after the child exits.
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the server's input is the only signal to stop, and the wait has no time limit, so the
  // next server starts only after this one has gone.
  ~Server() {
    ::close(to_);
    ::close(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Repeats until all is written, since a pipe may take only part of it. The caller supplies the
  // newline that ends each message.
  void send(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) std::abort();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Blocks until a whole line is there and returns it without its newline. Bytes read beyond it
  // stay in `buffer_` for the next call: after reading "a\nb" it returns "a" and keeps "b".
  std::string line() {
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the server ended early\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Needs at least one value. For an even count it takes the upper of the middle two: of 20 values,
// the eleventh smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Two messages, but only the first has an id and so gets an answer; callers therefore skip exactly
// one line after sending this.
const char* kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
    "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";

}  // namespace

int main(int argc, char** argv) {
  const char* cli = argc > 1 ? argv[1] : VORN_CLI_PATH;
  char pattern[] = "/tmp/vorn-bench-mcp-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  for (const char* d : {"data", "home", "config", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    // The clock starts before the fork, so process creation and the initialize exchange count too.
    const auto start = Clock::now();
    Server server(cli, root);
    server.send(kInitialize);
    server.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    (void)server.line();
    const std::string tools = server.line();
    // Taken before the answer is checked and before the destructor waits for the exit, so neither
    // is counted.
    starts.push_back(ms_since(start));
    if (tools.find("vorn_skill_index") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %s\n", tools.substr(0, 200).c_str());
      return 1;
    }
  }

  std::vector<double> calls;
  {
    Server server(cli, root);
    server.send(kInitialize);
    (void)server.line();
    for (int i = 0; i < 60; ++i) {
      const auto start = Clock::now();
      server.send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i + 2) +
                  ",\"method\":\"tools/call\",\"params\":{\"name\":\"vorn_status\",\"arguments\":{}}}\n");
      const std::string answer = server.line();
      // Calls 0 to 9 are checked but not timed, which leaves 50 of the 60.
      if (i >= 10) calls.push_back(ms_since(start));  // the first ten warm up
      if (answer.find("SyncStatus") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
        return 1;
      }
    }
  }
  // The server's scope has ended, so its process is gone before its directories are removed.
  fs::remove_all(root);
  std::printf("spawn to tools/list answer: median %.2f ms of %zu starts (target 100 ms)\n", median(starts),
              starts.size());
  std::printf("vorn_status tool call in a leader: median %.3f ms of %zu calls (target 10 ms)\n", median(calls),
              calls.size());
  return 0;
}
