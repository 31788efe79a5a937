// The file, folder, space, identity, diagnostics and trash commands through the same JSON lines
// as `vorn_invoke`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utime.h>

#include "app.hpp"
#include "core/transport.hpp"
#include "desktop/harness.hpp"
#include "paths.hpp"
#include "trash.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/names_in_flight.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Keeps the order of the listing, so a comparison with a literal vector checks the sorting as well
// as which names are there.
std::vector<std::string> names_of(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e["name"].get<std::string>());
  return out;
}

// The table of requests runs top to bottom on one shared folder, so a case sees what earlier ones
// did. The checks after it read the disk to confirm what the answers claimed.
TEST(FileCommands, ReadWriteListAndTheirErrors) {
  Desktop d;
  TempDir t("vorn-files");
  const fs::path root = t.path();
  write_all(root / "mixed.txt", "a\nb\r\nc");
  write_all(root / "lf.txt", "a\nb\n");
  write_all(root / "empty.txt", "");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so a text read has to fail here rather than
  // return damaged content.
  write_all(root / "bad.bin", std::string("\xff\xfe", 2));
  fs::create_directories(root / "list" / "Zed");
  fs::create_directories(root / "list" / "alpha");
  write_all(root / "list" / "b.txt", "bb");
  write_all(root / "list" / "A", "");
  write_all(root / "list" / "a.md", "");
  fs::create_directory_symlink(root / "list" / "alpha", root / "list" / "link");
  write_all(root / "old.txt", "x");
  ::utimbuf times{-100, -100};
  // Puts the modification time 100 seconds before the epoch. This is an ASSERT because the check
  // of "modified" further down means nothing if the file system refused the time.
  ASSERT_EQ(::utime((root / "old.txt").c_str(), &times), 0);
  write_all(root / "one.txt", "1");
  write_all(root / "two.txt", "2");

  const std::string r = root.string();
  // "expected" is the whole answer, ok or err, so the exact error text is compared too; "what"
  // labels a failing row.
  struct Case {
    const char* what;
    const char* cmd;
    Json args;
    Json expected;
  };
  // Order matters: the refused rename must leave one.txt in place, and the rename onto itself must
  // not lose it, because "copy replaces" reads it afterwards. "/./one.txt" is another spelling of
  // the same file, so a plain string comparison would not recognise it. The NUL case passes the
  // length 4 explicitly; without it the string would end at the NUL and ask for "/a".
  const std::vector<Case> cases = {
      {"crlf anywhere",
       "read_file",
       {{"path", r + "/mixed.txt"}},
       ok({{"content", "a\nb\r\nc"}, {"line_ending", "crlf"}})},
      {"lf only", "read_file", {{"path", r + "/lf.txt"}}, ok({{"content", "a\nb\n"}, {"line_ending", "lf"}})},
      {"empty", "read_file", {{"path", r + "/empty.txt"}}, ok({{"content", ""}, {"line_ending", "lf"}})},
      {"not utf-8", "read_file", {{"path", r + "/bad.bin"}}, err("stream did not contain valid UTF-8")},
      {"missing", "read_file", {{"path", r + "/nope"}}, err("No such file or directory (os error 2)")},
      {"nul byte", "read_file", {{"path", r + std::string("/a\0b", 4)}}, err("NUL byte in path")},
      {"write makes folders", "write_file", {{"path", r + "/new/deep/w.txt"}, {"content", "x\r\ny"}}, ok(nullptr)},
      {"exists", "path_exists", {{"path", r + "/lf.txt"}}, ok(true)},
      {"empty path", "path_exists", {{"path", ""}}, ok(false)},
      {"list missing", "list_directory", {{"path", r + "/nope"}}, err("No such file or directory (os error 2)")},
      {"roots", "list_roots", Json::object(), ok(Json::array({"/"}))},
      {"home", "get_home_dir", Json::object(), ok(d.home().string())},
      {"rename onto another file",
       "rename_path",
       {{"oldPath", r + "/one.txt"}, {"newPath", r + "/two.txt"}},
       err("Target path already exists: " + r + "/two.txt")},
      {"rename onto itself", "rename_path", {{"oldPath", r + "/one.txt"}, {"newPath", r + "/./one.txt"}}, ok(nullptr)},
      {"copy replaces", "copy_file", {{"src", r + "/one.txt"}, {"dest", r + "/two.txt"}}, ok(nullptr)},
      {"delete missing", "delete_path", {{"path", r + "/nope"}}, err("No such file or directory (os error 2)")},
      {"create over a file", "create_file", {{"path", r + "/lf.txt"}}, err("File already exists: " + r + "/lf.txt")},
      {"folder over a file",
       "create_folder_safe",
       {{"path", r + "/lf.txt"}},
       err("A folder or file already exists here: " + r + "/lf.txt")},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(answer(d, c.cmd, c.args), c.expected) << c.what;

  // The CRLF comes back byte for byte: writing does not normalise line endings.
  EXPECT_EQ(read_all(root / "new/deep/w.txt"), "x\r\ny");
  EXPECT_EQ(read_all(root / "two.txt"), "1");
  EXPECT_TRUE(d.events("workspace-file-created").empty()) << "a refused create sends nothing";

  Json listed = answer(d, "list_directory", {{"path", r + "/list"}})["ok"];
  // Folders come first, then everything else, each group ignoring case. Byte order would put "Zed"
  // before "alpha", since Z is 0x5A and a is 0x61. The link stands among the files although it
  // points to a folder.
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"alpha", "Zed", "A", "a.md", "b.txt", "link"}));
  EXPECT_EQ(listed[0]["path"], r + "/list/alpha");
  EXPECT_EQ(listed[4]["size"], 2);
  EXPECT_FALSE(listed[5]["is_dir"].get<bool>()) << "a link to a folder is not a folder";
  // The same folder asked for with a trailing slash must not give entries with a doubled
  // separator, such as "list//alpha".
  Json trailing = answer(d, "list_directory", {{"path", r + "/list/"}})["ok"];
  EXPECT_EQ(trailing[0]["path"], r + "/list/alpha");
  Json all = answer(d, "list_directory", {{"path", r}})["ok"];
  for (const auto& e : all) {
    if (e["name"] == "old.txt") {
      // The stored time is -100 seconds; the answer is clamped to 0 instead of going negative.
      EXPECT_EQ(e["modified"], 0) << "before 1970";
    }
  }

  // The tree goes, a link inside it stays a link: its target survives.
  fs::create_directories(root / "tree" / "x");
  // The link points out of the tree to "list". A delete that followed it would take b.txt along,
  // which is why that file is checked afterwards.
  fs::create_directory_symlink(root / "list", root / "tree" / "x" / "out");
  EXPECT_EQ(answer(d, "delete_path", {{"path", r + "/tree"}}), ok(nullptr));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_TRUE(fs::exists(root / "list" / "b.txt"));
}

