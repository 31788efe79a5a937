// The local executor on temporary spaces: each handler's answers and errors, the locks of the
// sync slot, and the current space of each transport.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/codec.hpp"
#include "core/transport.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/events.hpp"
#include "support/test_support.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "trash.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/registry.hpp"
#include "workspace/workspace_config.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Req = CommandRequest;
using Resp = CommandResponse;
using test::TempDir;
using test::eventually;
using test::read_all;
using test::write_all;

// A sync service whose start and stop a test controls.
struct FakeService final : SyncService {
  // Null unless a test sets it, which only NoteOwnWriteCreditsEveryPathOfAMove does.
  std::shared_ptr<sync::SpaceSyncManager> mgr;
  SyncServiceStatus st;
  // When set, stop() answers with this error instead of success.
  std::optional<std::string> stop_error;
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<sync::SpaceSyncManager> manager() const override { return mgr; }
  // Answers with a copy of st and never suspends, so a test knows in advance which status the
  // executor will build its text from.
  asio::awaitable<SyncServiceStatus> status() override { co_return st; }
  asio::awaitable<std::expected<void, std::string>> stop() override {
    ++*stops;
    if (stop_error) co_return std::unexpected(*stop_error);
    co_return std::expected<void, std::string>{};
  }
};

// Each test gets a fixture of its own, with fresh folders, core and runtime. Members are built in
// declared order and destroyed in reverse: data must come before core, core before transport, and
// rt stands first so that it outlives everything that may still use it.
class Executor : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create(options()).value();

  // Static because it is called while the members are being initialised. Two workers are enough
  // for two requests to run at the same time, which the test of overlapping starts needs.
  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    return o;
  }
  TempDir data{"vorn-core-data"};
  TempDir space{"vorn-core-space"};
  // Created spaces get the skill files of the AI agents found in the home folder: an empty one
  // here, so that a real ~/.claude adds nothing.
  TempDir home{"vorn-core-home"};
  test::EnvGuard home_env;
  // The core gets an empty list of spaces instead of one loaded from data, so the registry file
  // and the list in memory can differ. Several tests below rest on that difference.
  std::shared_ptr<VornCore> core = make_vorn_core(data.path(), workspace::SpacesRegistry{}, nullptr);
  // The transport holds the current space, not the core. Tests that need a second view make
  // another transport on the same core.
  std::shared_ptr<CommandTransport> transport = make_local_transport(core);
  // Atomic because the starter may run on a worker thread while the test thread reads the count.
  std::atomic<int> starts{0};
  // Copied into each FakeService when it starts; setting it after the start has no effect on the
  // running service.
  std::optional<std::string> stop_error;

  // The environment is changed here in the body, after the core was built but before any request
  // runs. make_space may use ASSERT because it returns void; a failure there leaves make_space
  // only, not the constructor.
  Executor() {
    fs::create_directories(home.path() / ".config");
    home_env.set("HOME", home.path().c_str());
    // Set as well as HOME, so that a value from the real environment cannot lead out of the
    // temporary home.
    home_env.set("XDG_CONFIG_HOME", (home.path() / ".config").c_str());
    make_space(space.path());
  }
  // The body of a destructor runs before the members go, so the runtime stops while the core, the
  // transport and the folders still exist.
  ~Executor() override { rt->shutdown(); }

  // There are two layers of result: the outer one says whether the computation ran, the inner one
  // is the handler's answer. Only the outer one is checked here; callers judge the inner. It
  // blocks the test thread until the answer is there, and a null via means the fixture's own
  // transport.
  CommandResult run(CommandRequest req, CommandTransport* via = nullptr) {
    CommandTransport* t = via ? via : transport.get();
    auto r = rt->block_on(t->execute(std::move(req)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return std::move(*r);
  }
  // Expects a Success and returns its message. An error or another kind of response fails the test
  // and gives an empty string, since ASSERT cannot be used in a function with a result.
  std::string ok_message(CommandRequest req, CommandTransport* via = nullptr) {
    auto r = run(std::move(req), via);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (!r) return {};
    const auto* s = std::get_if<Resp::Success>(&r->value);
    EXPECT_NE(s, nullptr) << command_response_json(*r);
    return s ? s->message : std::string();
  }
  // Returns the displayed text, which starts with the kind of error, as in "Sync error: No active
  // sync session". Comparing it therefore checks the kind and the message together.
  std::string error_text(CommandRequest req, CommandTransport* via = nullptr) {
    auto r = run(std::move(req), via);
    EXPECT_FALSE(r.has_value()) << (r ? command_response_json(*r) : "");
    return r ? std::string() : r.error().display();
  }
  // The id is built from the name, so the sync tests can predict a status such as "Notes
  // (space-Notes)". Calling it again on the same folder with another name replaces the
  // configuration.
  void make_space(const fs::path& root, const std::string& name = "Notes") {
    workspace::WorkspaceConfig config;
    config.id = "space-" + name;
    config.name = name;
    ASSERT_TRUE(workspace::WorkspaceConfig::save(root, config));
  }
  // Sets the space for the fixture's transport only; a second transport needs a request of its
  // own.
  void use_space() { ok_message(Req::SetCurrentSpace{space.str()}); }
  // Starts count and run a little while, so that overlapping starts really overlap.
  void install_fake_starter(std::chrono::milliseconds pause = 0ms) {
    // The captures live in the lambda object and not in the coroutine it starts, so
    // core->start_sync should not be replaced while a start is still suspended.
    core->start_sync =
        [this, pause](SyncStartParams p) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
      // Counted before the pause, so a second start that gets this far is seen even if it never
      // finishes.
      ++starts;
      if (pause.count() > 0) co_await runtime::sleep(pause);
      auto svc = std::make_shared<FakeService>();
      // These values come back in the answers: two peers, the name and id passed by the executor,
      // and "endpoint-id" at the end of the start message.
      svc->st = SyncServiceStatus{true, 2, p.space_id, p.space_name, std::string("endpoint-id")};
      svc->stop_error = stop_error;
      co_return svc;
    };
  }
};

