#pragma once

// Tests against real peers (Node with the npm packages of tests/node) skip themselves when the peer
// is missing on a developer's machine. Under CI (the environment variable CI set to "true") a
// missing peer fails the test instead, so that CI cannot pass without them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace vorn::test {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace vorn::test

// Ends the current test (or its SetUp) because the real peer described by `why` is missing: a skip,
// or a failure under CI.
#define VORN_SKIP_WITHOUT_PEER(why)                                                              \
  do {                                                                                           \
    if (::vorn::test::running_in_ci()) {                                                         \
      GTEST_FAIL() << why << " (CI=true: these tests must run; scripts/setup.sh installs them)"; \
    } else {                                                                                     \
      GTEST_SKIP() << why;                                                                       \
    }                                                                                            \
  } while (0)
