#pragma once

// A helper program run by a test: its standard input is a pipe the test holds, its standard
// output and error go to a file the test reads while it runs. The process is killed and reaped
// when the handle goes.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "util/json.hpp"

extern char** environ;

namespace vorn::test {

class Child {
 public:
  pid_t pid = -1;

  Child() = default;
  // Runs `args` (args[0] is looked up on PATH unless it holds a slash).
  static Child start(const std::vector<std::string>& args, const std::filesystem::path& out) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    c.out_ = out;
    const int spawned = ::posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
      ::close(in[1]);
      c.pid = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
    c.stdin_fd_ = in[1];
    return c;
  }

  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)), stdin_fd_(std::exchange(o.stdin_fd_, -1)), out_(std::move(o.out_)) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid, o.pid);
    std::swap(stdin_fd_, o.stdin_fd_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() {
    kill();
    close_input();
  }

  std::string output() const { return read_all(out_); }

  // The lines printed so far that are JSON values.
  std::vector<util::Json> json_lines() const {
    std::vector<util::Json> lines;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
      auto j = util::Json::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(std::move(j));
    }
    return lines;
  }
  // The first JSON line whose "event" is `name`.
  std::optional<util::Json> event(std::string_view name) const {
    for (auto& l : json_lines())
      if (l.is_object() && l.value("event", "") == name) return l;
    return std::nullopt;
  }

  // Waits for the first line that starts with `prefix`; empty when the process ended or the time
  // passed first.
  std::string wait_line(std::string_view prefix, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool gone = !running();
      std::istringstream in(output());
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with(prefix) && !in.eof()) return line;
      }
      if (gone || std::chrono::steady_clock::now() > end) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Writes one line to its standard input.
  bool send(std::string_view line) {
    if (stdin_fd_ < 0) return false;
    std::string text(line);
    text.push_back('\n');
    return ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void close_input() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  bool running() const { return pid > 0 && !exited(); }

  // Closes its input and waits for it; the exit status, or -1 when a signal ended it.
  int wait() {
    close_input();
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) const {
    if (pid > 0) ::kill(pid, sig);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  // Whether it ended (left unreaped).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  int stdin_fd_ = -1;
  std::filesystem::path out_;
};

}  // namespace vorn::test
