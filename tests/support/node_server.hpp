#pragma once

// A Node test server as a child process: its standard input and output are pipes the test
// holds, and it prints "READY <port>" once it listens.

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorn::test {

struct NodeServerProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int port = 0;
};

// Runs `node <args...>` and waits (30 s at most) for its "READY <port>" line; false with a reason
// in `why` (`what` names the server in it).
inline bool start_node_server(const std::vector<std::string>& args, const std::string& what, NodeServerProcess& p,
                              std::string& why) {
  int out[2], in[2];
  if (::pipe(out) != 0) {
    why = "pipe";
    return false;
  }
  if (::pipe(in) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    why = "pipe";
    return false;
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("node"));
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    ::close(out[0]);
    ::close(in[1]);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  p.stdout_fd = out[0];
  p.stdin_fd = in[1];
  std::string line;
  for (;;) {
    pollfd fd{p.stdout_fd, POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) {
      why = what + " did not start";
      return false;
    }
    char c;
    if (::read(p.stdout_fd, &c, 1) != 1) {
      why = what + " exited: " + line;
      return false;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.starts_with("READY ")) {
    why = line;
    return false;
  }
  p.port = std::stoi(line.substr(6));
  return true;
}

}  // namespace vorn::test
