// The sync, live-editing, board, space-path, extension and agent commands through the JSON lines
// of the windowless application.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "commands/sync_bodies.hpp"
#include "core/transport.hpp"
#include "crdt/board.hpp"
#include "crdt/bridge.hpp"
#include "crdt/document.hpp"
#include "crdt/file_lookup.hpp"
#include "desktop/harness.hpp"
#include "support/locked.hpp"
#include "support/workspace.hpp"
#include "sync/service/start.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/session/trusted_peers.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "ycrdt/ycrdt.hpp"

namespace {

using vorn::test::Desktop;
using vorn::test::read_all;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::write_all;
using vorn::util::Json;
namespace fs = std::filesystem;

// Update bytes travel in the JSON commands as arrays of numbers from 0 to 255; `to_bytes` is the
// way back.
Json bytes_of(const std::vector<std::uint8_t>& b) {
  Json out = Json::array();
  for (auto x : b) out.push_back(x);
  return out;
}
std::vector<std::uint8_t> to_bytes(const Json& j) {
  std::vector<std::uint8_t> out;
  for (const auto& x : j) out.push_back(static_cast<std::uint8_t>(x.get<int>()));
  return out;
}

// An update made by a tab that starts from `state` and inserts `text` at `index`.
std::vector<std::uint8_t> tab_edit(const std::vector<std::uint8_t>& state, std::uint32_t index,
                                   const std::string& text) {
  // The fixed client id makes repeated runs produce the same edits. An empty `state` stands for a
  // tab that begins without history.
  vorn::ycrdt::Doc doc(4242);
  if (!state.empty()) {
    EXPECT_TRUE(doc.apply_update(state).ok());
  }
  // Taken after the state is applied and before the insert, so the update encoded against it
  // carries the new text and not the history the receiver already has.
  auto before = doc.encode_state_vector();
  EXPECT_TRUE(doc.get_text("content").insert(index, text).ok());
  auto diff = doc.encode_state_as_update(before);
  EXPECT_TRUE(diff.ok());
  return diff.value();
}

// Waits on the application's runtime for the current session and answers null when there is none.
// The result shares ownership, so the tests let go of it before they stop the session.
std::shared_ptr<vorn::sync::SpaceSyncManager> manager_of(Desktop& d) {
  auto state = d.app().states().get<vorn::desktop::SyncState>();
  auto got = d.app().runtime().block_on(vorn::sync::current_manager(state));
  return got ? *got : nullptr;
}

// The environment members stand before `d_` because the application must find them set when it
// starts. Port 0 lets the system pick a free loopback port, so sessions do not compete for a fixed
// one.
class SyncCommands : public ::testing::Test {
 protected:
  ScopedEnv listen_{"VORN_LISTEN", "127.0.0.1:0"};
  ScopedEnv peers_{"VORN_PEERS", std::nullopt};
  Desktop d_;
  // A relay nobody answers on this machine.
  const std::string relay_ = "http://127.0.0.1:9";
};

TEST_F(SyncCommands, WithoutASessionEachCommandAnswersAsDocumented) {
  const std::string none = "No active sync session";
  // Absolute paths the file commands may reach (the harness hands the temporary folder over).
  const auto at = [](const char* name) { return (std::filesystem::temp_directory_path() / name).string(); };
  struct Case {
    std::string cmd;
    Json args;
    Json expected;  // {"ok": ...} or {"err": ...}
  };
  // Having no session is an error for commands that act on one, but the lists of peers answer
  // empty, the status answers with nulls and the relay address can be set. The cases run in this
  // order on one application: the blank store address comes just before `store_address`, which
  // must then answer null. The address with spaces around it is trimmed before it is quoted in the
  // error.
  const std::vector<Case> cases = {
      {"get_sync_status",
       {},
       {{"ok",
         {{"active", false},
          {"peer_count", 0},
          {"space_id", nullptr},
          {"space_name", nullptr},
          {"endpoint_id", nullptr}}}}},
      {"stop_sync", {}, {{"err", none}}},
      {"get_discovered_peers", {}, {{"ok", Json::array()}}},
      {"get_connected_peers", {}, {{"ok", Json::array()}}},
      {"connect_to_peer", {{"peerId", "ab"}, {"isTrusted", true}}, {{"err", none}}},
      {"respond_to_pin", {{"peerId", "ab"}, {"accepted", true}}, {{"err", none}}},
      {"respond_to_space_offer", {{"peerId", "ab"}, {"accepted", false}}, {{"err", none}}},
      {"revoke_trusted_peer", {{"peerId", "ab"}}, {{"err", none}}},
      {"disconnect_peer", {{"peerId", "ab"}}, {{"err", none}}},
      {"set_custom_relay_url", {{"url", "http://127.0.0.1:9"}}, {{"ok", nullptr}}},
      {"sync_notify_local_save", {{"relativePath", "a.md"}, {"newContent", "x"}}, {{"err", none}}},
      {"sync_notify_folder_created", {{"relativePath", "a"}, {"absPath", "/a"}}, {{"err", none}}},
      {"sync_notify_folder_renamed", {{"oldRelativePath", "a"}, {"newRelativePath", "b"}}, {{"err", none}}},
      {"sync_notify_awareness", {{"relativePath", "a.md"}, {"update", {1}}}, {{"err", none}}},
      {"sync_notify_created", {{"relativePath", "a.md"}, {"absPath", at("a.md")}}, {{"err", none}}},
      {"sync_notify_renamed", {{"oldRelativePath", "a"}, {"newRelativePath", "b"}}, {{"err", none}}},
      {"sync_notify_deleted", {{"relativePath", "a"}, {"isFolder", false}}, {{"err", none}}},
      {"sync_notify_external_change", {{"relativePath", "a"}}, {{"err", none}}},
      {"sync_notify_crdt_update", {{"relativePath", "a.md"}, {"update", {1}}}, {{"err", none}}},
      {"sync_fetch_relay_blobs", {{"relayUrl", "http://127.0.0.1:9"}}, {{"err", none}}},
      {"store_tier_2_file", {{"relativePath", "a"}, {"absPath", at("a")}}, {{"err", none}}},
      {"install_agent_skill", {{"agent", "Claude"}}, {{"err", "Unknown agent 'Claude'"}}},
      {"install_agent_skill",
       {{"agent", "cursor"}},
       {{"err",
         "Cursor does not support a global Vorn skill (its global rules are managed in the app itself) — install per "
         "project instead"}}},
      {"install_agent_skill",
       {{"agent", "claude-desktop"}},
       {{"err",
         "Claude Desktop needs the full path of the vorn console program, which was not found; nothing was written"}}},
      {"set_store_address", {{"address", "ftp://x"}}, {{"err", "\"ftp://x\" is not an http or https address"}}},
      {"set_store_address", {{"address", " http://:8080 "}}, {{"err", "\"http://:8080\" has no host to ask"}}},
      {"set_store_address", {{"address", "  "}}, {{"ok", nullptr}}},
      {"store_address", {}, {{"ok", nullptr}}},
      {"run_extension",
       {{"name", "../x"}, {"action", "a"}, {"args", Json::array()}},
       {{"err", "Invalid extension id: ../x"}}},
      {"list_item_conflicts", {{"spacePath", at("vorn-nowhere")}}, {{"ok", Json::array()}}},
  };
  for (const auto& c : cases) {
    Json answer = d_.call(c.cmd, c.args);
    // The id counts up from call to call, so it is removed before the answer is compared.
    answer.erase("id");
    EXPECT_EQ(answer, c.expected) << c.cmd << " " << c.args.dump() << ": " << answer.dump();
  }
  // Neither the refused commands nor the plain queries may announce a change of status.
  EXPECT_TRUE(d_.events("sync-status-changed").empty());
  // Every one of this group answers with its own body, never the placeholder.
  for (std::string_view name : vorn::desktop::sync_body_names()) {
    ASSERT_NE(vorn::desktop::find_command(name), nullptr) << name;
  }
}

// Follows one session through start, a refused second start, stop, a refused second stop and a new
// start, comparing the events with what the status command says at the same moment.
TEST_F(SyncCommands, StartReportsTheSessionRefusesASecondAndStopEmptiesIt) {
  // The id is compared as well here: this is the first call of the test, so it is 1.
  EXPECT_EQ(d_.call("start_space_sync", {{"relayUrl", relay_}}), Json({{"id", 1}, {"ok", nullptr}}));
  auto events = d_.events("sync-status-changed");
  ASSERT_EQ(events.size(), 1u);
  const Json status = events[0];
  EXPECT_EQ(status["active"], true);
  // A session started without a space has empty strings here, whereas the status without a session
  // has nulls.
  EXPECT_EQ(status["space_id"], "");
  EXPECT_EQ(status["space_name"], "");
  // The endpoint id is 32 bytes written as 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(status["endpoint_id"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // The event carries the same object the status command answers, so a listener need not ask
  // again.
  EXPECT_EQ(d_.call("get_sync_status", Json::object())["ok"], status);
  EXPECT_EQ(d_.call("start_space_sync", Json::object())["err"], "Sync already active. Stop current sync first.");
  // The refused start added no event.
  EXPECT_EQ(d_.events("sync-status-changed").size(), 1u);
  EXPECT_EQ(d_.call("stop_sync", Json::object())["ok"], nullptr);
  events = d_.events("sync-status-changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["active"], false);
  EXPECT_EQ(events[1]["endpoint_id"], nullptr);
  EXPECT_EQ(d_.call("stop_sync", Json::object())["err"], "No active sync session");
  // The device key stays: the next session has the same id.
  EXPECT_EQ(d_.call("start_space_sync", {{"relayUrl", relay_}})["ok"], nullptr);
  EXPECT_EQ(d_.call("get_sync_status", Json::object())["ok"]["endpoint_id"], status["endpoint_id"]);
  EXPECT_EQ(d_.call("stop_sync", Json::object())["ok"], nullptr);
}

// Adds a running session on a real space with one file. "a.md" is written before the start, so the
// session has an actor for it; "b.md" in the tests below is a file without one.
class SpaceSession : public SyncCommands {
 protected:
  void SetUp() override {
    vorn::test::make_space(space_.path(), "space-1", "Notes");
    write_all(space_.path() / "a.md", "hello\n");
    ASSERT_EQ(
        d_.call(
            "start_space_sync",
            {{"spaceId", "space-1"}, {"spaceName", "Notes"}, {"spacePath", space_.str()}, {"relayUrl", relay_}})["ok"],
        nullptr);
    manager_ = manager_of(d_);
    ASSERT_TRUE(manager_);
  }
  // Gives up the test's share of the manager before the stop, so that the session can end
  // completely while the space folder still exists. A test may have released it already; a second
  // reset changes nothing.
  void TearDown() override {
    manager_.reset();
    (void)d_.call("stop_sync", Json::object());
  }
  Json call(const std::string& cmd, Json args) {
    Json a = d_.call(cmd, std::move(args));
    a.erase("id");
    return a;
  }
  // Asks for the history of "a.md" as a newly opened tab would; the field "state" in the answer is
  // what `tab_edit` starts from.
  Json tab_state() {
    return call("sync_get_crdt_state", {{"spacePath", space_.str()}, {"relativePath", "a.md"}})["ok"];
  }

  TempDir space_{"vorn-sync-space"};
  std::shared_ptr<vorn::sync::SpaceSyncManager> manager_;
};

TEST_F(SpaceSession, FolderNoticesCarryTheirKeysEnvelopesAndNames) {
  // Subscribes before the first command, because a subscriber sees what is sent after it joined.
  auto rx = manager_->delta_tx.subscribe();
  struct Case {
    std::string path;
    std::string key;  // the folder as it goes out: no trailing "/" or "/."
    std::string foldername;
  };
  // The front-end sends the relative path alone; an `absPath` is still taken and not used.
  for (const Case& c : std::vector<Case>{
           {"notes/2024/", "notes/2024", "2024"}, {"notes/2024/.", "notes/2024", "2024"}, {"x", "x", "x"}}) {
    // The notice is already in the channel when the command answers, so `try_recv` needs no
    // waiting.
    EXPECT_EQ(call("sync_notify_folder_created", {{"relativePath", c.path}}), Json({{"ok", nullptr}}));
    auto delta = rx.try_recv();
    ASSERT_TRUE(delta.has_value()) << c.path;
    EXPECT_EQ(delta->key, "__folder_created__" + c.key);
    // Without a `traceId` argument the delta has none, and the rename further down shows the other
    // case.
    EXPECT_FALSE(delta->trace_id.has_value());
    EXPECT_EQ(d_.events("sync-folder-created").back(),
              Json({{"space_id", "space-1"}, {"relative_path", c.key}, {"foldername", c.foldername}}));
  }
  // The given `absPath` does not match the relative path, and the key still follows the relative
  // one.
  EXPECT_EQ(call("sync_notify_folder_created", {{"relativePath", "y"}, {"absPath", "/ignored"}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(rx.try_recv()->key, "__folder_created__y");
  // A path leading out of the space is refused, and nothing goes out.
  for (const char* outside : {"a/..", "../up", "/abs"}) {
    Json refused = call("sync_notify_folder_created", {{"relativePath", outside}});
    EXPECT_TRUE(refused.contains("err")) << outside << ": " << refused.dump();
    EXPECT_FALSE(rx.try_recv().has_value()) << outside;
  }
  EXPECT_EQ(
      call("sync_notify_folder_renamed", {{"oldRelativePath", "a"}, {"newRelativePath", "b"}, {"traceId", "trace"}}),
      Json({{"ok", nullptr}}));
  auto delta = rx.try_recv();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->key, "__folder_renamed__a");
  EXPECT_EQ(delta->trace_id, "trace");
  // The trace envelope: 0xFF, the length of what follows, the trace id, then FolderRenamed (20)
  // as length-prefixed bytes.
  const auto& m = *delta->message;
  // The 14 bytes are the marker (1), the length (4), the length of the trace id (4) and "trace"
  // (5). Four more bytes give the length of the inner message, so its first byte, the kind, is at
  // index 18. The expected length is written as one byte, which holds while the message is shorter
  // than 261 bytes.
  ASSERT_GE(m.size(), 14u);
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 14),
            (std::vector<std::uint8_t>{0xFF, 0, 0, 0, static_cast<std::uint8_t>(m.size() - 5), 0, 0, 0, 5, 't', 'r',
                                       'a', 'c', 'e'}));
  ASSERT_GE(m.size(), 19u);
  EXPECT_EQ(m[18], 20);
  EXPECT_EQ(d_.events("sync-folder-renamed").back(),
            Json({{"space_id", "space-1"}, {"old_relative_path", "a"}, {"new_relative_path", "b"}}));
  // Awareness: empty sends nothing, bytes go unchanged.
  EXPECT_EQ(call("sync_notify_awareness", {{"relativePath", "a.md"}, {"update", Json::array()}}),
            Json({{"ok", nullptr}}));
  // An empty awareness update is accepted with "ok", but no delta follows.
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(call("sync_notify_awareness", {{"relativePath", "a.md"}, {"update", {9, 0, 255}}}),
            Json({{"ok", nullptr}}));
  delta = rx.try_recv();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->key, "__awareness__a.md");
  // The bytes go out as they came, with no header in front and no envelope around them.
  EXPECT_EQ(*delta->message, (std::vector<std::uint8_t>{9, 0, 255}));
}

// Sends the same file through the two ways a change arrives, a saved text and a tab's update, and
// checks the file on disk, the delta for the peers and the actor's history.
TEST_F(SpaceSession, SavesAndTabUpdatesGoThroughTheFilesActor) {
  auto rx = manager_->delta_tx.subscribe();
  EXPECT_EQ(call("sync_notify_local_save", {{"relativePath", "a.md"}, {"newContent", "hello\n"}}),
            Json({{"ok", nullptr}}));
  EXPECT_FALSE(rx.try_recv().has_value());  // unchanged text: nothing goes out
  // "b.md" has no actor, so the save has nowhere to go and names the file in its error.
  EXPECT_EQ(call("sync_notify_local_save", {{"relativePath", "b.md"}, {"newContent", "x"}}),
            Json({{"err", "No CRDT actor for file: b.md"}}));
  // An empty update is answered before the actor is looked up: the same file gives "ok" here and
  // an error once the update has bytes.
  EXPECT_EQ(call("sync_notify_crdt_update", {{"relativePath", "b.md"}, {"update", Json::array()}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(call("sync_notify_crdt_update", {{"relativePath", "b.md"}, {"update", {0, 0}}}),
            Json({{"err", "No CRDT actor for file: b.md"}}));
  // Bytes that do not decode are reported to the caller. The edit below then works on the same
  // file, so the failed attempt did no harm to the actor's history.
  Json bad = call("sync_notify_crdt_update", {{"relativePath", "a.md"}, {"update", {7, 7, 7}}});
  ASSERT_TRUE(bad.contains("err"));
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("CRDT apply failed: ")) << bad;

  Json state = tab_state();
  ASSERT_TRUE(state.is_object());
  // True means that the state came from the live actor and not from a stored file; StoredHistory
  // shows the other case.
  EXPECT_EQ(state["from_actor"], true);
  EXPECT_EQ(state["folded_from"], nullptr);
  auto update = tab_edit(to_bytes(state["state"]), 0, "hi ");
  EXPECT_EQ(call("sync_notify_crdt_update", {{"relativePath", "a.md"}, {"update", bytes_of(update)}, {"traceId", "t"}}),
            Json({{"ok", nullptr}}));
  // The file is already written when the command answers, so it can be read straight away.
  EXPECT_EQ(read_all(space_.path() / "a.md"), "hi hello\n");
  auto delta = rx.try_recv();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->key, "a.md");
  // The peers get the tab's own bytes, not a newly encoded update. The trace id travels beside the
  // message here, while the folder rename above also has it inside.
  EXPECT_EQ(*delta->message, update);
  EXPECT_EQ(delta->trace_id, "t");
  // The actor's history now holds the edit.
  vorn::ycrdt::Doc check(1);
  ASSERT_TRUE(check.apply_update(to_bytes(tab_state()["state"])).ok());
  EXPECT_EQ(check.get_text("content").to_string(), "hi hello\n");
}

TEST_F(SpaceSession, StopLeavesNoEchoCreditForTheActorsFilesAndAllowsANewStart) {
  auto core = d_.app().states().get<vorn::core::VornCore>();
  ASSERT_TRUE(core);
  const std::string file = (space_.path() / "a.md").string();
  // A sync write the watcher never reported leaves its credit behind.
  core->anti_loop->expect_write(file);
  // The fixture's share goes first, so that the stop below works on a session nobody else is
  // holding.
  manager_.reset();
  EXPECT_EQ(call("stop_sync", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_FALSE(core->anti_loop->is_echo(file));
  // This session has no space and is ended by TearDown.
  EXPECT_EQ(call("start_space_sync", {{"relayUrl", relay_}}), Json({{"ok", nullptr}}));
}

// Covers both lists in which a peer can stand, trusted and waiting for consent, and shows that
// taking a peer from one leaves the other alone.
TEST_F(SpaceSession, RevocationEditsTheTrustedFileAndTheSpacesLists) {
  const std::string x(64, 'a'), y(64, 'b');
  vorn::workspace::SyncConfig sync;
  sync.trusted_peers = {x};
  sync.pending_consent = {y};
  // Writes the space's configuration again under the running session, now with one peer in each
  // list. The command must therefore work from the file as it is at that moment.
  vorn::test::make_space(space_.path(), "space-1", "Notes", sync);
  EXPECT_EQ(call("revoke_trusted_peer", {{"peerId", x}}), Json({{"ok", nullptr}}));
  auto config = vorn::workspace::WorkspaceConfig::load(space_.path());
  ASSERT_TRUE(config && config->sync);
  EXPECT_TRUE(config->sync->trusted_peers.empty());
  EXPECT_EQ(config->sync->pending_consent, std::vector<std::string>{y});
  // The trust is recorded for the device as well as for the space, and the file for it lies in the
  // application's data folder.
  EXPECT_TRUE(fs::exists(d_.app_data() / "trusted-peers.json"));
  // A peer only waiting for consent is removed too.
  EXPECT_EQ(call("revoke_trusted_peer", {{"peerId", y}}), Json({{"ok", nullptr}}));
  config = vorn::workspace::WorkspaceConfig::load(space_.path());
  ASSERT_TRUE(config && config->sync);
  EXPECT_TRUE(config->sync->pending_consent.empty());
  // Disconnecting a prefix removes nothing and emits nothing.
  EXPECT_EQ(call("disconnect_peer", {{"peerId", x.substr(0, 6)}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(d_.events("sync-peer-disconnected").empty());
}

// Works on a space with no session running, so history comes from the stored state files rather
// than from an actor. The helpers default to "n.md" and take another path for the refusals.
class StoredHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::test::make_space(space_.path(), "space-2", "Offline");
    write_all(space_.path() / "n.md", "one\n");
  }
  Json call(const std::string& cmd, Json args) {
    Json a = d_.call(cmd, std::move(args));
    a.erase("id");
    return a;
  }
  // Sends an update the way a tab does when there is no session to receive it.
  Json offline(const std::vector<std::uint8_t>& update, const std::string& rel = "n.md") {
    return call("save_offline_crdt_state",
                {{"spacePath", space_.str()}, {"relativePath", rel}, {"update", bytes_of(update)}});
  }
  Json state(const std::string& rel = "n.md") {
    return call("sync_get_crdt_state", {{"spacePath", space_.str()}, {"relativePath", rel}});
  }
  Desktop d_;
  TempDir space_{"vorn-stored-space"};
};

TEST_F(StoredHistory, OfflineSavesFoldsAndRefusals) {
  // No state file yet: no history to serve.
  EXPECT_EQ(state(), Json({{"ok", nullptr}}));
  // An update that builds on history nobody has leaves the file alone.
  vorn::ycrdt::Doc a(11);
  ASSERT_TRUE(a.get_text("content").insert(0, "base").ok());
  auto sv = a.encode_state_vector();
  ASSERT_TRUE(a.get_text("content").insert(4, "+more").ok());
  auto dependent = a.encode_state_as_update(sv).value();
  // The answer is "ok" although nothing was applied, so the file must be read to see that it
  // stayed as it was.
  EXPECT_EQ(offline(dependent), Json({{"ok", nullptr}}));
  EXPECT_EQ(read_all(space_.path() / "n.md"), "one\n");
  // A tab that began from the text writes the file and its history.
  auto seeded = tab_edit({}, 0, "one\n");
  EXPECT_EQ(offline(seeded), Json({{"ok", nullptr}}));
  EXPECT_EQ(read_all(space_.path() / "n.md"), "one\n");
  Json s = state();
  ASSERT_TRUE(s["ok"].is_object()) << s;
  // The history exists now, but no actor is running, so it is read from the store.
  EXPECT_EQ(s["ok"]["from_actor"], false);
  EXPECT_EQ(s["ok"]["folded_from"], nullptr);
  // Index 4 is just behind "one\n", so the new line is appended. The tab starts from the stored
  // state, and its update therefore fits the history that is there.
  auto more = tab_edit(to_bytes(s["ok"]["state"]), 4, "two\n");
  EXPECT_EQ(offline(more), Json({{"ok", nullptr}}));
  EXPECT_EQ(read_all(space_.path() / "n.md"), "one\ntwo\n");
  // CRLF alone is no change; another text is folded once.
  write_all(space_.path() / "n.md", "one\r\ntwo\r\n");
  EXPECT_EQ(state()["ok"]["folded_from"], nullptr);
  // A text changed outside the history is taken into it on the next read, and `folded_from`
  // answers the text as it was before. The second read finds history and file in agreement and
  // answers null.
  write_all(space_.path() / "n.md", "one\ntwo\nthree\n");
  EXPECT_EQ(state()["ok"]["folded_from"], "one\ntwo\n");
  EXPECT_EQ(state()["ok"]["folded_from"], nullptr);
  // Paths that leave the space are refused before anything is read or written.
  EXPECT_EQ(offline(seeded, "../n.md"),
            Json({{"err", "refusing to write ../n.md: parent-directory (`..`) component"}}));
  EXPECT_EQ(state("../n.md"), Json({{"err", "refusing to read ../n.md: parent-directory (`..`) component"}}));
  // The path below has no ".." in it and still ends outside the space, because the folder in its
  // middle is a link. Both reading and writing must resolve links before they decide.
  TempDir outside("vorn-outside");
  write_all(outside.path() / "o.md", "secret");
  fs::create_directory_symlink(outside.path(), space_.path() / "link");
  EXPECT_EQ(state("link/o.md"), Json({{"err", "refusing to read link/o.md: a link leads out of the space"}}));
  EXPECT_EQ(offline(seeded, "link/o.md"),
            Json({{"err", "refusing to write link/o.md: a link leads out of the space"}}));
  // The refused write must not have touched the target of the link.
  EXPECT_EQ(read_all(outside.path() / "o.md"), "secret");
}

// The program's own write and an outside edit a moment later usually fall into one settle window
// of the watcher, which then reports one change: the outside edit must still reach the front-end,
// whichever command wrote (a tab's offline store or a save). On a loaded machine the two writes can
// land in two windows, and then each is reported on its own; either way the edit is not lost.
TEST_F(StoredHistory, AnOutsideEditRightAfterOurOwnWriteIsReported) {
  const fs::path file = space_.path() / "n.md";
  // Counts the reports since the application started. The steps below therefore compare counts
  // with an earlier one instead of expecting a fixed number.
  auto modified = [&] { return d_.events("workspace-file-modified").size(); };
  // Gives up after about five seconds (100 times 50 ms) and then answers with one last look at the
  // condition.
  auto wait_for = [](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  // The count once no event has come for longer than a settle window.
  auto settled = [&] {
    // Ends after the first 600 ms round without a new event, and after 40 rounds at the latest.
    std::size_t last = modified();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (modified() == last) break;
      last = modified();
    }
    return last;
  };
  ASSERT_EQ(call("watch_space", {{"spacePath", space_.str()}, {"spaceId", "space-2"}}), Json({{"ok", nullptr}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the first pass
  // Stores the text the file already has, which creates the history the next edit builds on.
  ASSERT_EQ(offline(tab_edit({}, 0, "one\n")), Json({{"ok", nullptr}}));
  Json s = state();
  ASSERT_TRUE(s["ok"].is_object()) << s;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The first store was the program's own write, and it must not have been reported as a change
  // from outside.
  ASSERT_EQ(modified(), 0u);

  // An offline store writes the file; the outside edit follows at once.
  ASSERT_EQ(offline(tab_edit(to_bytes(s["ok"]["state"]), 4, "two\n")), Json({{"ok", nullptr}}));
  write_all(file, "changed outside\n");
  EXPECT_TRUE(wait_for([&] { return modified() >= 1; }));
  // Waits until late reports of this pair of writes have come in; otherwise one of them could pass
  // for the report of the next pair.
  const std::size_t after_store = settled();

  // A save, then the outside edit.
  ASSERT_EQ(call("write_file", {{"path", file.string()}, {"content", "saved"}}), Json({{"ok", nullptr}}));
  // Comes right behind the save, so that the watcher may see both as one change with the outside
  // text as the result.
  write_all(file, "changed again");
  EXPECT_TRUE(wait_for([&] { return modified() > after_store; }));
  const std::size_t after_save = settled();

  // Our own write alone is still no news.
  ASSERT_EQ(call("write_file", {{"path", file.string()}, {"content", "saved once more"}}), Json({{"ok", nullptr}}));
  // There is no event to wait for, so this stays longer than the 600 ms used above for one window.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(modified(), after_save);
  EXPECT_EQ(read_all(file), "saved once more");
  EXPECT_EQ(call("unwatch_space", {{"spaceId", "space-2"}}), Json({{"ok", nullptr}}));
}

// Stores, as the history of `rel`, a board whose shape s1 two devices changed while apart.
void store_conflicted_board(const fs::path& space, const std::string& rel) {
  using namespace vorn::crdt;
  const std::string page = R"({"type":"page","id":"p","order":1})";
  auto shape = [](int x) {
    return R"({"type":"shape","pageId":"p","shape":{"id":"s1","order":1,"x":)" + std::to_string(x) + R"(,"y":2}})";
  };
  // Two client ids stand for two devices; edits under one shared id could not be told apart.
  Document a(1001), b(2002);
  board_from_lines(a, page + "\n" + shape(1));
  // Gives `b` the whole state of `a`, so both start from the same shape with x at 1 and what
  // follows is a change to a shared item, not two separate items.
  ASSERT_TRUE(apply_remote_update(b, *a.doc.encode_state_as_update(b.doc.encode_state_vector())));
  // The two devices now move the same shape, to 100 and to 200, without having seen each other's
  // edit.
  board_from_lines(a, page + "\n" + shape(100));
  board_from_lines(b, page + "\n" + shape(200));
  // Both updates are encoded before either merge. If `a` merged first, `b` would receive the
  // result of that merge instead of the plain edit.
  Bytes to_a = *b.doc.encode_state_as_update(a.doc.encode_state_vector());
  Bytes to_b = *a.doc.encode_state_as_update(b.doc.encode_state_vector());
  auto ma = merge_board_update(a, to_a, true, Rev{"A", 10});
  auto mb = merge_board_update(b, to_b, true, Rev{"B", 10});
  ASSERT_TRUE(ma && mb);
  // A merge may produce changes of its own, which the other side needs too, or the two histories
  // would differ about the outcome.
  if (!ma->follow_up.empty()) {
    ASSERT_TRUE(merge_board_update(b, ma->follow_up, true, Rev{"B", 11}));
  }
  if (!mb->follow_up.empty()) {
    ASSERT_TRUE(merge_board_update(a, mb->follow_up, true, Rev{"A", 11}));
  }
  // The helper depends on exactly one open question, so it stops here if the merge settled the
  // matter or found more.
  ASSERT_EQ(read_item_conflicts(a).size(), 1u);
  write_all(space / rel, "");
  // The stored history is kept under the file's id and root, so both must be known before the
  // document is saved.
  const FileIdAnswer id = file_id_for_path(space / rel);
  ASSERT_TRUE(id.root && !id.crdt_id.empty());
  ASSERT_TRUE(persist_document(a, space / rel, *id.root, id.crdt_id));
}

// Runs without a session: the conflicts are found in the stored histories of the space's boards
// and answered there.
TEST(BoardItems, ListedInPathOrderAndAnsweredOnTheStoredHistory) {
  Desktop d;
  TempDir space("vorn-board-space");
  vorn::test::make_space(space.path(), "space-b", "Boards");
  EXPECT_EQ(d.call("list_item_conflicts", {{"spacePath", space.str()}})["ok"], Json::array());
  store_conflicted_board(space.path(), "a.tvwb");
  store_conflicted_board(space.path(), "B.tvwb");
  write_all(space.path() / "notes.md", "not a board");
  Json listed = d.call("list_item_conflicts", {{"spacePath", space.str()}})["ok"];
  // The Markdown file is in the same folder and adds no entry.
  ASSERT_EQ(listed.size(), 2u) << listed;
  // Upper case sorts before lower case when bytes are compared, so "B.tvwb" comes before "a.tvwb".
  EXPECT_EQ(listed[0]["relPath"], "B.tvwb");
  EXPECT_EQ(listed[1]["relPath"], "a.tvwb");
  // The key is the kind of item and its id, and it is what an answer must quote.
  EXPECT_EQ(listed[0]["key"], "shape:s1");
  EXPECT_TRUE(listed[0]["kept"]["line"].is_string());
  EXPECT_TRUE(listed[0]["lost"].contains("device") && listed[0]["lost"].contains("at"));

  // Answers the one question a board has, so a test line names just the file and the choice.
  auto resolve = [&](const std::string& rel, const char* choice) {
    Json a = d.call("resolve_item_conflict",
                    {{"spacePath", space.str()}, {"relPath", rel}, {"key", "shape:s1"}, {"choice", choice}});
    a.erase("id");
    return a;
  };
  EXPECT_EQ(resolve("a.tvwb", "keepReplaced"), Json({{"ok", nullptr}}));
  // The event has no space id, because no session is running that could supply one.
  EXPECT_EQ(d.events("sync-item-conflicts-changed").back(), Json({{"space_id", nullptr}, {"relative_path", "a.tvwb"}}));
  // The first answer is stored, so the same question cannot be answered twice, whatever the second
  // choice is.
  EXPECT_EQ(resolve("a.tvwb", "keepBoard"),
            Json({{"err", "shape:s1 is no longer in question: another device may have answered it"}}));
  EXPECT_EQ(resolve("B.tvwb", "keepBoth"), Json({{"ok", nullptr}}));
  // Once both boards are answered, the list is read again from disk and must be as empty as at the
  // start.
  EXPECT_EQ(d.call("list_item_conflicts", {{"spacePath", space.str()}})["ok"], Json::array());
  EXPECT_EQ(resolve("none.tvwb", "keepBoard"), Json({{"err", "none.tvwb has no history to answer in"}}));
  // The path is checked before the history is looked up, so the error speaks of the path and not
  // of a missing history.
  EXPECT_EQ(resolve("../x.tvwb", "keepBoard"), Json({{"err", "parent-directory (`..`) component"}}));
}

TEST(SyncStop, OtherCommandsAnswerWhileAStopWaitsForABusyActor) {
  // With a single worker, a stop that blocked its thread while it waited would hold up the
  // commands behind it as well.
  ScopedEnv workers("VORN_WORKER_THREADS", "1");
  ScopedEnv listen("VORN_LISTEN", "127.0.0.1:0");
  ScopedEnv peers("VORN_PEERS", std::nullopt);
  Desktop d;
  TempDir space("vorn-busy-space");
  vorn::test::make_space(space.path(), "space-busy", "Busy");
  // Big enough that the save's diff keeps the actor busy; the sanitizer builds diff far slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int lines = 4000;
#else
  const int lines = 40000;
#endif
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\n";
  write_all(space.path() / "big.md", text);
  ASSERT_EQ(d.call("start_space_sync",
                   {{"spaceId", "space-busy"}, {"spacePath", space.str()}, {"relayUrl", "http://127.0.0.1:9"}})["ok"],
            nullptr);
  // A save that keeps the actor busy, the stop, and meanwhile a status and a new start.
  std::string changed;
  // The odd lines change from "line" to "row", so half of them differ, evenly spread: 20000 of
  // 40000, or 2000 of 4000.
  for (int i = 0; i < lines; ++i) changed += (i % 2 ? "row " : "line ") + std::to_string(i) + "\n";
  auto line = [](int id, const std::string& cmd, Json args) {
    return Json({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}).dump();
  };
  // The four lines are handed over one after the other without waiting for answers; `wait_idle`
  // below waits for them together.
  d.app().handle_line(line(100, "sync_notify_local_save", {{"relativePath", "big.md"}, {"newContent", changed}}));
  d.app().handle_line(line(101, "stop_sync", Json::object()));
  d.app().handle_line(line(102, "get_sync_status", Json::object()));
  d.app().handle_line(line(103, "start_space_sync", {{"relayUrl", "http://127.0.0.1:9"}}));
  d.app().wait_idle();
  std::vector<int> order;
  std::map<int, Json> answers;
  for (const auto& l : d.lines()) {
    // The start above was answered with a lower id, so counting from 100 picks out the four lines
    // sent by hand.
    if (l.contains("id") && l["id"].is_number() && l["id"].get<int>() >= 100) {
      order.push_back(l["id"].get<int>());
      answers[l["id"].get<int>()] = l;
    }
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(answers[100]["ok"], nullptr);
  EXPECT_EQ(answers[101]["ok"], nullptr);
  // The session is no longer active in the status, although its stop has not been answered yet.
  EXPECT_EQ(answers[102]["ok"]["active"], false);
  EXPECT_EQ(answers[103]["ok"], nullptr);
  // The status did not wait for the stop.
  EXPECT_LT(std::find(order.begin(), order.end(), 102) - order.begin(),
            std::find(order.begin(), order.end(), 101) - order.begin());
  EXPECT_EQ(d.call("get_sync_status", Json::object())["ok"]["active"], true);
  EXPECT_EQ(d.call("stop_sync", Json::object())["ok"], nullptr);
}

// A relay that takes connections and never answers: an upload to it waits until the sockets are
// closed.
class SilentRelay {
 public:
  // Binds to port 0 on the loopback address and then asks which port the system chose. The port is
  // known before the thread starts, so `url` can read it without the lock.
  SilentRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // The shutdown in `close` makes the waiting accept fail, and that is how the thread learns
        // to end.
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        // A connection can be accepted just as `close` is at work. It would miss the loop that
        // closes the held ones, so it is closed here.
        if (closed_) {
          ::close(fd);
          return;
        }
        held_.push_back(fd);
      }
    });
  }
  // Does nothing further if the test has closed the relay already.
  ~SilentRelay() { close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A count above zero tells a test that an upload has reached the relay and is now waiting for an
  // answer.
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Ends every upload waiting on it, and takes no more.
  void close() {
    {
      // The lock is held for this block alone. The thread may need it once more before it ends, so
      // joining with the lock held could wait for ever.
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      for (int fd : held_) ::close(fd);
    }
    ::shutdown(listener_, SHUT_RDWR);
    // The listener is closed after the join, so its descriptor cannot be reused while the thread
    // might still call accept on it.
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards `held_` and `closed_`, which the accepting thread and the test's thread both use.
  std::mutex mutex_;
  std::vector<int> held_;
  bool closed_ = false;
};

// A tab's edit while the relay queue is full and the router is stuck in an upload waits for room
// in the queue with the peer tables free: the status, the connected peers, another notice and
// the answers to a PIN and an offer come back meanwhile.
TEST(RelayQueue, AFullQueueHoldsUpOnlyTheEditThatWaitsForRoom) {
  ScopedEnv listen("VORN_LISTEN", "127.0.0.1:0");
  ScopedEnv peers("VORN_PEERS", std::nullopt);
  SilentRelay relay;
  Desktop d;
  TempDir space("vorn-relay-space");
  // A member of the space that is not connected.
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed gives the same key pair on every run, and with it a valid public key for a member
  // who is not there.
  seed.fill(7);
  const auto away_key = vorn::util::ed25519_from_seed(seed);
  const std::string away = vorn::util::to_hex(std::span<const std::uint8_t>(away_key.public_key));
  vorn::workspace::SyncConfig sync;
  sync.trusted_peers = {away};
  vorn::test::make_space(space.path(), "space-relay", "Relay", sync);
  write_all(space.path() / "a.md", "hello\n");
  ASSERT_EQ(d.call("start_space_sync",
                   {{"spaceId", "space-relay"}, {"spacePath", space.str()}, {"relayUrl", relay.url()}})["ok"],
            nullptr);
  auto manager = manager_of(d);
  ASSERT_TRUE(manager && manager->running && manager->running->relay_requests);
  (*vorn::test::locked(manager->peers->trusted))->insert(away);
  // Fetches the current state when the line is built, so each edit fits on top of what the actor
  // holds by then. The line is only built here; the caller decides when to send it.
  auto edit = [&](int id, const std::string& text) {
    Json state = d.call("sync_get_crdt_state", {{"spacePath", space.str()}, {"relativePath", "a.md"}})["ok"];
    auto update = tab_edit(to_bytes(state["state"]), 0, text);
    return Json({{"id", id},
                 {"cmd", "sync_notify_crdt_update"},
                 {"args", {{"relativePath", "a.md"}, {"update", bytes_of(update)}}}})
        .dump();
  };
  // Looks through the lines written so far and does not wait, so it can also show that an answer
  // has not come.
  auto answer_of = [&](int id) -> std::optional<Json> {
    for (const auto& l : d.lines())
      if (l.contains("id") && l["id"] == id) return l;
    return std::nullopt;
  };
  // Looks at the condition before the clock, so one that already holds succeeds whatever the
  // limit.
  auto wait_until = [](auto condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  // The first edit is queued; after the quiet period the router's upload waits on the relay.
  d.app().handle_line(edit(100, "one "));
  ASSERT_TRUE(wait_until([&] { return answer_of(100).has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ((*answer_of(100))["ok"], nullptr);
  // From here on the router is waiting in its upload and takes nothing more from the queue.
  ASSERT_TRUE(wait_until([&] { return relay.accepted() > 0; }, std::chrono::seconds(60)));
  // The queue is filled behind the stuck router; the next edit waits for room.
  const auto queue = *manager->running->relay_requests;
  std::optional<vorn::sync::CrdtActorSender> actor;
  {
    // The lock on the actor table ends with this block. Kept any longer, it could hold up the very
    // commands that are measured below.
    auto table = vorn::test::locked(*manager->crdt_actors);
    actor = (*table)->actors.at("a.md").sender();
  }
  // `try_send` refuses instead of waiting, so its first refusal means that the queue is full,
  // whatever its capacity is.
  for (;;) {
    vorn::sync::RelayRequest filler{vorn::sync::RelayRequest::Enqueue{"a.md", *actor}};
    if (!queue.try_send(std::move(filler))) break;
  }
  // The file's edit is accepted by the application, but its request to the relay finds no room, so
  // the answer stays out.
  d.app().handle_line(edit(101, "two "));
  const std::vector<std::pair<std::string, Json>> others = {
      {"get_sync_status", Json::object()},
      {"get_connected_peers", Json::object()},
      {"sync_notify_awareness", {{"relativePath", "a.md"}, {"update", {1, 0}}}},
      {"sync_notify_folder_created", {{"relativePath", "new"}, {"absPath", (space.path() / "new").string()}}},
      {"respond_to_pin", {{"peerId", away}, {"accepted", true}}},
      {"respond_to_space_offer", {{"peerId", away}, {"accepted", true}}},
  };
  // A deadline for an answer that needs no relay at all; the sanitizer builds run far slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto deadline = std::chrono::seconds(5);
#else
  const auto deadline = std::chrono::seconds(1);
#endif
  int id = 200;
  for (const auto& [cmd, args] : others) {
    // The commands go one at a time, each with its own deadline. Any answer counts, an error too:
    // the member is not connected, and the question is just whether the command was held up.
    d.app().handle_line(Json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump());
    EXPECT_TRUE(wait_until([&] { return answer_of(id).has_value(); }, deadline)) << cmd << " did not answer in time";
    ++id;
  }
  // The edit is still waiting after all the others have answered, so they were answered while the
  // queue was full.
  EXPECT_FALSE(answer_of(101).has_value()) << "the edit did not wait for room in the queue";
  // The relay lets go: the router moves on, the waiting edit gets its room and answers.
  relay.close();
  EXPECT_TRUE(wait_until([&] { return answer_of(101).has_value(); }, std::chrono::seconds(60)));
  // Drops the test's share of the manager, so that the stop can end the session.
  manager.reset();
  EXPECT_EQ(d.call("stop_sync", Json::object())["ok"], nullptr);
}

TEST(SpacePaths, AnOfferedSpaceGetsAFreeFolderBelowTheBase) {
  Desktop d;
  TempDir base("vorn-space-base");
  // Uses the same base folder for every call, so the answers differ by space id, by name and by
  // what lies in the folder at that moment.
  auto resolve = [&](const std::string& id, const std::string& name) {
    return d.call("resolve_sync_space_path",
                  {{"spaceId", id}, {"spaceName", name}, {"preferredBasePath", base.str()}})["ok"];
  };
  EXPECT_EQ(resolve("s1", "Notes"), (base.path() / "Notes").string());
  // The folder belongs to no space, but its name is taken, so the next call moves on to "Notes 2".
  fs::create_directories(base.path() / "Notes");
  EXPECT_EQ(resolve("s1", "Notes"), (base.path() / "Notes 2").string());
  // Now "Notes 2" is taken as well, by a space with another id, and "s1" is sent on to "Notes 3".
  vorn::test::make_space(base.path() / "Notes 2", "other", "Notes");
  EXPECT_EQ(resolve("s1", "Notes"), (base.path() / "Notes 3").string());
  // The same space, present but not registered, is answered as it is.
  EXPECT_EQ(resolve("other", "Notes"), (base.path() / "Notes 2").string());
  // A peer's name never leads out of the base.
  EXPECT_EQ(resolve("s1", "../../x"), (base.path() / "x").string());
  // A registered space answers its registered path.
  TempDir mounted("vorn-mounted");
  vorn::test::make_space(mounted.path(), "reg", "R");
  // Registers the space by writing the registry file directly. The registered path then wins,
  // although a base folder and a free name are given.
  write_all(d.app_data() / "spaces-registry.json",
            Json({{"mounted", {{{"path", mounted.str()}, {"mounted_at", "2024-01-01T00:00:00Z"}}}}}).dump());
  EXPECT_EQ(resolve("reg", "Notes"), mounted.str());
  Json name = d.call("get_device_name", Json::object());
  EXPECT_TRUE(name["ok"].is_string() && !name["ok"].get<std::string>().empty()) << name;
}

// One HTTP answer on a loopback port, for each connection.
class OneAnswerServer {
 public:
  // Takes the body the downloads are to receive. The port is chosen by the system and read back
  // before the thread starts, as `url` needs it.
  explicit OneAnswerServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The second condition covers a connection that arrives while the server is being stopped;
        // it is closed without an answer.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        // The length is computed from the body and the connection is closed afterwards, so the
        // client can tell that the download is complete. The request itself is not looked at.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        (void)::send(c, reply.data(), reply.size(), 0);
        ::close(c);
      }
    });
  }
  ~OneAnswerServer() {
    // Set before the listener is shut down, so the thread sees it when accept returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg.zip"; }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server's thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Extensions, InstalledListingStoreAddressAndDownloads) {
  Desktop d;
  const fs::path ext = d.app_data() / "extensions";
  fs::create_directories(ext / "a" / "ui");
  // The manifest disagrees with its surroundings on purpose: its id is not the folder's name, one
  // tag is a number, and its entry leads two levels up.
  write_all(ext / "a" / "manifest.json",
            R"({"id":"other","name":"Alpha","version":"1.0","tags":["x",1],"entry":"../../escape.js"})");
  // The file the entry points at really exists, so the entry is passed over for its place and not
  // because it is missing.
  write_all(d.app_data() / "escape.js", "");
  write_all(ext / "a" / "ui" / "main.js", "");
  write_all(ext / "a" / "icon.svg", "");
  write_all(ext / "a" / "icon.png", "");
  fs::create_directories(ext / "b");
  fs::create_directories(ext / ".installing-x");
  Json listed = Json::array();
  const Json all = d.call("list_installed", Json::object())["ok"];
  for (const auto& e : all) {
    if (e["id"] == "a" || e["id"] == "b") listed.push_back(e);  // the built-in ones are there too
  }
  ASSERT_EQ(listed.size(), 2u) << all;
  // The id is the folder's name and not the one in the manifest, while the name on the next line
  // does come from the manifest.
  EXPECT_EQ(listed[0]["id"], "a");
  EXPECT_EQ(listed[0]["name"], "Alpha");
  EXPECT_EQ(listed[0]["tags"], Json::array({"x"}));
  // Both icons are present, so this settles that the PNG comes before the SVG.
  EXPECT_EQ(listed[0]["icon_path"], (ext / "a" / "icon.png").string());
  EXPECT_EQ(listed[0]["ui_entry"], (ext / "a" / "ui" / "main.js").string());  // the entry outside is ignored
  EXPECT_EQ(listed[0]["manifest_unreadable"], false);
  // A folder without a manifest is still listed, under its own name and with `manifest_unreadable`
  // set, so that the user can see it and act on it.
  EXPECT_EQ(listed[1], Json({{"id", "b"},
                             {"name", "b"},
                             {"version", ""},
                             {"description", nullptr},
                             {"category", nullptr},
                             {"tags", Json::array()},
                             {"icon_path", nullptr},
                             {"ui_entry", nullptr},
                             {"manifest_unreadable", true}}));

  EXPECT_EQ(d.call("set_store_address", {{"address", " 127.0.0.1:4000/ "}})["ok"], "http://127.0.0.1:4000");
  EXPECT_EQ(read_all(ext / ".vorn-store-address"), "http://127.0.0.1:4000");
  EXPECT_EQ(d.call("store_address", Json::object())["ok"], "http://127.0.0.1:4000");
  // The stored text is checked again on reading: an address that could not have been set through
  // the command answers null.
  write_all(ext / ".vorn-store-address", "ftp://bad");
  EXPECT_EQ(d.call("store_address", Json::object())["ok"], nullptr);

  OneAnswerServer server("not a zip");
  // The digest is well formed but does not fit the body, and the error quotes it as it was given.
  Json upper = d.call("install_remote_extension",
                      {{"id", "a"}, {"version", "1"}, {"url", server.url()}, {"expectedHash", std::string(64, 'A')}});
  ASSERT_TRUE(upper.contains("err")) << upper;
  EXPECT_TRUE(upper["err"].get<std::string>().starts_with("Hash mismatch! Expected " + std::string(64, 'A') + ", got "))
      << upper;
  // The right digest of a body that is no package: the installer's text, and no staging folder.
  const std::string got = upper["err"].get<std::string>().substr(upper["err"].get<std::string>().size() - 64);
  // With the right digest the download gets past the hash check, and the error now comes from
  // opening the archive.
  Json bad =
      d.call("install_remote_extension", {{"id", "a"}, {"version", "1"}, {"url", server.url()}, {"expectedHash", got}});
  ASSERT_TRUE(bad.contains("err"));
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("Not an extension archive")) << bad;
  // Another scheme than HTTP fails as a download error, before the digest plays a part.
  Json refused = d.call("install_remote_extension",
                        {{"id", "a"}, {"version", "1"}, {"url", "file:///etc/passwd"}, {"expectedHash", got}});
  ASSERT_TRUE(refused.contains("err"));
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("Failed to download extension: ")) << refused;
}

// The order of the rows matters here, as the checks further down pick an agent by its position.
TEST(Agents, SixRowsInOrderWithTargetsWhereThereAreAny) {
  Desktop d;
  Json rows = d.call("detect_local_agents", Json::object())["ok"];
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> ids = {"claude", "claude-desktop", "cursor", "copilot", "opencode", "gemini"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i]["id"], ids[i]);
    EXPECT_EQ(rows[i]["installed"], false);
    EXPECT_EQ(rows[i]["skill_installed"], false);
    // Cursor and Copilot have no global place for the skill, so their target is null; the other
    // four have a path.
    EXPECT_EQ(rows[i]["global_target"].is_null(), ids[i] == "cursor" || ids[i] == "copilot") << ids[i];
  }
  fs::create_directories(d.home() / ".config" / "opencode");
  // The opening marker alone counts as an installed skill, even with no closing marker after it.
  write_all(d.home() / ".config" / "opencode" / "AGENTS.md", "<!-- BEGIN VORN SKILL -->\nno end");
  rows = d.call("detect_local_agents", Json::object())["ok"];
  EXPECT_EQ(rows[4]["installed"], true);
  EXPECT_EQ(rows[4]["skill_installed"], true);
  Json written = d.call("install_agent_skill", {{"agent", "gemini"}});
  ASSERT_TRUE(written.contains("ok")) << written;
  // The answer is the path that was written. The agent's folder was not prepared by the test, so
  // the command does not depend on finding it.
  EXPECT_EQ(written["ok"], (d.home() / ".gemini" / "GEMINI.md").string());
  EXPECT_EQ(d.call("detect_local_agents", Json::object())["ok"][5]["skill_installed"], true);
  EXPECT_EQ(d.call("remove_agent_skill", {{"agent", "gemini"}})["ok"], nullptr);
}

}  // namespace
