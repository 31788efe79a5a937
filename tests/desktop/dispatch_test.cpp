/*
 * Sends commands to a windowless desktop application as JSON lines and compares the answers, the
 * disk and the error texts with what each command promises. The first test reads the command table
 * itself; the others each start a Desktop with a HOME of its own, so no test sees another's files.
 * Inside a test the order of calls matters, because a call returns only after the application is
 * idle and later steps build on what earlier ones left on disk. Refusals are mostly compared word
 * for word, so the exact wording of an error is part of what is held fixed here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "commands/sync_bodies.hpp"
#include "commands/workspace.hpp"
#include "desktop/harness.hpp"
#include "dispatch.hpp"
#include "support/build_paths.hpp"
#include "trash.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#if VORN_TEST_HTTPLIB
#include "extensions/store_fixture.hpp"
#endif

namespace vorn::test {
namespace {

using desktop::command_table;
using util::Json;

// The table size and the size of the set of names must both be 87: a name listed twice would leave
// the first count alone and shrink the second. Adding or removing a command, or changing whether
// it is sync, means changing these numbers and the test's name along with the table.
TEST(Dispatcher, TableHoldsEightySevenDistinctNamesOfWhichTwentyThreeSync) {
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    sync += c.sync ? 1 : 0;
  }
  EXPECT_EQ(command_table().size(), 87u);
  EXPECT_EQ(names.size(), 87u);
  EXPECT_EQ(sync, 23u);
  // The lookup gives a pointer, and the lines after it dereference that pointer and index into its
  // states, so the checks before each use are ASSERTs that end the test. The position counts too:
  // "sync" has to be the second of three states.
  const auto* vnss = desktop::find_command("vnss_execute");
  ASSERT_NE(vnss, nullptr);
  ASSERT_EQ(vnss->states.size(), 3u);
  EXPECT_EQ(vnss->states[1].key, "sync");
}

// One line to send and the whole answer to it. The line carries no id, since Desktop::call adds
// one, and expected has none either, because the loop takes it out before comparing.
struct Case {
  const char* what;
  Json line;
  Json expected;  // {"ok": ...} or {"err": ...}
};

// The cases fall in two groups. Most are refused while the name or the arguments are read, so
// their paths, such as "/x", are never opened. A few are well formed and show it by an error from
// the body: a null optional and an unknown key do not stop read_file, and stop_sync takes no key,
// so a bytes payload does not hinder it. Names match exactly: "read_file " with its trailing space
// is echoed as given, which puts two spaces before "not found". For copy_file, src has the wrong
// type and dest is absent, and the answer speaks of src alone.
TEST(Dispatcher, NamesKeysAndKindsThroughTheJsonLines) {
  Desktop d;
  const std::vector<Case> cases = {
      {"unknown name", {{"cmd", "nope"}, {"args", Json::object()}}, {{"err", "Command nope not found"}}},
      {"case changed", {{"cmd", "Read_file"}, {"args", {{"path", "/x"}}}}, {{"err", "Command Read_file not found"}}},
      {"character added",
       {{"cmd", "read_file "}, {"args", {{"path", "/x"}}}},
       {{"err", "Command read_file  not found"}}},
      {"missing key",
       {{"cmd", "read_file"}, {"args", Json::object()}},
       {{"err", "invalid args `path` for command `read_file`: command read_file missing required key path"}}},
      {"string for bool",
       {{"cmd", "connect_to_peer"}, {"args", {{"peerId", "p"}, {"isTrusted", "yes"}}}},
       {{"err",
         "invalid args `isTrusted` for command `connect_to_peer`: invalid type: string \"yes\", expected a boolean"}}},
      {"negative integer",
       {{"cmd", "fetch_jsonl_range"},
        {"args", {{"spaceId", "s"}, {"relativePath", "a"}, {"startRow", -1}, {"count", 1}}}},
       {{"err", "invalid args `startRow` for command `fetch_jsonl_range`: invalid value: integer `-1`, expected u64"}}},
      {"fractional integer",
       {{"cmd", "fetch_jsonl_range"},
        {"args", {{"spaceId", "s"}, {"relativePath", "a"}, {"startRow", 1.5}, {"count", 1}}}},
       {{"err",
         "invalid args `startRow` for command `fetch_jsonl_range`: invalid type: floating point `1.5`, expected u64"}}},
      {"byte out of range",
       {{"cmd", "sync_notify_crdt_update"}, {"args", {{"relativePath", "a"}, {"update", {1, 256}}}}},
       {{"err",
         "invalid args `update` for command `sync_notify_crdt_update`: invalid value: integer `256`, expected u8"}}},
      {"short retention",
       {{"cmd", "set_trash_retention"}, {"args", {{"retention", {30}}}}},
       {{"err",
         "invalid args `retention` for command `set_trash_retention`: invalid length 1, expected struct Retention "
         "with 2 elements"}}},
      {"keepBoth without newName",
       {{"cmd", "resolve_conflict"},
        {"args",
         {{"spacePath", "/s"},
          {"spaceId", "i"},
          {"originalRel", "a"},
          {"copyRel", "b"},
          {"choice", {{"kind", "keepBoth"}}}}}},
       {{"err", "invalid args `choice` for command `resolve_conflict`: missing field `newName`"}}},
      {"unknown item choice",
       {{"cmd", "resolve_item_conflict"},
        {"args", {{"spacePath", "/s"}, {"relPath", "a"}, {"key", "k"}, {"choice", "keepAll"}}}},
       {{"err",
         "invalid args `choice` for command `resolve_item_conflict`: unknown variant `keepAll`, expected one of "
         "`keepBoard`, `keepReplaced`, `keepBoth`"}}},
      {"string array element",
       {{"cmd", "run_extension"}, {"args", {{"name", "n"}, {"action", "a"}, {"args", {"x", 1}}}}},
       {{"err", "invalid args `args` for command `run_extension`: invalid type: integer `1`, expected a string"}}},
      {"raw body",
       {{"cmd", "read_file"}, {"bytes", {1, 2, 3}}},
       {{"err",
         "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC "
         "call used a bytes payload"}}},
      {"first failing key wins",
       {{"cmd", "copy_file"}, {"args", {{"src", 1}}}},
       {{"err", "invalid args `src` for command `copy_file`: invalid type: integer `1`, expected a string"}}},
      {"extra keys and null optionals ignored",
       {{"cmd", "read_file"}, {"args", {{"path", (d.home() / "x").string()}, {"traceId", nullptr}, {"extra", 1}}}},
       {{"err", "No such file or directory (os error 2)"}}},
      {"null for a required string",
       {{"cmd", "path_exists"}, {"args", {{"path", nullptr}}}},
       {{"err", "invalid args `path` for command `path_exists`: invalid type: null, expected a string"}}},
      {"keyless command with a raw body runs",
       {{"cmd", "stop_sync"}, {"bytes", {1}}},
       {{"err", "No active sync session"}}},
      {"item choice as an object",
       {{"cmd", "resolve_item_conflict"},
        {"args",
         {{"spacePath", (d.home() / "s").string()},
          {"relPath", "a"},
          {"key", "k"},
          {"choice", {{"keepBoard", nullptr}}}}}},
       {{"err", "a is not in a space"}}},
  };
  // The cases share one Desktop and run in the order listed, so a new case that changes files or
  // state can affect those after it.
  for (const auto& c : cases) {
    Json answer = d.call(c.line);
    // Desktop::call gives null when no output line carries the id it sent. Stopping here keeps the
    // erase below from being applied to something that is not an object.
    ASSERT_TRUE(answer.is_object()) << c.what;
    // The id comes from a running counter and depends on how many calls went before, so it goes,
    // and what remains can be compared as a whole.
    answer.erase("id");
    EXPECT_EQ(answer, c.expected) << c.what << ": " << answer.dump();
  }
}

// A value of the kind each key takes. Paths and names lie in the test's own HOME, and addresses
// on a loopback port where nothing listens, so that no body reaches outside the test.
Json fitting_args(const desktop::CommandSpec& c, const std::filesystem::path& home) {
  // Keys are filled by kind, with the key's name consulted just to tell addresses from paths and
  // names. A new kind needs a case in the switch: without one its key stays out, and the call
  // meant to succeed in passing its arguments would be refused for a missing key.
  Json args = Json::object();
  for (const auto& a : c.args) {
    using K = desktop::ArgKind;
    const std::string key(a.key);
    // These three names are the ones that receive the loopback address. A command that takes an
    // address under another key has to be added here, or it is given a file path as its address.
    const bool address = key == "url" || key == "relayUrl" || key == "address";
    const std::string text = address ? "http://127.0.0.1:9" : (home / "x").string();
    switch (a.kind) {
      case K::String: args[key] = text; break;
      // Optional strings are left out, which also shows that a call passes without them. An
      // optional address is the exception: it is set, so that the command does not choose an
      // address for itself.
      case K::OptString:
        if (address) args[key] = text;
        break;
      case K::Bool: args[key] = true; break;
      case K::U64: args[key] = 1; break;
      // The two ends of what a byte holds; 256, one past the upper end, is refused in the test
      // above.
      case K::Bytes: args[key] = Json::array({0, 255}); break;
      case K::Json: args[key] = Json::object(); break;
      case K::StringArray: args[key] = Json::array({"a"}); break;
      // Given by field names here, while the test above sends it as an array, where a length of 1
      // is refused because two elements are needed.
      case K::Retention: args[key] = {{"max_age_days", 1}, {"max_bytes", 2}}; break;
      // This kind passes with nothing beside it, whereas "keepBoth" would also need a newName.
      case K::ConflictChoice: args[key] = {{"kind", "merge"}}; break;
      case K::ItemChoice: args[key] = "keepBoth"; break;
    }
  }
  return args;
}

// A command with n required keys is called n + 1 times. For copy_file that means once without src
// and once without dest, both refused, and once with both, which reaches the body. One Desktop
// serves the whole table, so each body runs on whatever the bodies before it left behind, and the
// checks therefore ask who answered and not whether the work succeeded.
TEST(Dispatcher, EveryNameReadsItsKeysAndThenRunsItsBody) {
  Desktop d;
  for (const auto& c : command_table()) {
    const Json args = fitting_args(c, d.home());
    // Without any one required key the call is refused by name, before the body runs.
    for (const auto& a : c.args) {
      // Leaving out an optional key is no error, so there would be no refusal to look for.
      if (a.kind == desktop::ArgKind::OptString) continue;
      // A fresh copy for each key keeps exactly one missing at a time. With two missing, the
      // answer could name the other one and the comparison would fail.
      Json without = args;
      without.erase(std::string(a.key));
      const std::string key(a.key), name(c.name);
      EXPECT_EQ(d.call(name, without)["err"], "invalid args `" + key + "` for command `" + name + "`: command " + name +
                                                  " missing required key " + key);
    }
    // With every key the arguments pass and the command's own body answers.
    Json answer = d.call(std::string(c.name), args);
    // Both shapes are accepted, since many bodies must fail on a path that does not exist or a
    // port where nobody listens. What is ruled out is a null, meaning that no answer came for this
    // id.
    ASSERT_TRUE(answer.is_object() && (answer.contains("ok") || answer.contains("err"))) << c.name << ": " << answer;
    if (answer.contains("err")) {
      // An error may be a structured value and not a plain string; dumping it gives the searches
      // below a text in either case.
      const std::string err = answer["err"].is_string() ? answer["err"].get<std::string>() : answer["err"].dump();
      EXPECT_FALSE(err.starts_with("invalid args")) << c.name << ": " << err;
      // Being listed is not enough: a command that answers that it is not available in this build
      // fails the test, as does one whose listed name is not found when called.
      EXPECT_EQ(err.find("not available in this build"), std::string::npos) << c.name << ": " << err;
      EXPECT_NE(err, "Command " + std::string(c.name) + " not found");
    }
  }
  // The loop may have left a sync session running, and this ends it before the Desktop and its
  // HOME go away. The answer is not looked at, because having no session to stop is just as good.
  d.call("stop_sync", Json::object());
}

TEST(Dispatcher, FolderPathsAndRelayProbesAnswerThroughTheTable) {
  Desktop d;
  const auto deep = d.home() / "a" / "b" / "c";
  // Neither "a" nor "a/b" exists yet, so success here means that the missing parents were made
  // too.
  EXPECT_EQ(answer(d, "create_directory", {{"path", deep.string()}}), ok(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(answer(d, "create_directory", {{"path", deep.string()}}), ok(nullptr));  // already there
  write_all(d.home() / "file", "x");
  // The parent of this path is a regular file, so no folder can be made below it. The read
  // afterwards shows that the file was not replaced to make room.
  Json on_file = answer(d, "create_directory", {{"path", (d.home() / "file" / "sub").string()}});
  EXPECT_TRUE(on_file.contains("err")) << on_file;
  EXPECT_EQ(read_all(d.home() / "file"), "x");

  EXPECT_EQ(answer(d, "get_default_space_path", {{"spaceName", "Notes"}}),
            ok((d.home() / "Documents" / "Vorn" / "Notes").string()));

  // Nothing listens on this port, so the request fails at once and locally. Only the start of the
  // text is compared, since what follows describes the failed connection and can differ between
  // systems.
  Json refused = answer(d, "test_relay_connection", {{"url", "http://127.0.0.1:9"}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("Request failed: ")) << refused;
}

#if VORN_TEST_HTTPLIB
// Builds a small extension package and returns its bytes. The script gets a layout file that maps
// the output path to the entries to pack, and is expected to write the package there. For "demo"
// and "1.2" that path is demo-1.2.vne in dir, and the file stays there for a caller who wants to
// install from disk. It needs python3 on the PATH, and dir must already be there. Each call
// overwrites layout.json.
std::string package_of(const std::filesystem::path& dir, const std::string& id, const std::string& version) {
  const auto out = dir / (id + "-" + version + ".vne");
  Json layout = Json::object();
  layout[out.string()] = Json::array(
      {{{"name", "manifest.json"}, {"data", Json({{"id", id}, {"name", id + " name"}, {"version", version}}).dump()}},
       {{"name", "ui/index.js"}, {"data", "export default {};"}}});
  write_all(dir / "layout.json", layout.dump());
  // The quotes keep a path with spaces in one piece when the shell splits the command.
  const std::string cmd = std::string("python3 '") + VORN_SOURCE_DIR + "/tests/extensions/make_package.py' '" +
                          (dir / "layout.json").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_all(out);
}

// Takes one package through two ways of installing. The uninstall between them matters: it removes
// the demo folder, so the files found after the second install must have come from the archive and
// not from the store.
TEST(Dispatcher, ExtensionsFromAStoreARegistryAndAFileInstallAndUninstall) {
  Desktop d;
  test::StoreFixture store;
  TempDir work("vorn-pkgs");
  const std::string pkg = package_of(work.path(), "demo", "1.2");
  // The digest is taken over the very bytes that the store serves, so the catalogue entry and the
  // download agree. Changing the package after this point would break that match.
  const auto digest = util::sha256(pkg);
  store.put_file("demo-1.2.vne", pkg);
  store.set_catalogue(
      Json::array({{{"id", "demo"},
                    {"name", "demo name"},
                    {"description", "About demo"},
                    {"version", "1.2"},
                    {"download_url", "/files/demo-1.2.vne"},
                    {"sha256", util::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()))}}})
          .dump());
  // The address has to be set before the store is listed, because store_list and store_install
  // take no address of their own. The answer repeats the address that was set.
  ASSERT_EQ(answer(d, "set_store_address", {{"address", store.address()}}), ok(store.address()));
  const auto extensions = d.app_data() / "extensions";

  Json listed = answer(d, "store_list", Json::object());
  ASSERT_TRUE(listed.contains("ok")) << listed;
  EXPECT_EQ(listed["ok"]["address"], store.address());
  ASSERT_EQ(listed["ok"]["entries"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"]["entries"][0]["id"], "demo");
  // Null stands for "not installed". The same field reads "1.2" once the install is done, so the
  // listing combines the catalogue with what is on disk.
  EXPECT_EQ(listed["ok"]["entries"][0]["installedVersion"], nullptr);

  Json installed = answer(d, "store_install", {{"id", "demo"}});
  ASSERT_TRUE(installed.contains("ok")) << installed;
  EXPECT_TRUE(std::filesystem::exists(extensions / "demo" / "manifest.json"));
  EXPECT_EQ(answer(d, "store_list", Json::object())["ok"]["entries"][0]["installedVersion"], "1.2");
  Json unknown = answer(d, "store_install", {{"id", "nope"}});
  EXPECT_TRUE(unknown.contains("err")) << unknown;

  EXPECT_EQ(answer(d, "uninstall_extension", {{"id", "demo"}}), ok(nullptr));
  EXPECT_FALSE(std::filesystem::exists(extensions / "demo"));
  // Joined to the extensions folder, this id would name a folder beside it, so it has to be
  // refused as an id and not merely reported as not installed.
  Json bad_id = answer(d, "uninstall_extension", {{"id", "../x"}});
  EXPECT_EQ(bad_id, err("Invalid extension id ../x"));

  // The file that package_of left in the work folder; this install does not go through the store.
  const auto archive = work.path() / "demo-1.2.vne";
  EXPECT_EQ(answer(d, "install_extension", {{"archivePath", archive.string()}}), ok(nullptr));
  EXPECT_TRUE(std::filesystem::exists(extensions / "demo" / "ui" / "index.js"));
  Json missing = answer(d, "install_extension", {{"archivePath", (work.path() / "none.vne").string()}});
  EXPECT_TRUE(missing.contains("err")) << missing;

  // A registry names each extension's latest version; it is answered in its own layout.
  store.put_file("registry.json", R"({"extensions":{"demo":{"name":"Demo","latest":"1.2","versions":[]}}})",
                 "application/json");
  Json registry = answer(d, "fetch_registry", {{"url", store.address() + "/files/registry.json"}});
  ASSERT_TRUE(registry.contains("ok")) << registry;
  EXPECT_EQ(registry["ok"]["extensions"]["demo"]["name"], "Demo") << registry;
  EXPECT_EQ(registry["ok"]["extensions"]["demo"]["latest"], "1.2") << registry;
  // The download succeeds and the content is cut off after one brace, which separates a parse
  // failure from a failed request. The tail of the message is the parser's own and is not
  // compared.
  store.put_file("broken.json", "{", "application/json");
  Json broken = answer(d, "fetch_registry", {{"url", store.address() + "/files/broken.json"}});
  ASSERT_TRUE(broken.contains("err")) << broken;
  EXPECT_TRUE(broken["err"].get<std::string>().starts_with("Failed to parse registry: ")) << broken;
}
#endif

// The space is a bare folder that was never registered. The command still reaches it because this
// Desktop was handed the whole temporary folder.
TEST(Dispatcher, TrashRestorePutsTheEntryBack) {
  Desktop d;
  TempDir space("vorn-space");
  write_all(space.path() / "notes" / "a.md", "hello");
  // The file is moved by a direct call into the trash code, so the restore is the one step that
  // goes through the dispatcher. The id returned here is what names the entry afterwards.
  auto moved = trash::move_to_trash(space.path(), "notes/a.md", trash::TrashCause::LocalDelete);
  ASSERT_TRUE(moved.has_value());
  Json answer = d.call("trash_restore", {{"spacePath", space.str()}, {"id", moved->id}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(read_all(space.path() / "notes" / "a.md"), "hello");
  // The first restore took the entry out of the trash, so the same id now finds nothing. Doing it
  // twice is an error, not a silent success.
  Json again = d.call("trash_restore", {{"spacePath", space.str()}, {"id", moved->id}});
  EXPECT_TRUE(again.contains("err")) << again.dump();
  Json missing = d.call("trash_restore", {{"spacePath", space.str()}});
  EXPECT_EQ(missing["err"],
            "invalid args `id` for command `trash_restore`: command trash_restore missing required key id");
}

// The file commands reach the registered spaces, what the person handed over (picked, dropped,
// launched with, also through a "vorn:" link) and the application data folder's own records, and
// nothing else: not the rest of the disk, not the extensions folder, not the records that would
// widen the scope, and neither ".." nor a symbolic link leads out of a space.
TEST(Dispatcher, FileCommandsReachOnlySpacesHandedPathsAndRecords) {
  TempDir launched("vorn-launched");
  write_all(launched.path() / "given.md", "given");
  write_all(launched.path() / "linked file.md", "linked");
  // HOME itself lies in the temporary folder, so handing that folder over, as the harness does by
  // default, would open everything and no refusal below could occur. The launch files are written
  // first, since their paths are arguments to this constructor. The second is given as a link,
  // where "linked%20file.md" has to be decoded to "linked file.md".
  Desktop d(
      {(launched.path() / "given.md").string(), "vorn://text-editor/?path=" + launched.str() + "/linked%20file.md"}, {},
      {}, /*temp_handed_over=*/false);
  const auto home = d.home();
  ASSERT_TRUE(d.call("register_user_identity", {{"input", "ann"}}).contains("ok"));
  Json created = d.call("create_space", {{"parentPath", home.string()}, {"name", "space"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const auto space = home / "space";
  write_all(space / "note.md", "in the space");
  write_all(home / "outside" / "secret.md", "secret");
  write_all(home / "picked.md", "picked");
  write_all(home / "picked folder" / "deep" / "x.md", "x");
  write_all(d.app_data() / "extensions" / "other" / "ui.js", "code");
  // By its text, a path through this link lies in the space, but it leads to the outside folder.
  // The check must therefore look at where a path ends up and not just at how it begins.
  std::filesystem::create_symlink(home / "outside", space / "link");
  // A picked file opens that file alone; a picked folder opens everything below it, here down to
  // deep/x.md.
  d.hand_over({(home / "picked.md").string(), (home / "picked folder").string()});

  auto read = [&](const std::filesystem::path& p) { return answer(d, "read_file", {{"path", p.string()}}); };
  // None of the test files contains a line break, and the line ending is reported as "lf" all the
  // same.
  auto content = [](const char* text) { return ok({{"content", text}, {"line_ending", "lf"}}); };
  // The refusal repeats the path as it was sent, with any ".." still in it and not resolved.
  auto denied = [](const std::string& p) {
    return err("Access denied: " + p + " is outside the spaces and the files opened in Vorn");
  };
  struct Read {
    const char* what;
    std::filesystem::path path;
    Json expected;
  };
  // Joining paths does not fold "..", so the command receives the detour as written.
  const std::string escape = (space / ".." / "outside" / "secret.md").string();
  const std::vector<Read> reads = {
      {"in a space", space / "note.md", content("in the space")},
      {"a picked file", home / "picked.md", content("picked")},
      {"in a picked folder", home / "picked folder" / "deep" / "x.md", content("x")},
      {"a launch path", launched.path() / "given.md", content("given")},
      {"a linked path", launched.path() / "linked file.md", content("linked")},
      {"a system file", "/etc/hostname", denied("/etc/hostname")},
      {"beside the space", home / "outside" / "secret.md", denied((home / "outside" / "secret.md").string())},
      {"'..' out of the space", escape, denied(escape)},
      {"a link out of the space", space / "link" / "secret.md", denied((space / "link" / "secret.md").string())},
      {"the extensions folder", d.app_data() / "extensions" / "other" / "ui.js",
       denied((d.app_data() / "extensions" / "other" / "ui.js").string())},
      {"the device key", d.app_data() / "endpoint-key.json", denied((d.app_data() / "endpoint-key.json").string())},
      {"the chunk store", d.app_data() / ".vorn" / "blobs" / "x",
       denied((d.app_data() / ".vorn" / "blobs" / "x").string())},
  };
  // The chunk store path is never created by this test and still gets a refusal instead of "No
  // such file or directory", so the check comes before any attempt to open.
  for (const auto& r : reads) EXPECT_EQ(read(r.path), r.expected) << r.what;
  // A note.md does exist in the space, but a relative path is not looked up there; it is refused.
  EXPECT_EQ(answer(d, "read_file", {{"path", "note.md"}}), denied("note.md")) << "relative";

  // Writes: a record of the application data folder may be written; the extensions' code, the
  // space registry and the list of handed paths may not, nor may anything be copied out.
  const auto record = d.app_data() / "notes-of-the-app.json";
  EXPECT_EQ(answer(d, "write_file", {{"path", record.string()}, {"content", "{}"}}), ok(nullptr));
  EXPECT_EQ(read_all(record), "{}");
  for (const auto& closed : {d.app_data() / "extensions" / "other" / "ui.js", d.app_data() / "spaces-registry.json",
                             d.app_data() / "handed-paths.json"}) {
    EXPECT_EQ(answer(d, "write_file", {{"path", closed.string()}, {"content", "x"}}), denied(closed.string()))
        << closed;
  }
  // The refusal came before anything was written: the old content is still whole.
  EXPECT_EQ(read_all(d.app_data() / "extensions" / "other" / "ui.js"), "code");
  const auto out = (home / "outside" / "copy.md").string();
  // The source may be read and the target may not, and the error names the target. Both ends of a
  // copy are checked.
  EXPECT_EQ(answer(d, "copy_file", {{"src", (space / "note.md").string()}, {"dest", out}}), denied(out));
  EXPECT_FALSE(std::filesystem::exists(out));
  const auto outside = (home / "outside").string();
  EXPECT_EQ(answer(d, "list_directory", {{"path", outside}}), denied(outside));
  EXPECT_EQ(answer(d, "mount_space", {{"folderPath", outside}}), denied(outside));
  EXPECT_EQ(answer(d, "init_workspace", {{"folderPath", outside}, {"name", "x"}}), denied(outside));
  // HOME was not handed over either, yet creating "space" in it worked above, because that folder
  // did not exist. "outside" does exist, so making it a space would open its files, and the
  // refusal names the joined folder.
  EXPECT_EQ(answer(d, "create_space", {{"parentPath", home.string()}, {"name", "outside"}}), denied(outside))
      << "an existing folder becomes a space only when it may be reached";
  EXPECT_FALSE(std::filesystem::exists(home / "outside" / ".vorn"));
  EXPECT_EQ(answer(d, "trash_list", {{"spacePath", outside}}), denied(outside));
}

// What a page names to an extension's back-end, and the folder a peer's offered space lands in,
// reach no further than the file commands: a spreadsheet back-end writes a named file only in a
// space or a picked folder, and an offered space lands only in a picked folder, a space or below
// the default folder for spaces, never in the application data folder or a ".vorn" store.
TEST(Dispatcher, ExtensionRequestsAndOfferTargetsReachOnlyWhatTheFileCommandsReach) {
  Desktop d({}, {}, {}, /*temp_handed_over=*/false);
  const auto home = d.home();
  ASSERT_TRUE(d.call("register_user_identity", {{"input", "ann"}}).contains("ok"));
  ASSERT_TRUE(d.call("create_space", {{"parentPath", home.string()}, {"name", "space"}}).contains("ok"));
  const auto space = home / "space";
  std::filesystem::create_directories(home / "picked folder");
  // This folder must exist, so that a write beside the space is stopped by the refusal and not by
  // a missing parent.
  std::filesystem::create_directories(home / "outside");
  d.hand_over({(home / "picked folder").string()});
  // Without the back-end the runs below would fail for a reason that has nothing to do with reach.
  ASSERT_TRUE(std::filesystem::exists(d.app_data() / "extensions" / "vorn--sheets" / "backend.wasm"));

  // The one flag decides both checks: the answer is ok and the file exists, or neither holds.
  struct Named {
    const char* what;
    std::filesystem::path file;
    bool reached;
  };
  const std::vector<Named> named = {
      {"in a space", space / "made.vnss", true},
      {"in a picked folder", home / "picked folder" / "made.vnss", true},
      {"beside the space", home / "outside" / "made.vnss", false},
      {"'..' out of the space", space / ".." / "outside" / "up.vnss", false},
      {"the extensions folder", d.app_data() / "extensions" / "vorn--sheets" / "made.vnss", false},
      {"the application data folder", d.app_data() / "made.vnss", false},
  };
  for (const auto& n : named) {
    Json answer = d.call("run_extension", {{"name", "vorn--sheets"}, {"action", "sheet"}, {"args", {"init", n.file}}});
    answer.erase("id");
    EXPECT_EQ(answer.contains("ok"), n.reached) << n.what << ": " << answer.dump();
    EXPECT_EQ(std::filesystem::exists(n.file), n.reached) << n.what;
    if (!n.reached) {
      // An error alone would not prove the point, since the back-end can fail in other ways; the
      // text has to say that the file was refused.
      EXPECT_NE(answer.dump().find("may not touch"), std::string::npos) << n.what << ": " << answer.dump();
    }
  }

  // The offer is looked up only once its folder passes: with no sync running, a folder that may be
  // used is answered "No active sync session", one that may not is refused and nothing is made.
  Json defaulted = d.call("get_default_space_path", {{"spaceName", "offered"}});
  ASSERT_TRUE(defaulted.contains("ok")) << defaulted.dump();
  const std::filesystem::path default_target = defaulted["ok"].get<std::string>();
  const auto no_session = err("No active sync session");
  auto denied = [](const std::filesystem::path& p) {
    return err("Access denied: " + p.string() +
               " is not a folder picked for the space nor below the default folder for spaces");
  };
  struct Target {
    const char* what;
    std::filesystem::path path;
    bool allowed;
  };
  // Two refusals go against what the folder seems to allow: HOME is refused because the
  // application data folder lies inside it, and the .vorn folder is refused although the space
  // around it is accepted.
  const std::vector<Target> targets = {
      {"the default folder", default_target, true},
      {"a new folder in a picked folder", home / "picked folder" / "offered", true},
      {"a registered space", space, true},
      {"beside the picked folder", home / "outside" / "offered", false},
      {"'..' out of the picked folder", home / "picked folder" / ".." / "outside" / "up", false},
      {"the extensions folder", d.app_data() / "extensions" / "offered", false},
      {"the application data folder", d.app_data(), false},
      {"a folder in it", d.app_data() / "offered", false},
      {"a folder holding it", home, false},
      {"a space's .vorn store", space / ".vorn" / "offered", false},
      {"a relative folder", "offered", false},
  };
  for (const auto& t : targets) {
    const Json args = {{"peerId", "p"}, {"accepted", true}, {"targetPath", t.path.string()}};
    // Some targets, such as the space and HOME, exist beforehand, and the space may have its store
    // already. The state is noted before the call, so that the checks ask for no change and not
    // for absence.
    const bool existed = std::filesystem::exists(t.path), had_store = std::filesystem::exists(t.path / ".vorn");
    EXPECT_EQ(answer(d, "respond_to_space_offer", args), t.allowed ? no_session : denied(t.path)) << t.what;
    EXPECT_EQ(std::filesystem::exists(t.path), existed) << t.what;
    EXPECT_EQ(std::filesystem::exists(t.path / ".vorn"), had_store) << t.what;
  }
  // Declining, or accepting without a folder, writes nothing and needs no folder check.
  const Json declined = {{"peerId", "p"}, {"accepted", false}, {"targetPath", (home / "outside" / "x").string()}};
  EXPECT_EQ(answer(d, "respond_to_space_offer", declined), no_session);
  EXPECT_EQ(answer(d, "respond_to_space_offer", {{"peerId", "p"}, {"accepted", true}}), no_session);
}

}  // namespace
}  // namespace vorn::test
