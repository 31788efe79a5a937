#include <gtest/gtest.h>

#include "acl.hpp"
#include "desktop/harness.hpp"

namespace vorn::test {
namespace {

using util::Json;

TEST(FrontendAcl, GrantTableAndAccessCheck) {
  EXPECT_EQ(desktop::granted_command_keys().size(), 137u);
  struct Row {
    const char* key;
    desktop::Caller caller;
    bool allowed;
  };
  const desktop::Caller main;
  const std::vector<Row> rows = {
      {"plugin:window|set_title", main, false},
      {"plugin:window|set_focus", main, true},
      {"plugin:window|start_dragging", main, true},
      {"plugin:process|restart", main, true},
      {"plugin:process|exit", main, false},
      {"plugin:app|exit", main, false},
      {"plugin:fs|stat", main, true},
      {"plugin:fs|size", main, false},
      {"plugin:opener|open_path", main, false},
      {"plugin:log|log", main, false},
      {"plugin:event|emit", main, true},  // granted twice, behaves as once
      {"plugin:window|set_focus", {"other", "other", true}, false},
      {"plugin:window|set_focus", {"main", "main", false}, false},
      {"plugin:window|set_focus", {"Main", "Main", true}, false},
  };
  for (const auto& r : rows) {
    auto refused = desktop::check_access(r.key, r.caller);
    if (r.allowed) {
      EXPECT_FALSE(refused) << r.key << ": " << *refused;
    } else {
      ASSERT_TRUE(refused) << r.key;
      EXPECT_EQ(*refused, std::string("Command ") + r.key + " not allowed by ACL");
    }
  }
}

TEST(FrontendAcl, FileSystemScope) {
  TempDir root("vorn-scope");
  const auto app = root.path() / "config" / "io.vorn.app";
  const auto temp = root.path() / "tmp";
  write_all(app / "a" / "b" / "c.txt", "x");
  write_all(temp / "direct.txt", "x");
  write_all(temp / "sub" / "deep.txt", "x");
  write_all(root.path() / "space" / "note.md", "x");
  write_all(root.path() / "outside.txt", "x");
  std::filesystem::create_symlink(root.path() / "outside.txt", temp / "link.txt");
  std::filesystem::create_symlink(temp / "sub", temp / "sublink");
  desktop::FsScope scope(app, temp);

  struct Row {
    std::filesystem::path path;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {app, true},
      {app / "a" / "b" / "c.txt", true},
      {app / "new" / "not-yet.txt", true},
      {temp, true},
      {temp / "direct.txt", true},
      {temp / "sub" / "deep.txt", false},
      {root.path() / "space" / "note.md", false},
      {app / ".." / "x", false},
      {app.string() + "/../io.vorn.app/a/b/c.txt", true},
      {temp / "link.txt", false},              // a link that leads out
      {temp / "sublink" / "deep.txt", false},  // a link one level down is still one level down
      {app / "endpoint-key.json", false},
      {app / "trusted-peers.json", false},
      {"relative/path", false},
  };
  for (const auto& r : rows) {
    auto refused = scope.check(r.path.string());
    if (r.allowed) {
      EXPECT_FALSE(refused) << r.path << ": " << *refused;
    } else {
      ASSERT_TRUE(refused) << r.path;
      EXPECT_EQ(*refused, "forbidden path: " + r.path.string());
    }
  }
  // A dialog pick widens the scope: a folder one level deep unless asked for its tree.
  scope.allow_folder(root.path() / "space", false);
  EXPECT_FALSE(scope.check((root.path() / "space" / "note.md").string()));
  EXPECT_TRUE(scope.check((root.path() / "space" / "d" / "e.md").string()));
  scope.allow_folder(root.path() / "space", true);
  EXPECT_FALSE(scope.check((root.path() / "space" / "d" / "e.md").string()));
}

TEST(FrontendAcl, OpenerScope) {
  EXPECT_FALSE(desktop::check_open_url("https://example.org/a"));
  EXPECT_FALSE(desktop::check_open_url("mailto:someone@example.org"));
  EXPECT_EQ(desktop::check_open_url("file:///etc/passwd"), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(desktop::check_open_url("javascript:alert(1)"), "Not allowed to open url javascript:alert(1)");
}

TEST(FrontendAcl, PluginCallsThroughTheJsonLines) {
  Desktop d;
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:app|version"}})["ok"], "0.94.21");
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:window|set_title"}, {"args", {{"title", "x"}}}})["err"],
            "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:app|version"}, {"window", "other"}})["err"],
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:app|version"}, {"origin", "remote"}})["err"],
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:tray|new"}})["err"], "plugin:tray|new is not available in this build");
  // The program's own commands are never refused by the check, whatever the window.
  EXPECT_EQ(d.call(Json{{"cmd", "vnss_execute"},
                        {"window", "other"},
                        {"args", {{"verb", "v"}, {"filepath", "f"}, {"args", nullptr}}}})["err"],
            "Unknown vnss verb: v (add it to VERBS, with whether it writes)");

  std::filesystem::create_directories(d.app_data());
  const auto file = d.app_data() / "notes.txt";
  Json written =
      d.call(Json{{"cmd", "plugin:fs|write_text_file"}, {"args", {{"path", file.string()}, {"data", "hi"}}}});
  EXPECT_TRUE(written.contains("ok")) << written.dump();
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", file.string()}}}})["ok"], "hi");
  const auto outside = d.home() / "elsewhere.txt";
  EXPECT_EQ(d.call(Json{{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", outside.string()}}}})["err"],
            "forbidden path: " + outside.string());
}

}  // namespace
}  // namespace vorn::test
