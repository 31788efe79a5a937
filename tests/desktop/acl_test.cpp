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
      {app / "spaces-registry.json", false},  // would widen what the file commands reach
      {app / "handed-paths.json", false},
      {app / "extensions", false},
      {app / "extensions" / "other-ext" / "backend" / "state.json", false},
      {app / "extensions-notes.txt", true},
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

// The asset scheme lets only the front-end's own pages read; the HTML preview's opaque origin loads
// from the spaces alone and never readably; no answer allows "*".
TEST(FrontendAcl, AssetSchemeDecisions) {
  TempDir root("vorn-asset");
  const auto space_a = root.path() / "a";
  const auto space_b = root.path() / "b";
  const auto extensions = root.path() / "config" / "io.vorn.app" / "extensions";
  const auto picked = root.path() / "picked.txt";
  write_all(space_a / "evil.html", "x");
  write_all(space_a / "evil.js", "x");
  write_all(space_b / "secret.md", "x");
  write_all(extensions / "ext" / "ui.js", "x");
  write_all(picked, "x");
  write_all(root.path() / "elsewhere.txt", "x");
  std::filesystem::create_symlink(root.path() / "elsewhere.txt", space_a / "link.txt");
  const desktop::AssetRoots roots{{space_a, space_b}, {extensions, picked}};

  const std::string page = "vornapp://localhost";
  struct Row {
    std::filesystem::path path;
    std::optional<std::string> origin;
    bool allowed;
    std::string allow_origin;
  };
  const std::vector<Row> rows = {
      // The front-end's reads (module imports, fetches) name its origin and get it back.
      {space_b / "secret.md", page, true, page},
      {extensions / "ext" / "ui.js", page, true, page},
      {picked, page, true, page},
      // A plain load (an image, a classic script) is served but never made readable.
      {space_a / "evil.html", std::nullopt, true, ""},
      {extensions / "ext" / "ui.js", std::nullopt, true, ""},
      // The preview frame loads from the spaces only and is never allowed to read; foreign pages
      // get nothing.
      {space_a / "evil.js", "null", true, ""},
      {space_b / "secret.md", "null", true, ""},
      {extensions / "ext" / "ui.js", "null", false, ""},
      {picked, "null", false, ""},
      {space_b / "secret.md", "https://evil.example", false, ""},
      {space_b / "secret.md", "", false, ""},
      // Outside every root, or out through a link: refused for everyone.
      {root.path() / "elsewhere.txt", page, false, ""},
      {space_a / "link.txt", page, false, ""},
      {space_a / ".." / "elsewhere.txt", std::nullopt, false, ""},
  };
  for (const auto& r : rows) {
    auto resolved = desktop::resolve_for_scope(r.path);
    ASSERT_TRUE(resolved) << r.path;
    std::optional<std::string_view> origin;
    if (r.origin) origin = *r.origin;
    auto d = desktop::decide_asset_request(*resolved, origin, roots);
    EXPECT_EQ(d.allowed, r.allowed) << r.path << " from " << r.origin.value_or("(none)");
    EXPECT_EQ(d.allow_origin, r.allow_origin) << r.path << " from " << r.origin.value_or("(none)");
  }
}

// What the person handed over lasts across starts (a tab restored outside every space still
// opens), a folder covering its tree; the list keeps the newest entries and a damaged one reads as
// empty.
TEST(FrontendAcl, HandedPathsLastAcrossStartsAndStayBounded) {
  TempDir root("vorn-handed");
  const auto app = root.path() / "app";
  write_all(root.path() / "a.md", "x");
  write_all(root.path() / "dir" / "sub" / "x.md", "x");
  {
    desktop::HandedPaths h(app);
    h.hand_over(root.path() / "a.md");
    h.hand_over(root.path() / "dir");
    h.hand_over("relative.md");  // counts from the current folder
  }
  desktop::HandedPaths again(app);
  struct Row {
    std::filesystem::path path;
    bool covered;
  };
  const std::vector<Row> rows = {
      {root.path() / "a.md", true},
      {root.path() / "dir", true},
      {root.path() / "dir" / "sub" / "x.md", true},
      {root.path() / "a.md" / "x", false},  // a file covers itself alone
      {root.path() / "b.md", false},
      {root.path(), false},
      {std::filesystem::current_path() / "relative.md", true},
  };
  for (const auto& r : rows) EXPECT_EQ(again.covers(r.path), r.covered) << r.path;

  // One more than fits: the oldest entry goes; handing a path over again made it the newest.
  for (std::size_t i = 0; i + 2 < desktop::HandedPaths::kKept; ++i) {
    again.hand_over(root.path() / ("n" + std::to_string(i) + ".md"));
    if (i == 10) again.hand_over(root.path() / "a.md");
  }
  desktop::HandedPaths bounded(app);
  EXPECT_EQ(bounded.list().size(), desktop::HandedPaths::kKept);
  EXPECT_TRUE(bounded.covers(root.path() / "a.md"));
  EXPECT_FALSE(bounded.covers(root.path() / "dir" / "sub" / "x.md"));
  EXPECT_TRUE(bounded.covers(root.path() / "n0.md"));

  write_all(app / desktop::HandedPaths::kFile, "{not json");
  desktop::HandedPaths damaged(app);
  EXPECT_TRUE(damaged.list().empty());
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
                        {"args", {{"verb", "v"}, {"filepath", (d.home() / "f").string()}, {"args", nullptr}}}})["err"],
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