TEST_F(Executor, UnimplementedRequestsChangeNothing) {
  use_space();
  // The number in the answer is the index of the request, so each row ties a request to its place
  // in the list of kinds.
  const std::pair<CommandRequest, const char*> cases[] = {
      {Req::WriteFile{"a.txt", "x"}, "Discriminant(1)"},
      {Req::CreateFile{"a.txt"}, "Discriminant(3)"},
      {Req::DeleteFile{"a.txt"}, "Discriminant(4)"},
      {Req::MountSpace{space.str()}, "Discriminant(7)"},
  };
  for (const auto& [req, d] : cases) {
    EXPECT_EQ(error_text(req), std::string("Command error: Command not yet implemented: ") + d);
  }
  // The write and the creation were refused before anything reached the disk.
  EXPECT_FALSE(fs::exists(space.path() / "a.txt"));
}

TEST_F(Executor, PathRequestsNeedACurrentSpace) {
  // The fixture's folder is a space, but no request has chosen it yet. TrashEmpty is confirmed
  // here because without the confirmation its answer could be the one about --yes instead.
  const CommandRequest needing[] = {Req::ReadFile{"a"},     Req::ListDirectory{},  Req::RenameFolder{"a", "b"},
                                    Req::DeleteFolder{"a"}, Req::TrashList{},      Req::TrashRestore{"x"},
                                    Req::TrashPurge{"x"},   Req::TrashEmpty{true}, Req::FingerprintSpace{}};
  for (const auto& req : needing) {
    EXPECT_EQ(error_text(req), "Workspace error: No current space. Run 'use <space-path>' first.")
        << command_request_json(req);
  }
}

TEST_F(Executor, ReadFileAndItsRefusals) {
  write_all(space.path() / "notes.md", "héllo\n");
  // The bytes 0xff and 0xfe never occur in UTF-8, so the file can be opened but not returned as
  // text.
  write_all(space.path() / "bad.bin", "\xff\xfe");
  // The file outside really exists, so the refusals below cannot come from a missing file.
  write_all(data.path() / "outside.txt", "secret");
  use_space();
  auto r = run(Req::ReadFile{"notes.md"});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Resp::FileContent>(r->value).content, "héllo\n");
  EXPECT_EQ(error_text(Req::ReadFile{"bad.bin"}).rfind("IO error: stream did not contain valid UTF-8", 0), 0u);
  // Goes up from the space and down into the data folder by its name. This relies on both
  // temporary folders having the same parent.
  const std::string climb = "../" + data.path().filename().string() + "/outside.txt";
  EXPECT_EQ(error_text(Req::ReadFile{climb}), "Path validation error: Path traversal attempt");
  // A path that stays inside but names nothing gives an IO error, which keeps a missing file
  // distinct from a path that leads out.
  EXPECT_EQ(error_text(Req::ReadFile{"missing.txt"}).rfind("IO error: No such file or directory", 0), 0u);
  fs::create_directories(space.path() / "folder");
  // The error names the path it is about.
  EXPECT_EQ(error_text(Req::ReadFile{"folder"}),
            "IO error: Is a directory (os error 21): " + (space.path() / "folder").string());
  // A link inside the space that leads out is refused too.
  fs::create_symlink(data.path() / "outside.txt", space.path() / "link.txt");
  // The path has no `..` in it, so its text alone would pass; only the target of the link shows
  // that it leads out.
  EXPECT_EQ(error_text(Req::ReadFile{"link.txt"}), "Path validation error: Path traversal attempt");
}

TEST_F(Executor, ListDirectory) {
  make_space(space.path());
  write_all(space.path() / "empty.txt", "");
  write_all(space.path() / "sub" / "f.txt", "abc");
  // The link points to a folder, so the listing below can show whether it describes the link or
  // its target.
  fs::create_symlink(data.path(), space.path() / "out");
  use_space();
  auto r = run(Req::ListDirectory{});
  ASSERT_TRUE(r);
  // Keyed by name, since the test does not rely on the order in which a folder lists its entries.
  std::map<std::string, FileEntry> by_name;
  for (const auto& e : std::get<Resp::DirectoryListing>(r->value).entries) by_name[e.name] = e;
  EXPECT_EQ(by_name.size(), 4u);  // .vorn, empty.txt, sub, out
  EXPECT_EQ(by_name[".vorn"].is_directory, true);
  // An empty file has a size of 0, which must not be confused with the missing size of a folder.
  EXPECT_EQ(by_name["empty.txt"].size, std::optional<std::uint64_t>(0));
  EXPECT_EQ(by_name["sub"].size, std::nullopt);
  EXPECT_EQ(by_name["sub"].is_directory, true);
  // The link is not followed: its target is a folder, yet it is listed as no folder and has no
  // size.
  EXPECT_EQ(by_name["out"].is_directory, false);  // a link
  EXPECT_EQ(by_name["out"].size, std::nullopt);
  auto sub = run(Req::ListDirectory{"sub"});
  ASSERT_TRUE(sub);
  ASSERT_EQ(std::get<Resp::DirectoryListing>(sub->value).entries.size(), 1u);
  // The path is relative to the space and not to the listed folder, so it can be used in the next
  // request as it stands.
  EXPECT_EQ(std::get<Resp::DirectoryListing>(sub->value).entries[0].path, "sub/f.txt");
  EXPECT_EQ(error_text(Req::ListDirectory{"../"}), "Path validation error: Path outside space");
  // The link shows up in the listing of its parent but cannot be listed itself, because its target
  // lies outside.
  EXPECT_EQ(error_text(Req::ListDirectory{"out"}), "Path validation error: Path outside space");
  EXPECT_EQ(error_text(Req::ListDirectory{"nope"}).rfind("IO error: ", 0), 0u);
}

