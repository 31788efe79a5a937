/*
 * Tests the list of mounted spaces and the stored user identity through real JSON files in a
 * temporary folder. The two treat damage differently: the registry reads as an empty list, while a
 * damaged identity file is moved aside to a backup and reported as no identity. Identity calls get
 * their folder from a resolver function, which lets the tests choose the folder or make the lookup
 * fail.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "workspace/identity.hpp"
#include "workspace/registry.hpp"

namespace vorn::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Registry, DamagedOrMissingFilesReadAsEmpty) {
  TempDir t;
  EXPECT_TRUE(SpacesRegistry::load(t.path()).mounted.empty());
  // The fourth sample has one complete entry and one without mounted_at: a single bad entry
  // empties the whole list. The last is a complete object followed by stray text, which also
  // counts as damage.
  const char* damaged[] = {"", "{not json", R"({"other":[]})",
                           R"({"mounted":[{"path":"/a","mounted_at":"x"},{"path":"/b"}]})", R"({"mounted":[]} extra)"};
  for (const char* text : damaged) {
    testing::write_all(t.path() / "spaces-registry.json", text);
    EXPECT_TRUE(SpacesRegistry::load(t.path()).mounted.empty()) << text;
  }
  // Unknown fields, in an entry or beside the list, are ignored and do not count as damage.
  testing::write_all(t.path() / "spaces-registry.json",
                     R"({"mounted":[{"path":"/a","mounted_at":"2024-01-01T00:00:00Z","x":1}],"y":2})");
  EXPECT_EQ(SpacesRegistry::load(t.path()).mounted, (std::vector<MountEntry>{{"/a", "2024-01-01T00:00:00Z"}}));
}

TEST(Registry, MountingKeepsOneEntryPerFolder) {
  TempDir t;
  fs::path registry = t.path() / "app" / "data";  // created on save
  fs::path space = t.path() / "w" / "Space";
  ASSERT_TRUE(mount_space_in_registry(registry, space));
  EXPECT_TRUE(fs::is_directory(space / ".vorn" / "states"));
  // Mounting the same path again adds no entry.
  ASSERT_TRUE(mount_space_in_registry(registry, space));
  // On this platform letter case tells two folders apart.
  ASSERT_TRUE(mount_space_in_registry(registry, t.path() / "w" / "space"));
  ASSERT_TRUE(mount_space_in_registry(registry, space.string() + "/"));
  auto loaded = SpacesRegistry::load(registry);
  // Four mounts leave three entries: the repeat is merged, while the different case and the
  // trailing slash each count as another folder.
  ASSERT_EQ(loaded.mounted.size(), 3u);
  EXPECT_EQ(loaded.mounted[0].path, space.string());
  EXPECT_EQ(loaded.mounted[1].path, (t.path() / "w" / "space").string());
  EXPECT_EQ(loaded.mounted[2].path, space.string() + "/");
  // A timestamp such as 2024-01-01T00:00:00Z has 20 characters, with no fraction of a second.
  EXPECT_EQ(loaded.mounted[0].mounted_at.size(), 20u);
  EXPECT_EQ(loaded.mounted[0].mounted_at.back(), 'Z');
  std::string text = testing::read_all(registry / "spaces-registry.json");
  EXPECT_EQ(text.rfind("{\n  \"mounted\": [\n    {\n      \"path\": \"", 0), 0u) << text;
  ASSERT_TRUE(SpacesRegistry::save(registry, {}));
  // An empty list stays on one line, and the file ends without a newline.
  EXPECT_EQ(testing::read_all(registry / "spaces-registry.json"), "{\n  \"mounted\": []\n}");
}

TEST(Registry, Keys) {
  EXPECT_EQ(registry_path_key("C:\\Work\\Space"), registry_path_key("c:/work/space"));
  // Unlike case and slash direction, a trailing slash is significant in this key.
  EXPECT_NE(registry_path_key("C:\\Work\\Space\\"), registry_path_key("c:/work/space"));
  EXPECT_EQ(registry_path_key("C:\\Work\\Space\\"), "c:/work/space/");
  // The key for entries keeps the case on this platform but still turns backslashes into slashes.
  EXPECT_NE(registry_entry_key("/w/Space"), registry_entry_key("/w/space"));
  EXPECT_EQ(registry_entry_key("\\w\\Space"), "/w/Space");
}

TEST(Registry, Rfc3339) {
  EXPECT_EQ(format_utc_rfc3339(1709208000), "2024-02-29T12:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(4107542400), "2100-03-01T00:00:00Z");  // 2100 is no leap year
  // One second before the line above: the day after 28 February 2100 is 1 March.
  EXPECT_EQ(format_utc_rfc3339(4107542399), "2100-02-28T23:59:59Z");
  // 2000 is divisible by 400 and so is a leap year, unlike 2100.
  EXPECT_EQ(format_utc_rfc3339(951782400), "2000-02-29T00:00:00Z");
  // Times before the epoch are clamped to it.
  EXPECT_EQ(format_utc_rfc3339(-1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_rfc3339(1704067199), "2023-12-31T23:59:59Z");
}

AppDataResolver resolver_for(const fs::path& dir) {
  // Captures the path by value, so the resolver stays valid after the argument is gone.
  return [dir]() -> std::expected<fs::path, std::string> { return dir; };
}

TEST(UserIdentity, RoundTripAndCompactAnswer) {
  TempDir t;
  fs::path app = t.path() / "io.vorn.app";
  // Loading from a folder that does not exist yet succeeds with no identity, and creates the
  // folder on the way.
  auto none = load_user_identity(resolver_for(app));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(fs::is_directory(app));

  UserIdentity id{"u-1", "Ann", false, {DeviceEntry{"d-1", "Laptop", 1700000000}}};
  ASSERT_TRUE(save_user_identity(id, resolver_for(app)));
  auto back = load_user_identity(resolver_for(app));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, id);
  // to_json gives one compact line, while the saved file checked below is indented; both begin
  // with user_id.
  EXPECT_EQ(
      id.to_json(),
      R"({"user_id":"u-1","label":"Ann","is_anonymous":false,"devices":[{"device_id":"d-1","device_name":"Laptop","added_at":1700000000}]})");
  EXPECT_EQ(testing::read_all(app / "user-identity.json").substr(0, 24), "{\n  \"user_id\": \"u-1\",\n  ");

  UserIdentity anon{"u-2", "", true, {}};
  // Saving again replaces the earlier identity as a whole, devices included.
  ASSERT_TRUE(save_user_identity(anon, resolver_for(app)));
  EXPECT_EQ(**load_user_identity(resolver_for(app)), anon);
}

TEST(UserIdentity, DamagedFileIsMovedAside) {
  TempDir t;
  fs::path file = t.path() / "user-identity.json";
  fs::path backup = t.path() / "user-identity.json.bak";
  testing::write_all(file, "{broken");
  auto r = load_user_identity(resolver_for(t.path()));
  ASSERT_TRUE(r);
  // Damage is reported as success without an identity, the same answer as for a first start.
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::read_all(backup), "{broken");
  // Well-formed JSON that lacks a required field is treated as damaged too.
  testing::write_all(file, R"({"user_id":"u","label":"l","is_anonymous":false})");  // no devices
  r = load_user_identity(resolver_for(t.path()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // There is one backup name, so the second damaged file replaces the first backup.
  EXPECT_EQ(testing::read_all(backup), R"({"user_id":"u","label":"l","is_anonymous":false})");
}

TEST(UserIdentity, ResolverAndReadErrors) {
  auto failing = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no shell")); };
  auto r = load_user_identity(failing);
  ASSERT_FALSE(r);
  // The resolver's own message is passed on unchanged.
  EXPECT_EQ(r.error(), "no shell");
  TempDir t;
  fs::create_directories(t.path() / "user-identity.json");  // exists but cannot be read as a file
  auto unreadable = load_user_identity(resolver_for(t.path()));
  // A file that cannot be read is an error, unlike one whose content is damaged, so the caller
  // does not take it for a missing identity.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Is a directory");
}

}  // namespace
}  // namespace vorn::workspace
