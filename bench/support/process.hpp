#pragma once

// What the two-process benchmarks share: this process's CPU time, another's, and a free UDP port
// on 127.0.0.1 for a child to listen on.

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../../tests/support/free_port.hpp"

namespace vorn::bench {

// User and system CPU seconds of this process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system CPU seconds of the live process `pid`, from /proc.
inline double child_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string tok;
  double ut = 0, st = 0;
  for (int i = 1; f >> tok; ++i) {
    if (i == 14) ut = std::stod(tok);
    if (i == 15) {
      st = std::stod(tok);
      break;
    }
  }
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using test::free_udp_port;

}  // namespace vorn::bench