TEST_F(Executor, SpacesCreateAndList) {
  test::EnvGuard env;
  // A space created without a path goes below the documents folder, so that is pointed into the
  // temporary data folder before the first creation.
  env.set("XDG_DOCUMENTS_DIR", (data.path() / "Docs").c_str());
  auto first = run(Req::CreateSpace{"Plans", std::nullopt});
  ASSERT_TRUE(first);
  const std::string id = std::get<Resp::SpaceCreated>(first->value).space_id;
  EXPECT_EQ(id.size(), 36u);
  // The default place is the documents folder, then "Vorn", then the name of the space.
  const fs::path folder = data.path() / "Docs" / "Vorn" / "Plans";
  auto config = workspace::WorkspaceConfig::load(folder);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "Plans");
  EXPECT_EQ(config->icon, "📁");
  EXPECT_EQ(config->owner_user_id, "cli");
  EXPECT_EQ(config->owner_label, "CLI");
  EXPECT_FALSE(config->sync.has_value());
  // A second creation of the same space is refused, naming it; the registry keeps one entry.
  EXPECT_EQ(error_text(Req::CreateSpace{"Plans", std::nullopt}),
            "Workspace error: '" + folder.string() + "' is already a space ('Plans', id " + id + ")");
  // Loaded from the file each time, because the running core does not show what was written there.
  EXPECT_EQ(workspace::SpacesRegistry::load(data.path()).mounted.size(), 1u);
  // So is a space inside it, before anything is written.
  EXPECT_EQ(error_text(Req::CreateSpace{"Inner", (folder / "inner").string()}),
            "Workspace error: '" + (folder / "inner").string() + "' is inside the space '" + folder.string() +
                "'; a space cannot hold another space");
  // The refusal comes before the folder is created, so no empty folder is left behind.
  EXPECT_FALSE(fs::exists(folder / "inner"));
  EXPECT_EQ(workspace::SpacesRegistry::load(data.path()).mounted.size(), 1u);
  // The running core keeps the list it read at start-up.
  auto listed = run(Req::ListSpaces{});
  ASSERT_TRUE(listed);
  // The core was built with an empty list, and creating "Plans" changed the registry file but not
  // that list.
  EXPECT_TRUE(std::get<Resp::SpacesList>(listed->value).spaces.empty());

  // An unreadable configuration: a fresh id, the file untouched.
  write_all(space.path() / ".vorn" / "workspace.json", "{not json");
  // The broken file does not stop the creation: the request succeeds and returns an id, although
  // the file that would hold it is left as it was.
  auto fresh = run(Req::CreateSpace{"X", space.str()});
  ASSERT_TRUE(fresh);
  EXPECT_NE(std::get<Resp::SpaceCreated>(fresh->value).space_id, id);
  EXPECT_EQ(read_all(space.path() / ".vorn" / "workspace.json"), "{not json");
  // The temporary home has no agent folders yet, so no skill files are added. The end of this test
  // adds two and sees the difference.
  EXPECT_FALSE(fs::exists(space.path() / ".claude"));

  // A new core reads both, with "unknown" for the unreadable one.
  auto restarted = make_vorn_core(data.path(), workspace::SpacesRegistry::load(data.path()), nullptr);
  auto t = make_local_transport(restarted);
  auto all = run(Req::ListSpaces{}, t.get());
  ASSERT_TRUE(all);
  const auto& spaces = std::get<Resp::SpacesList>(all->value).spaces;
  ASSERT_EQ(spaces.size(), 2u);
  // The entries come in the order of creation, with the stored name and id for the first one.
  EXPECT_EQ(spaces[0], (SpaceInfo{id, "Plans", folder.string(), true}));
  EXPECT_EQ(spaces[1].id, "unknown");
  // With no readable configuration there is no stored name, so the folder's own name takes its
  // place.
  EXPECT_EQ(spaces[1].name, space.path().filename().string());

  // Agents found in the home folder get their project skill files in a new space.
  fs::create_directories(home.path() / ".claude");
  fs::create_directories(home.path() / ".gemini");
  // Does not exist yet: the request has to create the folder and then put the configuration and
  // the skill files into it.
  const fs::path third = data.path() / "third";
  ASSERT_TRUE(run(Req::CreateSpace{"Third", third.string()}));
  EXPECT_TRUE(fs::is_regular_file(third / ".claude" / "skills" / "vorn" / "SKILL.md"));
  EXPECT_NE(read_all(third / "GEMINI.md").find("<!-- BEGIN VORN SKILL -->"), std::string::npos);
  // Only agents found in the home folder count. It has .claude and .gemini and nothing else of the
  // kind, so .github is not created.
  EXPECT_FALSE(fs::exists(third / ".github"));
}

