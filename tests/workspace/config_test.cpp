/*
 * Checks how WorkspaceConfig moves between memory and .vorn/workspace.json below a space root. The
 * tests write JSON by hand or through save, read it back with load or from_json, and compare exact
 * text, fields or error messages, so key order and indentation count as part of the format.
 * Loading fills in absent owner fields and treats the sync part as optional, while a field of the
 * wrong type makes the whole read fail. The concurrent case goes through update_workspace_config,
 * which has to keep changes from two threads apart.
 */
#include "workspace/workspace_config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The unknown key "other" is accepted on load and gone after the save, and the default owner
// values are written out. An absent sync part leaves no "sync" key at all.
TEST(WorkspaceConfig, MinimalFileAndItsSave) {
  TempDir t;
  testing::write_all(workspace_config_path(t.path()),
                     R"({"id":"S1","name":"Notes","icon":"📒","created_at":"2024-01-01T00:00:00Z","other":1})");
  auto c = WorkspaceConfig::load(t.path());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->owner_user_id, "unknown");
  EXPECT_EQ(c->owner_label, "Unknown");
  EXPECT_FALSE(c->sync);
  ASSERT_TRUE(WorkspaceConfig::save(t.path(), *c));
  EXPECT_EQ(testing::read_all(workspace_config_path(t.path())),
            "{\n  \"id\": \"S1\",\n  \"name\": \"Notes\",\n  \"icon\": \"📒\",\n  \"created_at\": "
            "\"2024-01-01T00:00:00Z\",\n  \"owner_user_id\": \"unknown\",\n  \"owner_label\": \"Unknown\"\n}");
}

TEST(WorkspaceConfig, SyncPartRoundTrip) {
  TempDir t;
  WorkspaceConfig c{"S", "n", "", "1704067200", "u", "Me", SyncConfig{true, "", "1704067200", {"p1", "p2"}, {}}};
  ASSERT_TRUE(WorkspaceConfig::save(t.path() / "new-space", c));  // creates .vorn
  std::string text = testing::read_all(workspace_config_path(t.path() / "new-space"));
  EXPECT_NE(text.find("  \"sync\": {\n    \"enabled\": true,\n    \"origin_device_id\": \"\",\n    \"paired_at\": "
                      "\"1704067200\",\n    \"trusted_peers\": [\n      \"p1\",\n      \"p2\"\n    ],\n    "
                      "\"pending_consent\": []\n  }\n}"),
            std::string::npos)
      << text;
  auto back = WorkspaceConfig::load(t.path() / "new-space");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(WorkspaceConfig, ReadingRules) {
  // Left without its closing brace so that each case can append further fields and close the
  // object itself.
  const std::string head = R"({"id":"S","name":"n","icon":"","created_at":"0")";
  auto null_sync = WorkspaceConfig::from_json(head + R"(,"sync":null})");
  ASSERT_TRUE(null_sync);
  EXPECT_FALSE(null_sync->sync);
  auto no_pending = WorkspaceConfig::from_json(
      head + R"(,"sync":{"enabled":false,"origin_device_id":"o","paired_at":"1","trusted_peers":["a"]}})");
  ASSERT_TRUE(no_pending);
  ASSERT_TRUE(no_pending->sync);
  EXPECT_TRUE(no_pending->sync->pending_consent.empty());
  EXPECT_FALSE(no_pending->sync->enabled);
  // After the missing paired_at come a missing created_at, a number as label, a number as bool, a
  // number inside a string list, and text after the object. None of them is coerced or skipped.
  const std::string bad[] = {
      head + R"(,"sync":{"enabled":true,"origin_device_id":"o","trusted_peers":[]}})",  // no paired_at
      R"({"id":"S","name":"n","icon":""})",
      head + R"(,"owner_label":3})",
      head + R"(,"sync":{"enabled":1,"origin_device_id":"o","paired_at":"1","trusted_peers":[]}})",
      head + R"(,"sync":{"enabled":true,"origin_device_id":"o","paired_at":"1","trusted_peers":[1]}})",
      head + "} trailing",
  };
  for (const auto& text : bad) EXPECT_FALSE(WorkspaceConfig::from_json(text)) << text;

  TempDir t;
  testing::write_all(workspace_config_path(t.path()), bad[0]);
  auto err = WorkspaceConfig::load(t.path());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "Failed to parse " + workspace_config_path(t.path()).string() + ": missing field `paired_at`");
}

TEST(WorkspaceConfig, Errors) {
  TempDir t;
  auto missing = WorkspaceConfig::load(t.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to read " + (t.path() / ".vorn" / "workspace.json").string() + ": No such file or directory");
  // A regular file stands where the space folder should be, so .vorn cannot be created below it.
  // Only the start of the message is compared, which leaves the system's reason open.
  testing::write_all(t.path() / "file", "x");
  auto cannot = WorkspaceConfig::save(t.path() / "file", WorkspaceConfig{});
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error().rfind("Failed to create " + (t.path() / "file" / ".vorn").string() + ": ", 0), 0u);
}

TEST(WorkspaceConfig, UpdatesUnderTheLockLoseNothing) {
  TempDir t;
  // The sync part must be present from the start, because the callback below dereferences it
  // without a check.
  WorkspaceConfig c{"S", "n", "", "0", "u", "Me", SyncConfig{true, "", "0", {}, {}}};
  ASSERT_TRUE(WorkspaceConfig::save(t.path(), c));
  constexpr int kEach = 50;
  // Each update is a load, a change and a save. If two of them overlapped, the later save would
  // erase the other thread's entry and the final size would fall below 2 * 50 = 100.
  auto add = [&](const std::string& prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto r = update_workspace_config(t.path(), [&](WorkspaceConfig& w) {
        w.sync->pending_consent.push_back(prefix + std::to_string(i));
        return true;
      });
      ASSERT_TRUE(r) << r.error();
    }
  };
  std::thread a(add, "a"), b(add, "b");
  a.join();
  b.join();
  auto after = WorkspaceConfig::load(t.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->sync->pending_consent.size(), 2u * kEach);
  EXPECT_TRUE(fs::exists(t.path() / ".vorn" / "workspace.lock"));
}

TEST(WorkspaceConfig, UnixSeconds) {
  EXPECT_EQ(unix_secs_string(1704067200), "1704067200");
  EXPECT_EQ(unix_secs_string(-5), "0");
  EXPECT_GT(std::stoll(unix_now_secs_string()), 1704067200);
}

}  // namespace
}  // namespace vorn::workspace