// Credits are counted per path in the core's anti_loop. The steps build on each other: the one
// credit from the first write must still be the only one after a write of equal bytes and must
// outlast a failed write elsewhere.
TEST(FileCommands, WriteReplacesAtomicallyKeepsModeFollowsLinksAndSettlesCredits) {
  Desktop d;
  TempDir t("vorn-write");
  const fs::path root = t.path();
  write_all(root / "script.sh", "old");
  ::chmod((root / "script.sh").c_str(), 0750);
  fs::create_symlink(root / "script.sh", root / "link.sh");
  // The link has to be resolved before the file is replaced. Replacing link.sh itself would turn
  // it into a regular file and leave "old" in script.sh.
  EXPECT_EQ(answer(d, "write_file", {{"path", (root / "link.sh").string()}, {"content", "new"}}), ok(nullptr));
  EXPECT_TRUE(fs::is_symlink(root / "link.sh"));
  EXPECT_EQ(read_all(root / "script.sh"), "new");
  struct stat st {};
  ::stat((root / "script.sh").c_str(), &st);
  // The mask drops the file type bits. 0750 has to be carried over on purpose, since a file newly
  // put in place would otherwise come with its own mode.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The test itself creates no dot names here, so any that turns up was left behind by the write.
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no temporary sibling left";
  }

  // Fetches the core from the running app's states, so the counts below are those the commands
  // changed.
  auto core = d.app().states().get<core::VornCore>();
  ASSERT_TRUE(core && core->anti_loop);
  const std::string good = (root / "script.sh").string();
  // The write went through link.sh, yet the credit stands under the resolved path, script.sh.
  EXPECT_EQ(core->anti_loop->expected_count(good), 1u);
  // Writing the bytes the file already holds takes no credit: no change would use it up.
  EXPECT_EQ(answer(d, "write_file", {{"path", good}, {"content", "new"}}), ok(nullptr));
  EXPECT_EQ(core->anti_loop->expected_count(good), 1u);
  EXPECT_EQ(read_all(root / "script.sh"), "new");
  // A write that cannot happen takes its credit back.
  write_all(root / "blocker", "");
  // "blocker" is a regular file, so nothing can be created beneath it and the write must fail.
  const std::string bad = (root / "blocker" / "x.txt").string();
  EXPECT_TRUE(answer(d, "write_file", {{"path", bad}, {"content", "x"}}).contains("err"));
  // The failed write gives back its own credit alone: the earlier one for script.sh is still
  // there, and none remains for the bad path.
  EXPECT_TRUE(core->anti_loop->is_echo(good));
  EXPECT_FALSE(core->anti_loop->is_echo(bad));

  // create_file: the credit, the file and the event.
  const std::string created = (root / "sub" / "c.md").string();
  EXPECT_EQ(answer(d, "create_file", {{"path", created}}), ok(nullptr));
  EXPECT_EQ(read_all(created), "");
  // Exactly one event, whose payload is the bare path string. The folder "sub" did not exist
  // before, so create_file makes missing parents.
  EXPECT_EQ(d.events("workspace-file-created"), std::vector<Json>{Json(created)});
  EXPECT_EQ(core->anti_loop->expected_count(created), 1u);
}

