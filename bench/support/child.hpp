#pragma once

// What the benchmarks that run `sync_peer` processes share: a child process with its standard
// input held and its output in a file, its JSON events, CPU time and peak memory; waits on a
// condition; the load average.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace vorn::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process with its standard input held here and its output in a file.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  fs::path out;
  rusage usage{};

  static Child start(std::vector<std::string> args, const fs::path& out) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    Child c;
    c.out = out;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      FILE* f = std::fopen(out.c_str(), "w");
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    c.stdin_fd = in[1];
    return c;
  }

  // The value of the first JSON line whose "event" is `name`, read from the output so far.
  std::optional<util::Json> event(std::string_view name) const {
    std::istringstream in(read_all(out));
    for (std::string line; std::getline(in, line);) {
      if (line.find(name) == std::string::npos) continue;
      auto j = util::Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.value("event", "") == name) return j;
    }
    return std::nullopt;
  }

  // Closes its input (the process stops its manager and ends) and waits, keeping its usage.
  int stop() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  double cpu_s() const {
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
  }
  double peak_mib() const { return static_cast<double>(usage.ru_maxrss) / 1024.0; }

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (stdin_fd >= 0) ::close(stdin_fd);
  }
};

template <class Cond>
bool wait_for(Cond cond, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The endpoint id `sync_peer --print-id` prints for the data directory `data`.
inline std::string print_peer_id(const std::string& sync_peer, const fs::path& data, const fs::path& out) {
  Child c = Child::start({sync_peer, "--data", data.string(), "--print-id"}, out);
  c.stop();
  std::string text = read_all(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace vorn::bench
