#pragma once

// A space folder as the tests need it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "workspace/workspace_config.hpp"

namespace vorn::test {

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

}  // namespace vorn::test