// The guard marks a name as arriving, and both create commands must refuse it until the guard is
// released.
TEST(FileCommands, NamesInFlightAreRefusedAlsoWithATrailingSeparator) {
  Desktop d;
  TempDir t("vorn-flight");
  const fs::path incoming = t.path() / "Notes.md";
  // The key is made from "Notes.md" while the requests say "NOTES.md", so the refusal shows that
  // the match ignores case. The error quotes the spelling that was asked for. The guard is kept in
  // a variable because the name counts as in flight only while it is held.
  auto guard = workspace::count_names_in_flight({paths::path_match_key(incoming)});
  const std::string sentence =
      "A connected device has a file named NOTES.md and is sending it now; choose another name, or wait for it to "
      "arrive";
  EXPECT_EQ(answer(d, "create_file", {{"path", (t.path() / "NOTES.md").string()}}), err(sentence));
  // The trailing slash must be dropped before the key is compared, or the same name would slip
  // past the check.
  EXPECT_EQ(answer(d, "create_folder_safe", {{"path", (t.path() / "NOTES.md").string() + "/"}}), err(sentence));
  guard.release();
  EXPECT_EQ(answer(d, "create_folder_safe", {{"path", (t.path() / "a" / "b" / "NOTES.md").string()}}), ok(nullptr));
  EXPECT_TRUE(fs::is_directory(t.path() / "a" / "b" / "NOTES.md"));
  // One event in total: the refused request sent none, and the parents "a" and "b" made on the way
  // are not announced separately.
  EXPECT_EQ(d.events("workspace-folder-created").size(), 1u);
}

TEST(FileCommands, MarkdownHasTheThreeExtensionsAndIsSafe) {
  Desktop d;
  auto html = [&](const std::string& md) {
    return answer(d, "render_markdown", {{"content", md}})["ok"].get<std::string>();
  };
  EXPECT_NE(html("| a | b |\n|---|---|\n| 1 | 2 |\n").find("<table>"), std::string::npos);
  EXPECT_NE(html("~~gone~~").find("<del>gone</del>"), std::string::npos);
  EXPECT_NE(html("- [x] done\n").find("checked"), std::string::npos);
  EXPECT_NE(html("a[^1]\n").find("a[^1]"), std::string::npos) << "footnotes stay text";
  // From here the comparison turns round: EQ with npos demands that the text is absent from the
  // output.
  EXPECT_EQ(html("<script>alert(1)</script>\n").find("<script>"), std::string::npos);
  EXPECT_EQ(html("[x](javascript:alert(1))").find("javascript:"), std::string::npos);
}

