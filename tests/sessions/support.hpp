/*
 * Gives the session tests short names for the shared test helpers, and a temporary folder type
 * that needs no arguments.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system.hpp"
#include "support/events.hpp"
#include "support/test_support.hpp"
#include "support/workspace.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sessions_test {

// Derives instead of aliasing so that a plain member declaration such as "TempDir data;" already
// has the folder prefix.
struct TempDir : ::vorn::test::TempDir {
  TempDir() : ::vorn::test::TempDir("vorn-sessions") {}
};
using ::vorn::test::read_all;
using ::vorn::test::ScopedEnv;
using ::vorn::test::write_all;

using ::vorn::test::make_space;

using ::vorn::test::eventually;

}  // namespace vorn::sessions_test
