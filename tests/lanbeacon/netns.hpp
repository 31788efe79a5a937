#pragma once

// Network namespaces for the multicast tests: each test gets namespaces of its own (unique
// names), joined by a veth pair with a route for 224.0.0.0/4, and removes them in teardown.
// Without the capability to create them the tests skip, except under CI=true where they fail.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/real_peer.hpp"

namespace lanbeacon_test {

inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Namespaces `a` (10.201.<k>.1) and `b` (10.201.<k>.2) over one veth pair, and `lonely` with
// only its loopback up.
class NetnsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const int k = counter++ % 250;
    const std::string tag = "lb" + std::to_string(::getpid()) + "x" + std::to_string(k);
    a = tag + "a";
    b = tag + "b";
    lonely = tag + "l";
    subnet = "10.201." + std::to_string(k);
    const std::vector<std::string> steps = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip netns add " + lonely,
        "ip link add veth0 netns " + a + " type veth peer name veth1 netns " + b,
        "ip -n " + a + " addr add " + subnet + ".1/24 dev veth0",
        "ip -n " + b + " addr add " + subnet + ".2/24 dev veth1",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + lonely + " link set lo up",
        "ip -n " + a + " link set veth0 up",
        "ip -n " + b + " link set veth1 up",
        "ip -n " + a + " route add 224.0.0.0/4 dev veth0",
        "ip -n " + b + " route add 224.0.0.0/4 dev veth1",
    };
    for (const auto& step : steps) {
      if (!sh(step)) {
        VORN_SKIP_WITHOUT_PEER("network namespaces are not available here (" << step << " failed)");
      }
    }
    // The veth pair needs a moment before multicast flows (duplicate address detection aside).
    for (int i = 0; i < 100 && !sh("ip -n " + a + " link show veth0 | grep -q LOWER_UP"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    for (const auto& n : {a, b, lonely}) {
      if (!n.empty()) sh("ip netns del " + n);
    }
  }

  // Runs `f` on a thread that lives in namespace `ns`: the sockets it opens belong there.
  template <typename F>
  void in_netns(const std::string& ns, F f) {
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      f();
    });
    t.join();
  }

  // Sockets on UDP port 5353 in the namespace.
  int mdns_sockets(const std::string& ns) {
    const std::string table = capture("ip netns exec " + ns + " cat /proc/net/udp /proc/net/udp6");
    int n = 0;
    for (std::size_t at = 0; (at = table.find(":14E9 ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string a, b, lonely, subnet;
};

}  // namespace lanbeacon_test