// Works out the expected user id separately from the command under test.
std::string sha256_hex(std::string_view s) { return util::to_hex(util::sha256(s)); }

// Follows one space through create, list, search, update, unmount, mount and loss of its
// configuration. The steps share the registry and the identity, so moving one changes what later
// ones see.
TEST(SpaceCommands, IdentityAndSpacesFromCreationToForgetting) {
  Desktop d;
  TempDir t("vorn-spaces");
  const std::string parent = t.str();

  EXPECT_EQ(answer(d, "get_user_identity", Json::object()), ok(nullptr));
  EXPECT_EQ(answer(d, "update_user_identity_label", {{"label", "x"}}), err("No identity found"));
  // The folder is made before the identity is looked up, so a refused create still leaves it on
  // disk.
  EXPECT_EQ(answer(d, "create_space", {{"parentPath", parent}, {"name", "NoOwner"}}),
            err("User identity not initialized"));
  EXPECT_TRUE(fs::is_directory(t.path() / "NoOwner")) << "the folder stays";

  Json me = answer(d, "register_user_identity", {{"input", "  alice "}})["ok"];
  // The input is trimmed before hashing: "  alice " gives the hash of "alice".
  EXPECT_EQ(me["user_id"], sha256_hex("alice"));
  // A literal prefix pins the digest itself, which the helper alone could not do if it shared a
  // mistake with the command.
  EXPECT_EQ(me["user_id"].get<std::string>().substr(0, 8), "2bd806c9");
  EXPECT_EQ(me["label"], "alice");
  EXPECT_EQ(me["devices"].size(), 1u);
  EXPECT_EQ(answer(d, "register_user_identity", {{"input", "bob"}}), ok(me)) << "never replaced";
  Json relabelled = answer(d, "update_user_identity_label", {{"label", " Bob  "}})["ok"];
  EXPECT_EQ(relabelled["label"], "Bob");
  // The id comes from the text first registered, so a new label must not change it.
  EXPECT_EQ(relabelled["user_id"], me["user_id"]);

  // A name has to be a single path component: empty, the two dot names and both kinds of slash are
  // refused.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(answer(d, "create_space", {{"parentPath", parent}, {"name", bad}}),
              err("\"" + std::string(bad) + "\" is not a folder name"));
  }
  Json made = answer(d, "create_space", {{"parentPath", parent}, {"name", "Team"}})["ok"];
  ASSERT_TRUE(made.is_object());
  const std::string team = parent + "/Team";
  EXPECT_EQ(made["path"], team);
  EXPECT_EQ(made["icon"], "\xF0\x9F\x93\x81");
  EXPECT_EQ(made["file_count"], 0);
  EXPECT_EQ(read_all(t.path() / "Team/.vorn/.gitignore"), "states/\ntrusted_peers.json\n");
  // 8 bytes for "states/" and 19 for "trusted_peers.json", each with its newline, make 27.
  EXPECT_EQ(read_all(t.path() / "Team/.vorn/.gitignore").size(), 27u);
  const std::string id = made["id"];
  // A second create of the same folder adopts the space.
  EXPECT_EQ(answer(d, "create_space", {{"parentPath", parent + "/"}, {"name", "Team"}})["ok"]["id"], id);

  // Four visible files at two depths, plus two hidden ones whose names would match the search
  // below. Dot entries must show up neither in the count nor in the results.
  write_all(t.path() / "Team/readme.md", "r");
  write_all(t.path() / "Team/b/Thread.txt", "t");
  write_all(t.path() / "Team/A/x.txt", "x");
  write_all(t.path() / "Team/a.txt", "x");
  write_all(t.path() / "Team/.git/README", "hidden");
  write_all(t.path() / "Team/.hidden-readme", "hidden");

  Json listed = answer(d, "list_spaces", Json::object())["ok"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file_count"], 4);
  EXPECT_FALSE(listed[0]["is_linked"].get<bool>());
  // Immediate children only, sorted ignoring case with folders and files mixed: "a.txt" stands
  // between the folders "A" and "b", unlike in list_directory.
  EXPECT_EQ(names_of(answer(d, "get_space_files", {{"spaceId", id}})["ok"]),
            (std::vector<std::string>{"A", "a.txt", "b", "readme.md"}));
  // The search goes into subfolders and ignores case, so "READ" also matches inside "Thread.txt".
  EXPECT_EQ(names_of(answer(d, "search_space_files", {{"spaceId", id}, {"query", "READ"}})["ok"]),
            (std::vector<std::string>{"readme.md", "Thread.txt"}));
  // An unknown space is an empty result for the search but an error for the listing.
  EXPECT_EQ(answer(d, "search_space_files", {{"spaceId", "nope"}, {"query", ""}}), ok(Json::array()));
  EXPECT_EQ(answer(d, "get_space_files", {{"spaceId", "nope"}}), err("Space 'nope' not found"));

  // Only the icon is sent; the missing name must leave "Team" as it was.
  EXPECT_EQ(answer(d, "update_space", {{"spaceId", id}, {"icon", "#ff0000"}}), ok(nullptr));
  EXPECT_EQ(answer(d, "list_spaces", Json::object())["ok"][0]["name"], "Team");
  EXPECT_EQ(answer(d, "list_spaces", Json::object())["ok"][0]["icon"], "#ff0000");

  EXPECT_EQ(answer(d, "mount_space", {{"folderPath", parent}}),
            err("Folder is not an Vorn workspace (missing .vorn/workspace.json): " + parent));
  // Unmounting drops the registry entry but not the folder or its configuration, so mounting it
  // again brings back the same id.
  EXPECT_EQ(answer(d, "unmount_space", {{"spaceId", id}}), ok(nullptr));
  EXPECT_EQ(answer(d, "unmount_space", {{"spaceId", id}}), err("Space '" + id + "' not found in registry"));
  EXPECT_EQ(answer(d, "mount_space", {{"folderPath", team}})["ok"]["id"], id);
  EXPECT_EQ(answer(d, "mount_space", {{"folderPath", team}})["ok"]["id"], id);
  EXPECT_EQ(answer(d, "list_spaces", Json::object())["ok"].size(), 1u) << "mounted once";

  EXPECT_EQ(answer(d, "init_workspace", {{"folderPath", parent + "/missing"}, {"name", "x"}}),
            err("Folder does not exist: " + parent + "/missing"));
  write_all(t.path() / "Team/.vorn/.gitignore", "mine");
  EXPECT_EQ(answer(d, "init_workspace", {{"folderPath", team}, {"name", "other"}}), ok(nullptr));
  EXPECT_EQ(read_all(t.path() / "Team/.vorn/.gitignore"), "mine") << "an existing space is left alone";

  // A removed configuration drops the entry from the answer and from the registry.
  fs::remove(t.path() / "Team/.vorn/workspace.json");
  // Listing also cleans up: the registry file read on the next line has already lost the entry.
  EXPECT_EQ(answer(d, "list_spaces", Json::object()), ok(Json::array()));
  EXPECT_EQ(read_all(d.app_data() / "spaces-registry.json").find("Team"), std::string::npos);

  // A reset forgets the identity; a corrupt one is moved aside and refused by no one.
  EXPECT_EQ(answer(d, "reset_user_identity", Json::object()), ok(nullptr));
  EXPECT_EQ(answer(d, "get_user_identity", Json::object()), ok(nullptr));
  EXPECT_EQ(answer(d, "reset_user_identity", Json::object()), ok(nullptr));
  write_all(d.app_data() / "user-identity.json", "{broken");
  EXPECT_EQ(answer(d, "get_user_identity", Json::object()), ok(nullptr));
  EXPECT_TRUE(fs::exists(d.app_data() / "user-identity.json.bak"));
  // Blank input trims to nothing and gives an anonymous identity. Registration works here because
  // the broken file was already moved to the .bak name.
  Json anon = answer(d, "register_user_identity", {{"input", "   "}})["ok"];
  EXPECT_EQ(anon["label"], "Anonymous User");
  EXPECT_TRUE(anon["is_anonymous"].get<bool>());
}