TEST_F(Executor, SetCurrentSpaceForms) {
  // The working directory belongs to the whole process, so it is kept here and put back at the
  // end, before later tests run and the temporary folder goes.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(space.path());
  // A relative path is resolved against the working directory, and the answer shows the absolute
  // path that was stored.
  EXPECT_EQ(ok_message(Req::SetCurrentSpace{"."}), "Space context set to '" + space.str() + "'");
  // Written straight to the disk, because a CreateSpace request refuses a space inside another
  // one.
  make_space(space.path() / "a", "A");
  // The detour through `..` disappears from the stored path, so one space does not appear under
  // several spellings.
  EXPECT_EQ(ok_message(Req::SetCurrentSpace{"a/../a"}), "Space context set to '" + (space.path() / "a").string() + "'");
  fs::current_path(old_cwd);
}

// Only a space can be the current space: a folder holding "workspace.json", or one the
// registry names (also one registered after start-up). Anything else is refused and the
// earlier current space stays.
TEST_F(Executor, SetCurrentSpaceRefusesAFolderThatIsNoSpace) {
  write_all(space.path() / "x.txt", "mine");
  // Gives the transport a valid space first; the read after the refusals shows that it is still in
  // place.
  use_space();
  TempDir plain{"vorn-core-plain"};
  fs::create_directories(plain.path() / "inner");
  // Builds the whole expected message for a path, so each refusal must name the folder that was
  // asked for.
  auto why = [](const fs::path& p) {
    return "Workspace error: '" + p.string() +
           "' is not a space: it holds no space configuration (.vorn/workspace.json) and is not a registered space";
  };
  // The last row is the folder that holds workspace.json itself. The file is looked for at
  // .vorn/workspace.json below the given path, so being its direct parent does not make a folder a
  // space.
  for (const fs::path& p :
       {fs::path("/etc"), fs::path("/"), plain.path(), plain.path() / "inner", space.path() / ".vorn"}) {
    EXPECT_EQ(error_text(Req::SetCurrentSpace{p.string()}), why(p));
  }
  // A folder that does not exist gets the IO error, not the answer that it is no space.
  EXPECT_EQ(error_text(Req::SetCurrentSpace{(plain.path() / "not-there").string()}),
            "IO error: No such file or directory (os error 2): " + (plain.path() / "not-there").string());
  auto kept = run(Req::ReadFile{"x.txt"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<Resp::FileContent>(kept->value).content, "mine");

  // Registered in "spaces-registry.json" while this core runs, with no configuration file.
  ASSERT_TRUE(
      workspace::SpacesRegistry::save(data.path(), {workspace::MountEntry{plain.str(), "2026-01-01T00:00:00Z"}}));
  // The core was built with an empty list, so this can succeed only if the registry file is read
  // again at the time of the request.
  EXPECT_EQ(ok_message(Req::SetCurrentSpace{plain.str()}), "Space context set to '" + plain.str() + "'");
  // Registration counts for exactly the named folder and does not extend to the folders inside it.
  EXPECT_EQ(error_text(Req::SetCurrentSpace{(plain.path() / "inner").string()}), why(plain.path() / "inner"));
  // Named by the list read at start-up.
  TempDir mounted{"vorn-core-mounted"};
  // This list exists only in memory: the registry file names plain and not mounted, and mounted
  // has no configuration. The list passed at start-up is the only source left.
  auto started =
      make_vorn_core(data.path(), workspace::SpacesRegistry{{workspace::MountEntry{mounted.str(), ""}}}, nullptr);
  auto t = make_local_transport(started);
  EXPECT_EQ(ok_message(Req::SetCurrentSpace{mounted.str()}, t.get()), "Space context set to '" + mounted.str() + "'");
}

TEST_F(Executor, EachTransportKeepsItsOwnSpace) {
  TempDir other{"vorn-core-other"};
  make_space(other.path(), "Other");
  write_all(space.path() / "x.txt", "mine");
  write_all(other.path() / "x.txt", "theirs");
  // Both transports share one core, so a current space kept in the core alone would be overwritten
  // by the second request.
  auto second = make_local_transport(core);
  ok_message(Req::SetCurrentSpace{space.str()});
  ok_message(Req::SetCurrentSpace{other.str()}, second.get());
  auto mine = run(Req::ReadFile{"x.txt"});
  auto theirs = run(Req::ReadFile{"x.txt"}, second.get());
  // Both answers are checked before either is opened. The reads come after both choices, so the
  // second choice has had its chance to disturb the first.
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(std::get<Resp::FileContent>(mine->value).content, "mine");
  EXPECT_EQ(std::get<Resp::FileContent>(theirs->value).content, "theirs");
}

TEST_F(Executor, RenameFolder) {
  fs::create_directories(space.path() / "docs" / "deep");
  write_all(space.path() / "docs" / "deep" / "a.txt", "a");
  write_all(space.path() / "file.txt", "f");
  fs::create_symlink(data.path(), space.path() / "out");
  use_space();
  // The folder "archive" does not exist beforehand, so the rename has to create the missing parent
  // of the destination.
  EXPECT_EQ(ok_message(Req::RenameFolder{"docs", "archive/docs2"}), "Renamed folder 'docs' -> 'archive/docs2'");
  EXPECT_TRUE(fs::exists(space.path() / "archive" / "docs2" / "deep" / "a.txt"));
  EXPECT_EQ(error_text(Req::RenameFolder{"file.txt", "g"}), "Command error: 'file.txt' is not a folder");
  // Refused for the `..` in the path, before it matters where the path would lead.
  EXPECT_EQ(error_text(Req::RenameFolder{"archive", "../x"}),
            "Path validation error: parent-directory (`..`) component");
  EXPECT_EQ(error_text(Req::RenameFolder{".vorn", "x"}), "Path validation error: Vorn's own `.vorn` folder");
  // The destination has no `..`, but its parent is the link to the data folder, so the refusal
  // depends on where the link leads.
  EXPECT_EQ(error_text(Req::RenameFolder{"archive", "out/archive"}),
            "Path validation error: Destination outside space");
  // The two checks belong together: the source is still there and nothing arrived behind the link.
  EXPECT_TRUE(fs::exists(space.path() / "archive"));
  EXPECT_FALSE(fs::exists(data.path() / "archive"));
}

TEST_F(Executor, DeleteFolderGoesToTheTrash) {
  fs::create_directories(space.path() / "old");
  write_all(space.path() / "old" / "a.txt", "a");
  write_all(space.path() / "file.txt", "f");
  use_space();
  EXPECT_EQ(ok_message(Req::DeleteFolder{"old"}), "Deleted folder 'old'");
  EXPECT_FALSE(fs::exists(space.path() / "old"));
  // Reads the trash directly instead of through a request, so the stored record is what gets
  // checked.
  auto rows = trash::list_trash_entries(space.path());
  ASSERT_EQ(rows.size(), 1u);
  // The cause tells a folder deleted by this request from other deletions. std::get also fails the
  // test if the row could not be read as an entry.
  EXPECT_EQ(std::get<trash::Entry>(rows[0]).cause, trash::TrashCause::CliFolderDelete);
  EXPECT_EQ(error_text(Req::DeleteFolder{"file.txt"}), "Command error: 'file.txt' is not a folder");
  EXPECT_EQ(error_text(Req::DeleteFolder{".vorn"}), "Path validation error: Vorn's own `.vorn` folder");
}

TEST_F(Executor, TrashRequests) {
  use_space();
  // The confirmation is demanded even though the trash is still empty, so the answer does not
  // depend on its content.
  EXPECT_EQ(error_text(Req::TrashEmpty{false}),
            "Command error: emptying the trash deletes everything in it for good; run it again with --yes");
  EXPECT_EQ(ok_message(Req::TrashEmpty{true}), "Emptied the trash: 0 item(s) deleted for good");
  write_all(space.path() / "notes.md", "one");
  // Puts the file into the trash without a request, since there is no implemented request that
  // deletes a single file. The returned id is what the requests below refer to.
  auto first = trash::move_to_trash(space.path(), "notes.md", trash::TrashCause::LocalDelete);
  ASSERT_TRUE(first);
  // Takes the old name again, so the restore meets a file in its place.
  write_all(space.path() / "notes.md", "two");
  auto listed = run(Req::TrashList{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(std::get<Resp::TrashEntries>(listed->value).entries.size(), 1u);
  // The newer file is not overwritten: the restored one gets " (restored)" before its extension,
  // so notes.md becomes "notes (restored).md".
  EXPECT_EQ(ok_message(Req::TrashRestore{first->id}), "Restored to 'notes (restored).md'");
  EXPECT_EQ(read_all(space.path() / "notes (restored).md"), "one");
  // The two refusals differ: "a/b" does not have the form of an entry's id, while "1-x" could be
  // one but names nothing in this trash.
  EXPECT_EQ(error_text(Req::TrashPurge{"a/b"}), "Command error: not a trash entry");
  EXPECT_EQ(error_text(Req::TrashRestore{"1-x"}), "Command error: no such trash entry");
  auto second = trash::move_to_trash(space.path(), "notes.md", trash::TrashCause::LocalDelete);
  ASSERT_TRUE(second);
  EXPECT_EQ(ok_message(Req::TrashPurge{second->id}), "Deleted '" + second->id + "' for good");
  write_all(space.path() / "x.txt", "x");
  ASSERT_TRUE(trash::move_to_trash(space.path(), "x.txt", trash::TrashCause::LocalDelete));
  // Two files that belong to no entry. Emptying removes them too, but the answer counts real
  // entries only, so it says 1 and the folder still ends up empty.
  write_all(trash::trash_dir(space.path()) / "stray.json", "{}");
  write_all(trash::trash_dir(space.path()) / "half.json.tmp", "{");
  EXPECT_EQ(ok_message(Req::TrashEmpty{true}), "Emptied the trash: 1 item(s) deleted for good");
  EXPECT_TRUE(fs::is_empty(trash::trash_dir(space.path())));
}

TEST_F(Executor, LinksStatsAndNotAvailableAnswers) {
  // Characters with a meaning in a link are percent-encoded: the colon becomes %3A, the backslash
  // %5C and the space %20. No current space is needed, and the path does not have to exist.
  EXPECT_EQ(ok_message(Req::LaunchCoreApp{"text", "C:\\data\\a b.txt"}), "vorn://text/?path=C%3A%5Cdata%5Ca%20b.txt");
  // Encoding works on the UTF-8 bytes, so ü gives two groups, %C3%BC. The slash is encoded as
  // well, and ~ stays as it is.
  EXPECT_EQ(ok_message(Req::LaunchCoreApp{"ms", "/ü~"}), "vorn://ms/?path=%2F%C3%BC~");
  auto stats = run(Req::GetPerfStats{});
  ASSERT_TRUE(stats);
  EXPECT_EQ(
      command_response_json(*stats),
      R"({"PerfStats":{"crdt_apply_count":0,"crdt_apply_avg_ms":0.0,"crdt_encode_count":0,"crdt_encode_avg_ms":0.0}})");
  // Points the data directory setting at the fixture's folder before the extension requests, for
  // the rest of this test.
  test::ScopedEnv data_dir("VORN_DATA_DIR", data.str());
  EXPECT_EQ(error_text(Req::ExecuteWasm{"e", "a", "p"}), "Command error: Extension not found: e");
  // A name that climbs out gets the same answer as any unknown name.
  EXPECT_EQ(error_text(Req::ExecuteWasm{"../e", "a", "p"}), "Command error: Extension not found: ../e");
  const std::string missing = (data.path() / "x.vne").string();
  EXPECT_EQ(error_text(Req::InstallExtension{missing}),
            "Command error: Cannot install the extension package '" + missing + "': no such file");
  // The requests above work without a current space, but the report needs one.
  use_space();
  auto report = run(Req::FingerprintSpace{});
  ASSERT_TRUE(report);
  const auto* text = std::get_if<CommandResponse::Success>(&report->value);
  ASSERT_NE(text, nullptr);
  // Only the heading is compared, because the rest depends on the space and the device.
  EXPECT_EQ(text->message.rfind("# vorn doctor — run this on EACH device", 0), 0u);
}

TEST_F(Executor, SyncStoppedAnswers) {
  auto status = run(Req::GetSyncStatus{});
  ASSERT_TRUE(status);
  // Asking for the status while nothing runs is a success with zero peers, whereas stopping is an
  // error.
  EXPECT_EQ(std::get<Resp::SyncStatus>(status->value), (Resp::SyncStatus{"not started", 0}));
  EXPECT_EQ(error_text(Req::StopSync{}), "Sync error: No active sync session");
  // All of these need a running sync and give the same answer without one. It comes before any
  // look at the peer id, which names no peer here.
  const CommandRequest peers[] = {Req::DiscoverPeers{},
                                  Req::ConnectToPeer{"x"},
                                  Req::GetConnectedPeers{},
                                  Req::RespondToPin{"x", true},
                                  Req::RespondToSpaceOffer{"x", true, std::nullopt},
                                  Req::RevokeTrustedPeer{"x"},
                                  Req::DisconnectPeer{"x"}};
  for (const auto& req : peers) {
    EXPECT_EQ(error_text(req), "Sync error: Sync not started. Run 'use <space-path>' first.")
        << command_request_json(req);
  }
}

TEST_F(Executor, StartAndStopSync) {
  install_fake_starter();
  make_space(space.path(), "Notes");
  // A missing folder and an existing folder without a configuration fail at different steps and
  // give different kinds of error.
  EXPECT_EQ(error_text(Req::StartSync{(data.path() / "missing").string(), std::nullopt}).rfind("IO error: ", 0), 0u);
  TempDir plain{"vorn-core-plain"};
  EXPECT_EQ(error_text(Req::StartSync{plain.str(), std::nullopt}).rfind("Sync error: Failed to read ", 0), 0u);
  // Both refusals came before the starter was called, so no service was left behind.
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(ok_message(Req::StartSync{space.str(), std::nullopt}), "Sync started for 'Notes' — endpoint: endpoint-id");
  auto status = run(Req::GetSyncStatus{});
  ASSERT_TRUE(status);
  // The name and id come from the configuration of the space, passed through the starter into the
  // status, and the 2 is the peer count of the fake service.
  EXPECT_EQ(std::get<Resp::SyncStatus>(status->value), (Resp::SyncStatus{"active — space: Notes (space-Notes)", 2}));
  // StartSync set the space, also for a transport that has none of its own.
  write_all(space.path() / "a.txt", "a");
  auto other = make_local_transport(core);
  EXPECT_TRUE(run(Req::ReadFile{"a.txt"}, other.get()).has_value());
  // A running sync is not replaced by a second start, not even for the same folder; it has to be
  // stopped first.
  EXPECT_EQ(error_text(Req::StartSync{space.str(), std::nullopt}), "Sync error: Sync already initialized");
  EXPECT_EQ(ok_message(Req::StopSync{}), "Sync stopped.");
  // Stopping also clears the space that the start had set, so the read that worked a moment ago is
  // refused.
  EXPECT_EQ(error_text(Req::ReadFile{"a.txt"}), "Workspace error: No current space. Run 'use <space-path>' first.");
  // Without a folder: empty name and id, and no current space.
  EXPECT_EQ(ok_message(Req::StartSync{"", std::nullopt}), "Sync started for '' — endpoint: endpoint-id");
  EXPECT_EQ(error_text(Req::ReadFile{"a.txt"}), "Workspace error: No current space. Run 'use <space-path>' first.");
}

TEST_F(Executor, FailedStopKeepsTheCurrentSpace) {
  // Set before the start, because the service copies it at that moment.
  stop_error = "endpoint would not close";
  install_fake_starter();
  make_space(space.path());
  write_all(space.path() / "a.txt", "a");
  ok_message(Req::StartSync{space.str(), std::nullopt});
  EXPECT_EQ(error_text(Req::StopSync{}), "Sync error: endpoint would not close");
  // The stop failed, so the space that the start had set stays in use.
  EXPECT_TRUE(run(Req::ReadFile{"a.txt"}).has_value());
  // The service has left the slot in spite of the error: a second stop finds nothing to stop and
  // does not try the old one again.
  EXPECT_EQ(error_text(Req::StopSync{}), "Sync error: No active sync session");
}

TEST_F(Executor, TwoStartsAtOnceStartOneManager) {
  // The pause keeps the first start inside the starter long enough for the second request to
  // arrive.
  install_fake_starter(100ms);
  make_space(space.path());
  // The transport and the path are passed as arguments and not captured: arguments are copied into
  // the coroutine, captures would stay in the temporary lambda object.
  auto both = rt->block_on([](std::shared_ptr<CommandTransport> t,
                              std::string path) -> asio::awaitable<std::pair<CommandResult, CommandResult>> {
    // Both tasks are spawned before either is joined; joining the first at once would run them one
    // after the other.
    auto a = runtime::spawn(t->execute(Req::StartSync{path, std::nullopt}));
    auto b = runtime::spawn(t->execute(Req::StartSync{path, std::nullopt}));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::pair{std::move(*ra), std::move(*rb)};
  }(transport, space.str()));
  ASSERT_TRUE(both);
  // A set, because either of the two may win. It must hold one success and one refusal, and two
  // equal outcomes would leave a single element.
  std::set<std::string> outcomes;
  for (auto* r : {&both->first, &both->second})
    outcomes.insert(*r ? std::get<Resp::Success>((*r)->value).message : r->error().display());
  EXPECT_EQ(outcomes, (std::set<std::string>{"Sync started for 'Notes' — endpoint: endpoint-id",
                                             "Sync error: Sync already initialized"}));
  // The loser was refused without calling the starter, so the slot is checked and filled as one
  // step.
  EXPECT_EQ(starts, 1);
}

TEST_F(Executor, ADroppedExecuteFreesItsLocks) {
  // A start that never ends holds the slot for writing until its computation is dropped.
  std::atomic<bool> entered{false};
  // Captures entered by reference, which is allowed only because the task is joined below before
  // this function returns.
  core->start_sync =
      [&entered](SyncStartParams) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
    // Set just before the long sleep, so once the test sees it the request is suspended inside the
    // starter with the lock held.
    entered = true;
    co_await runtime::sleep(std::chrono::hours(1));
    co_return std::unexpected(std::string("never"));
  };
  // Spawned instead of passed to run, which would wait for an answer that never comes.
  auto stuck = rt->handle().spawn(transport->execute(Req::StartSync{"", std::nullopt}));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  stuck.abort();
  // Waits until the task has really ended; an aborted task has no result. Only then may the
  // starter be replaced, as the old one is no longer in use.
  EXPECT_FALSE(stuck.join_blocking().has_value());
  install_fake_starter();
  // This start needs the same slot for writing, so it can finish only if dropping the first
  // request released its lock.
  EXPECT_EQ(ok_message(Req::StartSync{"", std::nullopt}), "Sync started for '' — endpoint: endpoint-id");
}

TEST_F(Executor, NoStarterIsNotASuccess) {
  core->start_sync = nullptr;
  // Without a starter the request must answer with an error, and the status after it still says
  // "not started".
  EXPECT_EQ(error_text(Req::StartSync{"", std::nullopt}), "Command error: sync is not available in this build yet");
  auto status = run(Req::GetSyncStatus{});
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<Resp::SyncStatus>(status->value).status, "not started");
}

TEST_F(Executor, NoteOwnWriteCreditsEveryPathOfAMove) {
  // Three levels, a folder in a folder with a file inside, so the test can tell whether the whole
  // tree is credited or only its top.
  fs::create_directories(space.path() / "d" / "e");
  write_all(space.path() / "d" / "e" / "f.txt", "f");
  sync::ManagerConfig config;
  config.data_dir = data.path();
  config.space_path = space.str();
  // A real manager instead of a fake, since the notes on the core's own writes and the folder
  // events go through it. Nothing here starts a network connection for it.
  auto manager = sync::make_space_sync_manager(config);
  install_fake_starter();
  core->start_sync =
      [manager](SyncStartParams p) -> asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> {
    auto svc = std::make_shared<FakeService>();
    // The start hands over the anti-loop record, and the manager is given the same one that the
    // test reads through core->anti_loop.
    manager->anti_loop = p.anti_loop;
    svc->mgr = manager;
    svc->st.active = true;
    co_return svc;
  };
  std::vector<std::pair<std::string, util::Json>> events;
  // Collects the events in a local list by reference; the list lives until the end of the test, as
  // do the requests that fill it.
  manager->event_sink = [&events](const std::string& n, const util::Json& j) { events.emplace_back(n, j); };
  make_space(space.path());
  ok_message(Req::StartSync{space.str(), std::nullopt});
  ok_message(Req::RenameFolder{"d", "g"});
  const std::string root = space.str();
  // A move touches every path twice, once where it vanishes and once where it appears. Three items
  // give six paths, and each must expect exactly one event: a missing one would make sync take the
  // move for a foreign change.
  for (const auto* p : {"/d", "/g", "/d/e", "/g/e", "/d/e/f.txt", "/g/e/f.txt"}) {
    EXPECT_EQ(core->anti_loop->expected_count(root + p), std::optional<std::uint64_t>(1)) << p;
  }
  // The whole tree produces a single event that names the two folders, not one event for each
  // path.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-folder-renamed");
  // The space id is empty because the manager's configuration above sets only the two folders.
  EXPECT_EQ(util::write_json_compact(events[0].second),
            R"({"space_id":"","old_relative_path":"d","new_relative_path":"g"})");
  // The deletion adds one more event, with the path under the new name.
  ok_message(Req::DeleteFolder{"g"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "sync-folder-deleted");
  EXPECT_EQ(util::write_json_compact(events[1].second), R"({"space_id":"","relative_path":"g"})");
}

// The chunk collector reads the data directory's registry: every space sync serves is in it, the
// ones created elsewhere, mounted by hand or acquired from a peer too.
TEST_F(Executor, StartSyncRegistersItsSpaceForTheCollector) {
  install_fake_starter();
  make_space(space.path());
  // A configuration on disk does not register a space, so the registry is still empty before the
  // start.
  EXPECT_TRUE(workspace::SpacesRegistry::load(data.path()).mounted.empty());
  ok_message(Req::StartSync{space.str(), std::nullopt});
  auto mounted = workspace::SpacesRegistry::load(data.path()).mounted;
  ASSERT_EQ(mounted.size(), 1u);
  // The canonical path is stored, with links resolved, so the same folder reached by another way
  // does not look like a second one.
  EXPECT_EQ(mounted[0].path, fs::canonical(space.path()).string());
  ok_message(Req::StopSync{});
  ok_message(Req::StartSync{space.str(), std::nullopt});
  EXPECT_EQ(workspace::SpacesRegistry::load(data.path()).mounted.size(), 1u);  // one entry per folder
}

// A space that arrived from a peer: the sync that ran without a space is switched to it.
TEST_F(Executor, AnAcquiredSpaceIsMountedAndServed) {
  install_fake_starter();
  // Starts without a space but with a relay address, which the switch below has to carry over to
  // the new start.
  ok_message(Req::StartSync{"", std::optional<std::string>("https://relay.example/")});
  std::optional<std::string> relay_seen;
  // Keeps a copy of the installed starter, because the next statement overwrites it with a wrapper
  // that records the address and then calls the copy.
  const auto starter = core->start_sync;
  core->start_sync = [starter, &relay_seen](SyncStartParams p) {
    relay_seen = p.relay_url;
    return starter(std::move(p));
  };
  // Done only after the start, as a space that arrives while sync is already running.
  make_space(space.path(), "Arrived");
  write_all(space.path() / "a.txt", "a");
  const std::string folder = fs::canonical(space.path()).string();
  auto switched = rt->block_on(switch_sync_to_space(core, folder));
  // The outer result belongs to block_on and the inner one to the switch, so both have to hold
  // before the state is examined.
  ASSERT_TRUE(switched && *switched) << (switched ? switched->error() : "");
  // The switch ends the old service and starts a second one; it does not change the space of the
  // running one.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(relay_seen, std::optional<std::string>("https://relay.example/"));
  auto status = run(Req::GetSyncStatus{});
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<Resp::SyncStatus>(status->value).status, "active — space: Arrived (space-Arrived)");
  EXPECT_TRUE(run(Req::ReadFile{"a.txt"}).has_value());  // the transport that started sync sees the space
  ASSERT_EQ(workspace::SpacesRegistry::load(data.path()).mounted.size(), 1u);
  EXPECT_EQ(workspace::SpacesRegistry::load(data.path()).mounted[0].path, folder);
  // Switching to the space already served changes nothing.
  switched = rt->block_on(switch_sync_to_space(core, folder));
  ASSERT_TRUE(switched && *switched);
  // The count stays at 2, so the second call saw that the folder was already served and did not
  // restart.
  EXPECT_EQ(starts, 2);
  // A folder that holds no space leaves the running sync as it is.
  TempDir plain{"vorn-core-plain"};
  switched = rt->block_on(switch_sync_to_space(core, plain.str()));
  ASSERT_TRUE(switched);
  // The computation itself ran, hence the check above; it is the inner result that carries the
  // refusal.
  EXPECT_FALSE(*switched);
  EXPECT_EQ(starts, 2);
  // The check for a space has to come before the running service is stopped, or this status would
  // no longer be active.
  EXPECT_EQ(std::get<Resp::SyncStatus>(run(Req::GetSyncStatus{})->value).status,
            "active — space: Arrived (space-Arrived)");
  // Sync that was stopped is not started again.
  ok_message(Req::StopSync{});
  switched = rt->block_on(switch_sync_to_space(core, folder));
  ASSERT_TRUE(switched);
  // The folder is a valid space this time, so the refusal can come only from sync not running.
  EXPECT_FALSE(*switched);
  EXPECT_EQ(starts, 2);
}

TEST_F(Executor, TheAcquiredHookSwitchesInATaskOfItsOwn) {
  install_fake_starter();
  std::vector<std::string> seen;
  // The sink and the checks may run on different threads, so the list is touched only under this
  // lock.
  std::mutex seen_mutex;
  // Wraps the test's sink: each event goes on to it, and an acquired space also leads to a switch
  // of the sync.
  core->event_sink = space_acquired_hook(core, [&](const std::string& name, const util::Json&) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(name);
  });
  ok_message(Req::StartSync{"", std::nullopt});
  make_space(space.path(), "Arrived");
  const std::string folder = fs::canonical(space.path()).string();
  // Raises the events from a coroutine on the runtime, as a sync service would, and not from the
  // test thread.
  auto emit = [this, folder]() -> asio::awaitable<void> {
    core->event_sink("sync-space-acquired", util::Json{{"space_path", folder}});
    core->event_sink("sync-space-acquired", util::Json{{"space_path", ""}});  // no folder: nothing to do
    co_return;
  };
  rt->block_on(emit());
  // block_on returns when the events have been raised, while the switch goes on in another task,
  // so its effect has to be waited for. The count of 2 is the first start plus the one made by the
  // switch.
  EXPECT_TRUE(eventually([&] { return starts == 2; }));
  // The starter is counted before its service is in the slot, so the count alone does not show
  // that the switch is complete; the status does.
  EXPECT_TRUE(eventually([&] {
    auto status = run(Req::GetSyncStatus{});
    return status && std::get<Resp::SyncStatus>(status->value).status == "active — space: Arrived (space-Arrived)";
  }));
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"sync-space-acquired", "sync-space-acquired"}));  // handed on unchanged
}

}  // namespace
}  // namespace vorn::core
