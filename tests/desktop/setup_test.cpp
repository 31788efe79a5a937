/*
 * Starts the windowless desktop application under chosen arguments, folders and environment, then
 * looks at what start-up left behind: events, managed states, start-up values and files on disk.
 * Most tests go through the Desktop harness; PreparedDesktop covers the cases where files must
 * exist before the setup hook runs. Start-up values and the trash retention outlive a single
 * application, so they are reset between starts. The path helpers for a second launch and for the
 * console program are called directly.
 */
#include <gtest/gtest.h>

#include "app.hpp"
#include "core/transport.hpp"
#include "desktop/harness.hpp"
#include "trash.hpp"
#include "util/log.hpp"

namespace vorn::test {
namespace {

using util::Json;
namespace fs = std::filesystem;

// Sits in two parts, with the first application in a block of its own so that it has ended before
// the one without arguments starts.
TEST(Setup, LaunchPathsArriveOnceInOrderAndNoneWithoutArguments) {
  {
    Desktop d({"--verbose", "a b.md", "c.csv"}, std::nullopt, {.open_paths_delay = std::chrono::milliseconds(20)});
    // Polls for up to two seconds (200 times 10 ms) instead of trusting the 20 ms delay to be
    // exact.
    for (int i = 0; i < 200 && d.events("open-paths").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaves time for a second event to turn up, since the check is that the paths come once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto events = d.events("open-paths");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Json::array({"a b.md", "c.csv"}));
  }
  Desktop d({}, std::nullopt, {.open_paths_delay = std::chrono::milliseconds(1)});
  // An absence has no event to wait for, so this waits well past the 1 ms delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(d.events("open-paths").empty());
}

// The links a launch was given, as the deep-link plugin hands them to the page; null without.
TEST(Setup, DeepLinksOfTheLaunch) {
  {
    // The links come back in their order and still percent-encoded; the plain path among the
    // arguments is left out.
    Desktop d({"notes.md", "vorn://text/?path=%2Fa%2Fb.md", "vorn://sheets/?path=c.vncsv"});
    EXPECT_EQ(d.call(std::string("plugin:deep-link|get_current"))["ok"],
              Json::array({"vorn://text/?path=%2Fa%2Fb.md", "vorn://sheets/?path=c.vncsv"}));
  }
  // Arguments without a link answer null, not an empty list.
  Desktop d({"notes.md"});
  EXPECT_TRUE(d.call(std::string("plugin:deep-link|get_current"))["ok"].is_null());
}

TEST(Setup, SecondLaunchPathsDropOptionsKeepEmptyAndRelative) {
  using desktop::second_launch_paths;
  // The first entry of argv is the program and is skipped. Whatever begins with "-" is dropped,
  // even "-" alone and "-file.md"; the empty string does not begin with it and is kept. Relative
  // paths come back as given.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rows = {
      {{"/usr/bin/vorn"}, {}},
      {{"/usr/bin/vorn", "--verbose", "C:\\notes\\a.txt", "b.csv"}, {"C:\\notes\\a.txt", "b.csv"}},
      {{"/usr/bin/vorn", "-", "-file.md", "x"}, {"x"}},
      {{"/usr/bin/vorn", ""}, {""}},
      {{"/usr/bin/vorn", "--x", "a b", "c"}, {"a b", "c"}},
  };
  for (const auto& [argv, paths] : rows) EXPECT_EQ(second_launch_paths(argv), paths);
}

// The console program: in "bin" of the program's folder, else beside it as "vorn-cli" (the
// build tree has a link there), else the bare name for the program search, never "vorn" (the
// desktop program itself).
TEST(Setup, ConsoleProgramPath) {
  TempDir dir("vorn-prog");
  ScopedEnv appimage("APPIMAGE", std::nullopt);
  // The folder fills up step by step, from the weakest candidate to the strongest, so each answer
  // shows that the newest file outranks what was there before.
  EXPECT_EQ(desktop::locate_cli(dir.path()), "vorn-cli");
  EXPECT_EQ(desktop::locate_cli(std::nullopt), "vorn-cli");
  write_all(dir.path() / "vorn_cli", "");  // the build target's name is not looked for
  EXPECT_EQ(desktop::locate_cli(dir.path()), "vorn-cli");
  write_all(dir.path() / "vorn-cli", "");
  EXPECT_EQ(desktop::locate_cli(dir.path()), (dir.path() / "vorn-cli").string());
  // "vorn-cli" is still beside it here, so this shows that the "bin" folder comes first.
  write_all(dir.path() / "bin" / "vorn", "");
  EXPECT_EQ(desktop::locate_cli(dir.path()), (dir.path() / "bin" / "vorn").string());
  // With APPIMAGE set the bare name is answered even though both candidates exist in the folder.
  ScopedEnv set("APPIMAGE", "/tmp/x.AppImage");
  EXPECT_EQ(desktop::locate_cli(dir.path()), "vorn-cli");
}

TEST(Setup, StatesRetentionCoreAndOnceValues) {
  TempDir prog("vorn-prog");
  // Gives the search something to find, so that `cli_path` below is a full path.
  write_all(prog.path() / "vorn-cli", "");
  Desktop d({}, prog.path());
  // The states: three from `run`, then the core, the chunk store and the line cache.
  auto& states = d.app().states();
  EXPECT_EQ(states.size(), 6u);
  EXPECT_TRUE(states.get<desktop::WatcherState>());
  EXPECT_TRUE(states.get<desktop::SyncState>());
  EXPECT_TRUE(states.get<desktop::VnssState>());
  EXPECT_TRUE(states.get<desktop::JsonlCache>());
  auto blob = states.get<desktop::BlobStore>();
  ASSERT_TRUE(blob);
  EXPECT_TRUE(blob->store.valid());
  EXPECT_TRUE(blob->collector_trigger.has_value());
  auto core = states.get<core::VornCore>();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->data_dir, d.app_data() / "vorn");
  // A state type is managed once: the second value is dropped.
  auto other = std::make_shared<desktop::VnssState>();
  EXPECT_FALSE(states.manage(other));
  EXPECT_NE(states.get<desktop::VnssState>(), other);

