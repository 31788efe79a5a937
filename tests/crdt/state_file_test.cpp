/*
 * Checks how a space and a file id become the path of a state file, with three outcomes: a path,
 * no path because there is no space, or a refusal. The space is looked at first, so without one
 * even a bad id is no error.
 */
#include "crdt/state_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/log.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(StateFile, SidecarPath) {
  log::Capture capture;
  auto none = crdt::sidecar_path("", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto p = crdt::sidecar_path("/space", "3f9a1c2e-0000000001");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ(**p, fs::path("/space/.vorn/states/3f9a1c2e-0000000001.crdt"));
  EXPECT_FALSE(capture.has_code("empty_file_id_refused"));
  auto refused = crdt::sidecar_path("/space", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to resolve a CRDT sidecar for an empty file id (space /space): an empty id names `.crdt`, "
            "which every other empty-id file would share");
  EXPECT_EQ(capture.count_code("empty_file_id_refused"), 1u);
}

TEST(StateFile, SidecarPathRefusesIdsThatAreNoPlainName) {
  // Ids come from peers: none of these may name a file outside the states folder.
  const std::vector<std::string> ids = {".", "..", "../../workspace", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    auto refused = crdt::sidecar_path("/space", id);
    ASSERT_FALSE(refused) << id;
    EXPECT_NE(refused.error().find("it is not a plain file name"), std::string::npos) << refused.error();
  }
  // Dots are refused just as the whole names "." and "..", which mean folders; elsewhere they are
  // ordinary characters.
  for (const char* id : {"...", ".hidden", "a.b"}) EXPECT_TRUE(crdt::sidecar_path("/space", id)) << id;
  EXPECT_FALSE(crdt::sidecar_path("", "a/b")->has_value());  // no space: no state file, whatever the id
}

}  // namespace
}  // namespace vorn