// Three folders of 150 matching files make 453 matches, far above the limit.
TEST(SpaceCommands, TheSearchStopsSoonAfterTwoHundredFoldersFirst) {
  Desktop d;
  TempDir t("vorn-search");
  ASSERT_TRUE(answer(d, "register_user_identity", {{"input", "alice"}}).contains("ok"));
  const std::string id = answer(d, "create_space", {{"parentPath", t.str()}, {"name", "S"}})["ok"]["id"];
  for (int f = 0; f < 3; ++f) {
    const fs::path folder = t.path() / "S" / ("match-dir-" + std::to_string(f));
    for (int i = 0; i < 150; ++i) write_all(folder / ("match-" + std::to_string(i) + ".txt"), "");
  }
  Json found = answer(d, "search_space_files", {{"spaceId", id}, {"query", "MATCH"}})["ok"];
  ASSERT_TRUE(found.is_array());
  EXPECT_GT(found.size(), 200u);
  // Two full folders with their own entries come to more than 300, so this bound fails if the
  // limit is tested only after a whole folder has been read.
  EXPECT_LT(found.size(), 300u) << "the walk ends once more than 200 are held";
  EXPECT_TRUE(found[0]["is_dir"].get<bool>());
}

TEST(SpaceCommands, RegistrationRefusesAnIdentityItCannotRead) {
  Desktop d;
  // A folder where the file should be cannot be read, and must not be written over either.
  const fs::path file = d.app_data() / "user-identity.json";
  // The child "keep" makes the folder non-empty, so a rename over it would fail as well, and its
  // survival shows nothing was cleared away.
  fs::create_directories(file / "keep");
  Json refused = answer(d, "register_user_identity", {{"input", "mallory"}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_TRUE(fs::is_directory(file / "keep"));
  // Reading gives the same error as registering. Broken JSON, by contrast, is moved aside and
  // answered with null.
  EXPECT_EQ(answer(d, "get_user_identity", Json::object()), refused);
}

TEST(Diagnostics, LevelsTagsAndPayloads) {
  Desktop d;
  // Must exist before the commands run, since it collects what they log.
  log::Capture capture;
  EXPECT_EQ(answer(d, "log_diagnostic", {{"level", "WARN"}, {"tag", "WATCH-READ-FAILED"}, {"payload", "x"}}),
            ok(nullptr));
  EXPECT_EQ(answer(d, "log_diagnostic", {{"level", "warn"}, {"tag", "T2"}, {"payload", {{"a", 1}}}}), ok(nullptr));
  EXPECT_EQ(answer(d, "log_diagnostic", {{"level", "error"}, {"tag", "T3"}, {"payload", nullptr}}), ok(nullptr));
  std::vector<log::Entry> mine;
  // Other parts of the app may log meanwhile; the target picks out the entries of this command.
  for (auto& e : capture.entries()) {
    if (e.target == "vorn_lib::commands::diagnostics") mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 3u);
  // Level names are case-sensitive: "WARN" is not recognised and falls back to Info, while "warn"
  // below gives Warn.
  EXPECT_EQ(mine[0].level, log::Level::Info);
  EXPECT_EQ(mine[0].message, "WATCH-READ-FAILED");
  EXPECT_EQ(mine[0].area, "FRONTEND");
  auto field = [](const log::Entry& e, const std::string& k) {
    for (const auto& [key, v] : e.fields) {
      if (key == k) return v;
    }
    return std::string("<none>");
  };
  // The payload is logged as serialised JSON, so a string keeps its quotes.
  EXPECT_EQ(field(mine[0], "payload"), "\"x\"");
  EXPECT_EQ(mine[1].level, log::Level::Warn);
  EXPECT_EQ(field(mine[1], "payload"), "{\"a\":1}");
  EXPECT_EQ(mine[2].level, log::Level::Error);
  EXPECT_EQ(field(mine[2], "payload"), "null");
}

TEST(TrashCommands, ListPurgeEmptyAndRetention) {
  Desktop d;
  TempDir t("vorn-trash");
  const fs::path root = t.path();
  const std::string r = t.str();
  EXPECT_EQ(answer(d, "trash_list", {{"spacePath", r}}), ok(Json::array()));
  write_all(root / "a.md", "a");
  write_all(root / "b.md", "b");
  auto first = trash::move_to_trash(root, "a.md", trash::TrashCause::LocalDelete);
  auto second = trash::move_to_trash(root, "b.md", trash::TrashCause::LocalDelete);
  ASSERT_TRUE(first && second);
  // Spoils the record of the second entry but not the trashed file, to see how the list and the
  // purge cope.
  write_all(trash::trash_record_path(root, second->id), "{corrupt");
  Json rows = answer(d, "trash_list", {{"spacePath", r}})["ok"];
  ASSERT_EQ(rows.size(), 2u);
  // The later move comes first. With its record unreadable, the row carries nothing but the id,
  // which is still enough to purge it below.
  EXPECT_EQ(rows[0], Json({{"id", second->id}}));
  EXPECT_EQ(rows[1]["original"], "a.md");

  // An id becomes part of a path, so anything that is not one plain component is refused before a
  // lookup; a well-formed but unknown id gets a different error.
  for (const char* bad : {".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(answer(d, "trash_purge", {{"spacePath", r}, {"id", bad}}), err("not a trash entry")) << bad;
  }
  EXPECT_EQ(answer(d, "trash_purge", {{"spacePath", r}, {"id", "1700000000000-0000"}}), err("no such trash entry"));
  EXPECT_EQ(answer(d, "trash_purge", {{"spacePath", r}, {"id", second->id}}), ok(nullptr));

  const fs::path folder = trash::trash_dir(root);
  write_all(folder / "stray.json", "{}");
  write_all(folder / "stray.json.tmp", "{}");
  write_all(folder / ".1700000000000-0001.json.tmp-abcdef012345", "{}");
  write_all(folder / "keep.txt", "k");
  // Only a.md is left to count, as b.md was purged. The stray records and both forms of temporary
  // file are removed without being counted, and keep.txt stays because it does not look like trash
  // data.
  EXPECT_EQ(answer(d, "trash_empty", {{"spacePath", r}}), ok(1));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(answer(d, "trash_empty", {{"spacePath", r}}), ok(0));

  const Json defaults = {{"max_age_days", 30}, {"max_bytes", 1073741824}};
  EXPECT_EQ(answer(d, "trash_retention", Json::object()), ok(defaults));
  struct Limit {
    Json value;
    Json expected;
  };
  // Values sit right at the edges: 3651 is one day too many and 1048575 one byte short of 1024 *
  // 1024. With both fields at 0 the days are reported first. The last row passes the fields by
  // position, days then bytes, and being the last accepted one it is what the checks below find
  // stored.
  const std::vector<Limit> limits = {
      {{{"max_age_days", 0}, {"max_bytes", 0}}, err("the trash keeps things for 1 to 3650 days")},
      {{{"max_age_days", 3651}, {"max_bytes", 1048576}}, err("the trash keeps things for 1 to 3650 days")},
      {{{"max_age_days", 10}, {"max_bytes", 1048575}}, err("the trash must hold at least 1 MB")},
      {{{"max_age_days", 3650}, {"max_bytes", 1048576}}, ok({{"max_age_days", 3650}, {"max_bytes", 1048576}})},
      {Json::array({7, 2097152}), ok({{"max_age_days", 7}, {"max_bytes", 2097152}})},
  };
  for (const auto& l : limits) EXPECT_EQ(answer(d, "set_trash_retention", {{"retention", l.value}}), l.expected);
  EXPECT_EQ(answer(d, "trash_retention", Json::object()), ok({{"max_age_days", 7}, {"max_bytes", 2097152}}));
  EXPECT_EQ(read_all(d.app_data() / "vorn" / "trash-retention.json"),
            "{\n  \"max_age_days\": 7,\n  \"max_bytes\": 2097152\n}");
  // store_retention takes no Desktop, so the setting reaches beyond this one; putting it back
  // keeps the 7 days from leaking into later tests in the same process.
  trash::store_retention({});
}

}  // namespace
}  // namespace vorn::test