  const auto& values = desktop::startup_values();
  EXPECT_EQ(values.cli_path, (prog.path() / "vorn-cli").string());
  EXPECT_EQ(values.client_id_dir, d.app_data());
  EXPECT_EQ(values.retention_file, d.app_data() / "vorn" / "trash-retention.json");
  // Start-up has already set this value, so the later call leaves it as it was.
  desktop::set_retention_file_once("/elsewhere");
  EXPECT_EQ(values.retention_file, d.app_data() / "vorn" / "trash-retention.json");
}

// Start-up with files written into the HOME before the setup hook runs.
class PreparedDesktop {
 public:
  // The order counts: the members point HOME at the temporary folder, `prepare` then fills its
  // ".config", the start-up values of an earlier application are cleared, and after that the new
  // one starts and finds the files.
  explicit PreparedDesktop(const std::function<void(const fs::path& roaming)>& prepare,
                           std::optional<std::string> data_dir = std::nullopt)
      : home_("vorn-desktop"), h_("HOME", home_.str()), x_("XDG_CONFIG_HOME", std::nullopt),
        v_("VORN_DATA_DIR", data_dir), s_("STORAGE_MODE", std::nullopt) {
    prepare(home_.path() / ".config");
    desktop::reset_startup_values_for_tests();
    app_ = std::make_unique<desktop::HeadlessApp>(std::vector<std::string>{}, [](const std::string&) {});
    app_->start();
  }
  fs::path roaming() const { return home_.path() / ".config"; }
  desktop::HeadlessApp& app() { return *app_; }

 private:
  // Members are built from the top down and destroyed from the bottom up: the folder exists before
  // HOME names it, and the application ends while its environment and folder are still in place.
  TempDir home_;
  ScopedEnv h_, x_, v_, s_;
  std::unique_ptr<desktop::HeadlessApp> app_;
};

TEST(Setup, SavedRetentionInForceAndRefusedOnesIgnored) {
  // Both the object and the two-element array are accepted. Zero days, 1000 bytes, a missing
  // `max_bytes` and text that is no JSON each leave the defaults in force, including the field
  // that was fine by itself.
  const std::vector<std::pair<std::string, trash::Retention>> rows = {
      {R"({"max_age_days": 7, "max_bytes": 2097152})", {7, 2097152}},
      {R"([9, 3145728])", {9, 3145728}},
      {R"({"max_age_days": 0, "max_bytes": 2097152})", {}},
      {R"({"max_age_days": 7, "max_bytes": 1000})", {}},
      {R"({"max_age_days": 7})", {}},
      {R"(not json)", {}},
  };
  for (const auto& [text, expected] : rows) {
    // Puts the defaults back first, or a refused row would still see the values of the row before
    // it.
    trash::store_retention(trash::Retention{});
    PreparedDesktop d(
        [&](const fs::path& roaming) { write_all(roaming / "io.vorn.app" / "vorn" / "trash-retention.json", text); });
    EXPECT_EQ(trash::current_retention(), expected) << text;
  }
  // The retention is shared by the whole process, so later tests must find the defaults again.
  trash::store_retention(trash::Retention{});
}

TEST(Setup, MalformedCoreRegistryGivesAnEmptyOne) {
  PreparedDesktop d([](const fs::path& roaming) {
    // The JSON breaks off in the middle of the list. The core must still be managed, with nothing
    // mounted.
    write_all(roaming / "io.vorn.app" / "vorn" / "spaces-registry.json", "{\"mounted\": [");
  });
  auto core = d.app().states().get<core::VornCore>();
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->mounted.empty());
}

