#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/system.hpp"
#include "support/test_support.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::sessions_test {

struct TempDir : ::vorn::test::TempDir {
  TempDir() : ::vorn::test::TempDir("vorn-sessions") {}
};
using ::vorn::test::read_all;
using ::vorn::test::ScopedEnv;
using ::vorn::test::write_all;

// A space folder with a "workspace.json" of this id and name.
inline void make_space(const std::filesystem::path& root, const std::string& id, const std::string& name,
                       std::optional<workspace::SyncConfig> sync = std::nullopt) {
  workspace::WorkspaceConfig config;
  config.id = id;
  config.name = name;
  config.created_at = "1700000000";
  config.sync = std::move(sync);
  ASSERT_TRUE(workspace::WorkspaceConfig::save(root, config).has_value());
}

template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorn::sessions_test