TEST(Setup, ExtensionFoldersOfOlderLayoutsMove) {
  PreparedDesktop d([](const fs::path& roaming) {
    const auto current = roaming / "io.vorn.app" / "extensions";
    // Phase A: two legacy folders; a name already taken stays behind.
    write_all(roaming / "vorn" / "extensions" / "alpha" / "manifest.json", "{}");
    write_all(roaming / "vorn" / "extensions" / "taken" / "manifest.json", "{\"legacy\":1}");
    write_all(current / "taken" / "manifest.json", "{\"current\":1}");
    write_all(roaming / "io.vorn.app" / "vorn" / "extensions" / "beta" / "manifest.json", "{}");
    // Phase B: a package nested one level down; a leftover ".migrating" folder goes first.
    write_all(current / "nested" / "1.0.0" / "manifest.json", "{\"v\":1}");
    write_all(current / "nested" / "2.0.0" / "manifest.json", "{\"v\":2}");
    // Writing a manifest changes the time of its folder, so the times are set afterwards. They
    // make "2.0.0" the newer folder by one hour.
    fs::last_write_time(current / "nested" / "1.0.0", fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(current / "nested" / "2.0.0", fs::file_time_type::clock::now() - std::chrono::hours(1));
    write_all(current / "nested.migrating" / "stale.txt", "x");
    // A folder with no manifest at either level is no package and must stay as it is.
    write_all(current / "plain" / "readme.txt", "x");
  });
  const auto current = d.roaming() / "io.vorn.app" / "extensions";
  EXPECT_TRUE(fs::exists(current / "alpha" / "manifest.json"));
  EXPECT_TRUE(fs::exists(current / "beta" / "manifest.json"));
  // The copy already in the current folder wins unchanged, and the legacy one remains at its old
  // place.
  EXPECT_EQ(read_all(current / "taken" / "manifest.json"), "{\"current\":1}");
  EXPECT_TRUE(fs::exists(d.roaming() / "vorn" / "extensions" / "taken"));
  // The manifest of "2.0.0" has moved up one level, to where the package folder itself is expected
  // to have it.
  EXPECT_EQ(read_all(current / "nested" / "manifest.json"), "{\"v\":2}");
  EXPECT_FALSE(fs::exists(current / "nested.migrating"));
  EXPECT_TRUE(fs::exists(current / "plain" / "readme.txt"));
}

TEST(Setup, BuiltInExtensionsAreSeededAtStart) {
  const char* ids[] = {"vorn--tavlo", "vorn--project", "vorn--sheets"};
  fs::path extensions;
  {
    PreparedDesktop d([](const fs::path&) {});
    extensions = d.roaming() / "io.vorn.app" / "extensions";
    for (const char* id : ids) EXPECT_TRUE(fs::exists(extensions / id / "manifest.json")) << id;
    // The ledger has one id on each line, in the order of seeding.
    EXPECT_EQ(read_all(extensions / ".vorn-bundled-ledger"), "vorn--tavlo\nvorn--project\nvorn--sheets\n");
  }
}

// One folder for each phase of the move is prepared, and both must still be where they were.
TEST(Setup, NoMigrationWhenTheDataDirectoryIsSet) {
  TempDir data("vorn-data");
  PreparedDesktop d(
      [](const fs::path& roaming) {
        write_all(roaming / "vorn" / "extensions" / "alpha" / "manifest.json", "{}");
        write_all(roaming / "io.vorn.app" / "extensions" / "nested" / "1.0.0" / "manifest.json", "{}");
      },
      data.str());
  EXPECT_TRUE(fs::exists(d.roaming() / "vorn" / "extensions" / "alpha"));
  EXPECT_TRUE(fs::exists(d.roaming() / "io.vorn.app" / "extensions" / "nested" / "1.0.0"));
}

TEST(Setup, ChunkStoreThatCannotOpenLeavesStartUpGoing) {
  vorn::log::Capture capture;
  TempDir home("vorn-desktop");
  ScopedEnv h("HOME", home.str());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  // This mode without an endpoint makes the opening of the chunk store fail.
  ScopedEnv mode("STORAGE_MODE", "s3");
  ScopedEnv endpoint("S3_ENDPOINT", std::nullopt);
  desktop::reset_startup_values_for_tests();
  desktop::HeadlessApp app({}, [](const std::string&) {});
  app.start();
  EXPECT_TRUE(capture.has_code("blob_store_unavailable"));
  // The line cache is managed after the chunk store, so finding it shows that the setup hook went
  // on past the failure.
  EXPECT_TRUE(app.states().get<desktop::JsonlCache>());
}

}  // namespace
}  // namespace vorn::test
