#include "watcher/reconciler.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crdt/bridge.hpp"
#include "crdt/content_hash.hpp"
#include "crdt/document.hpp"
#include "crdt/state_file.hpp"
#include "platform/files.hpp"
#include "support/temp_space.hpp"
#include "util/log.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/file_ids.hpp"
#include "workspace/file_kind.hpp"
#include "workspace/hasher.hpp"
#include "workspace/manifest.hpp"

using namespace vorn;
using namespace vorn::watcher;
using workspace::SpaceManifest;
using workspace::fast_hash;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpaceId = "space-1";

std::string content_hash_hex(std::string_view bytes) { return workspace::hex_lower(crdt::compute_content_hash(bytes)); }

std::vector<std::string> shown(const std::vector<WorkspaceEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

SpaceManifest fresh_manifest() {
  SpaceManifest m;
  m.space_id = std::string(kSpaceId);
  return m;
}

class ReconcilerTest : public ::testing::Test {
 protected:
  std::vector<std::string> pass(workspace::AntiLoop* anti_loop = nullptr) {
    auto events = reconcile_space(space.root(), manifest, anti_loop);
    EXPECT_TRUE(events) << events.error().message;
    return events ? shown(*events) : std::vector<std::string>{};
  }

  SpaceManifest on_disk() const {
    auto m = SpaceManifest::load(space.root());
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : SpaceManifest{};
  }

  fs::path state_file(const std::string& id) const { return **crdt::sidecar_path(space.root(), id); }

  // Moves a file's modification time by `seconds` (the gate compares whole seconds).
  void shift_mtime(const std::string& relative, int seconds) const {
    auto p = space.root() / relative;
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
  }

  test_support::TempSpace space;
  SpaceManifest manifest = fresh_manifest();
};

TEST_F(ReconcilerTest, FirstPassCreatesEveryVisibleFileAndSecondPassReportsNothing) {
  space.write("a.txt", "alpha");
  space.write("notes/b.md", "beta\r\n");
  space.write(".env", "hidden");
  space.write("notes/.cache/c.txt", "hidden folder");
  space.write(".vorn/stray.txt", "metadata");

  EXPECT_EQ(pass(), (std::vector<std::string>{"Created(a.txt)", "Created(notes/b.md)"}));
  SpaceManifest saved = on_disk();
  EXPECT_EQ(manifest, saved);
  EXPECT_EQ(saved.space_id, kSpaceId);
  ASSERT_EQ(saved.files.size(), 2u);
  const std::regex id_shape("^[0-9a-f]{8}-[0-9]{10}$");
  for (const auto& [path, text] :
       std::vector<std::pair<std::string, std::string>>{{"a.txt", "alpha"}, {"notes/b.md", "beta\r\n"}}) {
    const auto& meta = saved.files.at(path);
    EXPECT_TRUE(std::regex_match(meta.crdt_id, id_shape)) << meta.crdt_id;
    EXPECT_EQ(meta.size, text.size());
    EXPECT_EQ(meta.last_known_hash, fast_hash(text.size(), text));
    EXPECT_EQ(meta.fast_hash, meta.last_known_hash);
    EXPECT_EQ(meta.content_hash, content_hash_hex(text));
    auto bytes = platform::read_file(state_file(meta.crdt_id));
    ASSERT_TRUE(bytes) << path;
    auto doc = crdt::from_state(crdt::Bytes(bytes->begin(), bytes->end()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(crdt::document_text(*doc), "alpha" == text ? "alpha" : "beta\n");
  }
  EXPECT_NE(saved.files.at("a.txt").crdt_id, saved.files.at("notes/b.md").crdt_id);

  log::Capture capture;
  log::set_level(log::Level::Debug);  // the per-file lines are built only when debug is on
  EXPECT_TRUE(pass().empty());
  log::set_level(log::Level::Info);
  EXPECT_EQ(capture.count_code("reconcile_gate_closed"), 2u);
  SpaceManifest again = on_disk();
  for (const auto& [path, meta] : again.files) {
    EXPECT_TRUE(meta.fast_hash.empty()) << path;
    EXPECT_EQ(meta.crdt_id, saved.files.at(path).crdt_id);
    EXPECT_EQ(meta.last_known_hash, saved.files.at(path).last_known_hash);
  }
}

// With a folder memory, an empty folder new since the last pass is reported after the file
// events; a folder that holds files, one already there at the first pass, and dot folders are not.
// A gone folder that held no file is reported too (the top one of a gone tree); one that held
// files is not (its files' deletions are).
TEST_F(ReconcilerTest, EmptyFoldersNewSinceTheLastPassAreReported) {
  fs::create_directories(space.root() / "old/empty");
  space.write("a.txt", "alpha");
  watcher::FolderMemory memory;
  watcher::PassOptions options;
  options.folders = &memory;
  auto run = [&] {
    auto events = reconcile_space(space.root(), manifest, nullptr, options);
    EXPECT_TRUE(events) << events.error().message;
    return events ? shown(*events) : std::vector<std::string>{};
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"Created(a.txt)"}));
  fs::create_directories(space.root() / "made/deep/er");
  fs::create_directories(space.root() / "plain");
  fs::create_directories(space.root() / ".hidden");
  space.write("full/b.txt", "beta");
  EXPECT_EQ(run(),
            (std::vector<std::string>{"Created(full/b.txt)", "FolderCreated(made/deep/er)", "FolderCreated(plain)"}));
  EXPECT_TRUE(run().empty());
  // A folder renamed is new under its new name and gone under its old one; emptied folders are
  // not new.
  fs::rename(space.root() / "plain", space.root() / "moved");
  fs::remove(space.root() / "full/b.txt");
  EXPECT_EQ(run(), (std::vector<std::string>{"Deleted(full/b.txt)", "FolderCreated(moved)", "FolderDeleted(plain)"}));
  // Gone: a tree of empty folders (its top one), an empty folder there at the first pass, and a
  // folder that held a file at the last pass (not reported: its file's deletion is).
  space.write("kept/c.txt", "gamma");
  EXPECT_EQ(run(), (std::vector<std::string>{"Created(kept/c.txt)"}));
  fs::remove_all(space.root() / "made");
  fs::remove(space.root() / "old/empty");
  fs::remove_all(space.root() / "kept");
  EXPECT_EQ(run(),
            (std::vector<std::string>{"Deleted(kept/c.txt)", "FolderDeleted(made)", "FolderDeleted(old/empty)"}));
  EXPECT_TRUE(run().empty());
}

// A state file left under the id a new file is about to get (a pass cut short after it wrote
// it) is not overwritten by a seeded document: the file's document is that state brought up to
// the disk's text, as loading any file gives it.
TEST_F(ReconcilerTest, AStateFileAlreadyUnderANewFilesIdIsTakenIntoItsDocument) {
  const std::string taken = workspace::next_file_id(space.root());
  const auto dash = taken.rfind('-');
  char next[16];
  std::snprintf(next, sizeof next, "%010llu", std::stoull(taken.substr(dash + 1)) + 1);
  const std::string id = taken.substr(0, dash + 1) + next;
  crdt::Document left(4242);
  left.doc.transact([&] { (void)left.text().insert(0, "text of a pass cut short"); });
  const crdt::Bytes left_state = crdt::encode_document_state(left);
  fs::create_directories(state_file(id).parent_path());
  ASSERT_TRUE(platform::atomic_write(
      state_file(id), std::string_view(reinterpret_cast<const char*>(left_state.data()), left_state.size())));
  space.write("a.md", "text on the disk");
  auto expected = crdt::load_document_for_bytes("text on the disk", space.root() / "a.md", space.root(), id);
  ASSERT_TRUE(expected);

  EXPECT_EQ(pass(), (std::vector<std::string>{"Created(a.md)"}));
  ASSERT_EQ(manifest.files.at("a.md").crdt_id, id);
  auto bytes = platform::read_file(state_file(id));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(crdt::Bytes(bytes->begin(), bytes->end()), crdt::encode_document_state(*expected));
  auto doc = crdt::from_state(crdt::Bytes(bytes->begin(), bytes->end()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(crdt::document_text(*doc), "text on the disk");
  EXPECT_NE(crdt::Bytes(bytes->begin(), bytes->end()),
            crdt::encode_document_state(*crdt::seed_document_for_bytes("text on the disk", space.root() / "a.md")));
}

TEST_F(ReconcilerTest, TouchingWithoutChangeReportsNothingAndEditsAreModified) {
  space.write("a.txt", "same");
  space.write("b.txt", "short");
  pass();
  const auto before = on_disk().files.at("a.txt");

  shift_mtime("a.txt", 10);
  log::Capture capture;
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(capture.count_code("reconcile_hash_match"), 1u);
  const auto after = on_disk().files.at("a.txt");
  EXPECT_GT(after.updated_at, before.updated_at);
  EXPECT_EQ(after.crdt_id, before.crdt_id);

  space.write("b.txt", "longer now");
  EXPECT_EQ(pass(), (std::vector<std::string>{"Modified(b.txt)"}));
  EXPECT_EQ(on_disk().files.at("b.txt").last_known_hash, fast_hash(10, "longer now"));
  EXPECT_EQ(on_disk().files.at("b.txt").content_hash, content_hash_hex("longer now"));
}

// The fast hash covers the size and the first 64 KiB: an overwrite further in that keeps the size
// is told by the content hash.
TEST_F(ReconcilerTest, AnOverwritePastTheFastHashPrefixIsModified) {
  std::string text(200000, 'a');
  space.write("long.txt", text);
  pass();
  text.replace(150000, 5, "EDIT!");
  space.write("long.txt", text);
  shift_mtime("long.txt", 10);
  EXPECT_EQ(pass(), (std::vector<std::string>{"Modified(long.txt)"}));
  EXPECT_EQ(on_disk().files.at("long.txt").content_hash, content_hash_hex(text));
  shift_mtime("long.txt", 10);
  EXPECT_TRUE(pass().empty()) << "a touch without a change";
}

TEST_F(ReconcilerTest, RenameWhileNothingWatchedKeepsTheIdAndRecordsNoDeletion) {
  space.write("a.txt", "moving text");
  space.write("twin.txt", "twin");
  pass();
  const auto before = on_disk();
  const std::string id = before.files.at("a.txt").crdt_id;

  fs::create_directories(space.root() / "moved");
  fs::rename(space.root() / "a.txt", space.root() / "moved/b.txt");
  // Two new copies of one vanished file: only the first met is the rename.
  fs::rename(space.root() / "twin.txt", space.root() / "twin-a.txt");
  space.write("twin-b.txt", "twin");

  EXPECT_EQ(pass(), (std::vector<std::string>{"Renamed(a.txt -> moved/b.txt)", "Renamed(twin.txt -> twin-a.txt)",
                                              "Created(twin-b.txt)"}));
  const auto after = on_disk();
  EXPECT_EQ(after.files.at("moved/b.txt").crdt_id, id);
  EXPECT_EQ(after.files.at("twin-a.txt").crdt_id, before.files.at("twin.txt").crdt_id);
  EXPECT_NE(after.files.at("twin-b.txt").crdt_id, before.files.at("twin.txt").crdt_id);
  EXPECT_FALSE(after.files.contains("a.txt"));
  EXPECT_TRUE(after.deleted.empty());
  EXPECT_TRUE(fs::exists(state_file(id)));
}

TEST_F(ReconcilerTest, EventsComeAsRenamesDeletionsCreationsModifications) {
  space.write("m.txt", "modify me");
  space.write("d.txt", "delete me");
  space.write("r.txt", "rename me");
  pass();
  const auto before = on_disk();

  space.write("m.txt", "modified, longer");
  space.write("c.txt", "created");
  fs::remove(space.root() / "d.txt");
  fs::rename(space.root() / "r.txt", space.root() / "r2.txt");

  EXPECT_EQ(pass(), (std::vector<std::string>{"Renamed(r.txt -> r2.txt)", "Deleted(d.txt)", "Created(c.txt)",
                                              "Modified(m.txt)"}));
  const auto after = on_disk();
  ASSERT_TRUE(after.deleted.contains("d.txt"));
  EXPECT_EQ(after.deleted.at("d.txt").content_hash, content_hash_hex("delete me"));
  EXPECT_FALSE(fs::exists(state_file(before.files.at("d.txt").crdt_id)));
}

TEST_F(ReconcilerTest, DeletionWithoutStoredHashTakesTheDocumentsText) {
  space.write("d.txt", "line one\r\nline two");
  pass();
  auto m = on_disk();
  const std::string id = m.files.at("d.txt").crdt_id;
  m.files.at("d.txt").content_hash.clear();
  ASSERT_TRUE(m.save(space.root()));

  fs::remove(space.root() / "d.txt");
  EXPECT_EQ(pass(), (std::vector<std::string>{"Deleted(d.txt)"}));
  EXPECT_EQ(on_disk().deleted.at("d.txt").content_hash, content_hash_hex("line one\nline two"));
  EXPECT_FALSE(fs::exists(state_file(id)));
}

TEST_F(ReconcilerTest, AFileIdFromAPeerNeverNamesAStateFileOutsideTheStatesFolder) {
  std::ofstream(space.dir() / "outside.crdt") << "not ours";
  auto m = fresh_manifest();
  workspace::FileMeta entry;
  entry.crdt_id = "../../../outside";
  m.files["gone.txt"] = entry;
  ASSERT_TRUE(m.save(space.root()));
  EXPECT_EQ(pass(), (std::vector<std::string>{"Deleted(gone.txt)"}));
  EXPECT_TRUE(fs::exists(space.dir() / "outside.crdt"));
}

TEST_F(ReconcilerTest, FileReplacedByFolderLeavesNoDeletionRecord) {
  space.write("x", "file first");
  pass();
  fs::remove(space.root() / "x");
  space.write("x/inner.txt", "now a folder");
  EXPECT_EQ(pass(), (std::vector<std::string>{"Deleted(x)", "Created(x/inner.txt)"}));
  EXPECT_FALSE(on_disk().deleted.contains("x"));
}

TEST_F(ReconcilerTest, OwnWritesOfTheSyncLayerAreTakenFromTheCredits) {
  space.write("a.txt", "peer text");
  space.write("b.txt", "peer text 2");
  pass();
  workspace::AntiLoop credits;
  const std::string a = (space.root() / "a.txt").string();
  const std::string b = (space.root() / "b.txt").string();
  credits.expect_write(a);
  credits.record_written_hash(a, fast_hash(9, "peer text"));
  // b's content no longer matches what the sync layer wrote; same size, same second.
  space.write("b.txt", "PEER text 2");
  credits.record_written_hash(b, fast_hash(11, "peer text 2"));

  log::Capture capture;
  EXPECT_EQ(pass(&credits), (std::vector<std::string>{"Modified(b.txt)"}));
  EXPECT_EQ(capture.count_code("reconcile_edited_after_sync_write"), 1u);
  EXPECT_FALSE(credits.has_written_hash(a));
  EXPECT_FALSE(credits.is_echo(a));  // taking the record used up the outstanding credit
  EXPECT_EQ(on_disk().files.at("b.txt").last_known_hash, fast_hash(11, "PEER text 2"));
}

// A file stored by content from its size alone, in a space the sync engine's watcher loop
// watches: its content hash is left to that loop's chunking, which reads the file anyway. Passes
// meanwhile do not read it for the hash, and cannot take a changed time for no change; once the
// loop has settled it without a hash, the next pass takes the hash itself.
TEST_F(ReconcilerTest, ALargeFilesContentHashIsLeftToTheChunkingWhileTheSyncLoopWatches) {
  std::string big(workspace::kDefaultMaxTextFileBytes + 4096, 'x');
  big.replace(5000000, 2, "\r\n");
  space.write("big.bin", big);
  workspace::AntiLoop credits;
  const std::string path = (space.root() / "big.bin").string();
  credits.watch(workspace::AntiLoop::Reader::Sync, space.root().string());
  EXPECT_EQ(pass(&credits), (std::vector<std::string>{"Created(big.bin)"}));
  EXPECT_TRUE(credits.content_hash_owed(path));
  EXPECT_EQ(on_disk().files.at("big.bin").content_hash, "");
  EXPECT_TRUE(pass(&credits).empty());
  EXPECT_EQ(on_disk().files.at("big.bin").content_hash, "") << "a pass read the file for the owed hash";
  // Changed past the prefix while the hash is owed: the chunking may have read it before.
  big.replace(6000000, 5, "EDIT!");
  space.write("big.bin", big);
  shift_mtime("big.bin", 10);
  EXPECT_EQ(pass(&credits), (std::vector<std::string>{"Modified(big.bin)"}));
  EXPECT_EQ(on_disk().files.at("big.bin").content_hash, "");
  credits.settle_content_hash(path);
  EXPECT_TRUE(pass(&credits).empty());
  EXPECT_EQ(on_disk().files.at("big.bin").content_hash, content_hash_hex(big));
  // A new file once the loop no longer watches: hashed by the pass, as without one.
  credits.unwatch(workspace::AntiLoop::Reader::Sync, space.root().string());
  space.write("other.bin", big);
  EXPECT_EQ(pass(&credits), (std::vector<std::string>{"Created(other.bin)"}));
  EXPECT_FALSE(credits.content_hash_owed((space.root() / "other.bin").string()));
  EXPECT_EQ(on_disk().files.at("other.bin").content_hash, content_hash_hex(big));
}

// The loop's last watch of a space ending drops the hashes still owed there: passes take them.
TEST(AntiLoopOwedHashes, GoWithTheLastSyncWatchOfTheirSpace) {
  workspace::AntiLoop credits;
  EXPECT_FALSE(credits.owe_content_hash("/s/a.bin")) << "owed with nobody to chunk it";
  credits.watch(workspace::AntiLoop::Reader::Frontend, "/s");
  EXPECT_FALSE(credits.owe_content_hash("/s/a.bin")) << "the front-end does not chunk";
  credits.watch(workspace::AntiLoop::Reader::Sync, "/s");
  credits.watch(workspace::AntiLoop::Reader::Sync, "/s");
  credits.watch(workspace::AntiLoop::Reader::Sync, "/t");
  EXPECT_TRUE(credits.owe_content_hash("/s/a.bin"));
  EXPECT_TRUE(credits.owe_content_hash("/t/b.bin"));
  credits.unwatch(workspace::AntiLoop::Reader::Sync, "/s");
  EXPECT_TRUE(credits.content_hash_owed("/s/a.bin")) << "one watch of /s is left";
  credits.unwatch(workspace::AntiLoop::Reader::Sync, "/s");
  EXPECT_FALSE(credits.content_hash_owed("/s/a.bin"));
  EXPECT_TRUE(credits.content_hash_owed("/t/b.bin"));
}

TEST_F(ReconcilerTest, AVanishedSpaceIsRefusedNotReadAsDeleted) {
  space.write("a.txt", "keep");
  pass();
  const auto saved = on_disk();

  // The metadata folder gone: refused, nothing re-created, the caller's copy untouched.
  fs::rename(space.root() / ".vorn", space.dir() / "vorn-aside");
  auto refused = reconcile_space(space.root(), manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReconcileError::Kind::VornMissing);
  EXPECT_FALSE(fs::exists(space.root() / ".vorn"));
  EXPECT_EQ(manifest, saved);

  // The whole space folder gone (an unmounted share): refused, and not re-created.
  fs::rename(space.dir() / "vorn-aside", space.root() / ".vorn");
  fs::rename(space.root(), space.dir() / "elsewhere");
  auto gone = reconcile_space(space.root(), manifest);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ReconcileError::Kind::SpaceMissing);
  EXPECT_FALSE(fs::exists(space.root()));

  fs::rename(space.dir() / "elsewhere", space.root());
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(on_disk().deleted.empty());
}

TEST_F(ReconcilerTest, UnreadableManifestRefusesThePass) {
  space.write("a.txt", "x");
  platform::replace_file(workspace::manifest_path(space.root()), "{ not json");
  auto refused = reconcile_space(space.root(), manifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReconcileError::Kind::ManifestUnreadable);
  EXPECT_EQ(manifest.files.size(), 0u);
}

TEST_F(ReconcilerTest, AFailedSaveIsLoggedAndTheNextPassStartsFromTheDisk) {
  space.write("a.txt", "alpha");
  std::ofstream(space.root() / ".vorn/states") << "a file where the states folder belongs";
  log::Capture capture;
  EXPECT_EQ(pass(), (std::vector<std::string>{"Created(a.txt)"}));
  EXPECT_EQ(capture.count_code("manifest_save_failed"), 1u);
  EXPECT_FALSE(fs::exists(workspace::manifest_path(space.root())));
  EXPECT_TRUE(manifest.files.contains("a.txt"));  // the pass's own result

  fs::remove(space.root() / ".vorn/states");
  EXPECT_EQ(pass(), (std::vector<std::string>{"Created(a.txt)"}));
  EXPECT_TRUE(on_disk().files.contains("a.txt"));
}

// Another writer (sync applying a peer's change) saves the manifest between the pass's listing
// and its save: what that writer did stands, and the pass's own findings are kept.
class ReconcileWhileAnotherWriterSaves : public ReconcilerTest {
 protected:
  // Runs a pass whose listing is followed by `meanwhile`, which edits the manifest under its lock.
  std::vector<std::string> pass_with(const std::function<void(SpaceManifest&)>& meanwhile,
                                     workspace::AntiLoop* anti_loop = nullptr) {
    PassOptions options;
    options.after_listing = [&] {
      auto lock = workspace::ManifestLock::acquire(space.root());
      ASSERT_TRUE(lock);
      auto m = SpaceManifest::load_or_new(space.root(), kSpaceId);
      ASSERT_TRUE(m);
      meanwhile(*m);
      ASSERT_TRUE(m->save(space.root()));
    };
    auto events = reconcile_space(space.root(), manifest, anti_loop, options);
    EXPECT_TRUE(events) << events.error().message;
    return events ? shown(*events) : std::vector<std::string>{};
  }

  static void move_entry(SpaceManifest& m, const std::string& from, const std::string& to) {
    auto node = m.files.extract(from);
    ASSERT_FALSE(node.empty()) << from;
    node.key() = to;
    m.files.insert(std::move(node));
  }

  std::vector<std::string> manifest_paths() const {
    std::vector<std::string> out;
    for (const auto& [path, meta] : on_disk().files) out.push_back(path);
    return out;
  }
};

TEST_F(ReconcileWhileAnotherWriterSaves, ItsRenamesAndDeletionsAreNotUndone) {
  space.write("moved.txt", "renamed by a peer");
  space.write("gone.txt", "deleted by a peer");
  space.write("mine.txt", "deleted here");
  space.write("kept.txt", "kept");
  pass();
  const std::string moved_id = on_disk().files.at("moved.txt").crdt_id;
  fs::remove(space.root() / "mine.txt");
  space.write("new.txt", "created here");

  const auto events = pass_with([&](SpaceManifest& m) {
    fs::rename(space.root() / "moved.txt", space.root() / "renamed.txt");
    move_entry(m, "moved.txt", "renamed.txt");
    fs::remove(space.root() / "gone.txt");
    m.files.erase("gone.txt");
    m.record_deletion("gone.txt", std::nullopt, 1);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"Deleted(mine.txt)", "Created(new.txt)"}));
  EXPECT_EQ(manifest_paths(), (std::vector<std::string>{"kept.txt", "new.txt", "renamed.txt"}));
  const auto after = on_disk();
  EXPECT_EQ(after.files.at("renamed.txt").crdt_id, moved_id);
  EXPECT_TRUE(after.deleted.contains("gone.txt"));
  EXPECT_TRUE(after.deleted.contains("mine.txt"));
  // Nothing is left over for the next pass to report as deleted.
  EXPECT_EQ(pass(), std::vector<std::string>{});
  EXPECT_FALSE(on_disk().deleted.contains("moved.txt"));
}

TEST_F(ReconcileWhileAnotherWriterSaves, APathNewInThePassNeverTakesAnIdAnotherPathHolds) {
  space.write("a.txt", "one file");
  pass();
  const auto before = on_disk();
  fs::rename(space.root() / "a.txt", space.root() / "a2.txt");
  // The writer renames the entry to a path that is not on disk (a peer's rename of a file it
  // still had there).
  const auto events = pass_with([&](SpaceManifest& m) { move_entry(m, "a.txt", "a3.txt"); });
  EXPECT_EQ(events, (std::vector<std::string>{"Renamed(a.txt -> a2.txt)"}));
  const auto after = on_disk();
  EXPECT_EQ(manifest_paths(), std::vector<std::string>{"a3.txt"});
  EXPECT_EQ(after.files.at("a3.txt").crdt_id, before.files.at("a.txt").crdt_id);
  // The next pass finds the one file where it is.
  EXPECT_EQ(pass(), (std::vector<std::string>{"Renamed(a3.txt -> a2.txt)"}));
}

// A peer's rename and a change of the same file land on disk before the listing, and the
// writer moves the entry after it: the pass sees the old name gone and a new file it cannot match
// by content. The file was moved, not deleted: no deletion record, and the moved file keeps its
// id and its state file.
// The chunking records a hash the pass left to it while the pass runs: the pass, which has none
// for the file, keeps it.
TEST_F(ReconcileWhileAnotherWriterSaves, AContentHashItRecordsForTheSameFileIsKept) {
  const std::string big(workspace::kDefaultMaxTextFileBytes + 1, 'y');
  space.write("big.bin", big);
  workspace::AntiLoop credits;
  credits.watch(workspace::AntiLoop::Reader::Sync, space.root().string());
  EXPECT_EQ(pass(&credits), (std::vector<std::string>{"Created(big.bin)"}));
  space.write("small.txt", "new\n");
  const auto record = [&](SpaceManifest& m) { m.files.at("big.bin").content_hash = content_hash_hex(big); };
  EXPECT_EQ(pass_with(record, &credits), (std::vector<std::string>{"Created(small.txt)"}));
  EXPECT_EQ(on_disk().files.at("big.bin").content_hash, content_hash_hex(big));
}

TEST_F(ReconcileWhileAnotherWriterSaves, AMoveOnDiskTheWriterRecordsLaterIsNoDeletion) {
  space.write("f4.md", "before\n");
  pass();
  const std::string id = on_disk().files.at("f4.md").crdt_id;
  const auto state_file = crdt::sidecar_path(space.root(), id);
  ASSERT_TRUE(state_file && *state_file);
  ASSERT_TRUE(fs::exists(**state_file));
  fs::rename(space.root() / "f4.md", space.root() / "f6.md");
  space.write("f6.md", "before\nand an edit from the other device\n");
  (void)pass_with([&](SpaceManifest& m) { move_entry(m, "f4.md", "f6.md"); });
  const auto after = on_disk();
  EXPECT_EQ(manifest_paths(), std::vector<std::string>{"f6.md"});
  EXPECT_EQ(after.files.at("f6.md").crdt_id, id);
  EXPECT_FALSE(after.deleted.contains("f4.md"));
  EXPECT_TRUE(fs::exists(**state_file)) << "the moved file's history was removed";
  // A real deletion found by the same kind of pass is still recorded, with its state file gone.
  fs::remove(space.root() / "f6.md");
  space.write("other.md", "x");
  (void)pass_with([](SpaceManifest&) {});  // the writer saves an unchanged manifest
  EXPECT_TRUE(on_disk().deleted.contains("f6.md"));
  EXPECT_FALSE(fs::exists(**state_file));
}

TEST(ContentHash, StreamsCrLfAcrossChunkBordersLikeTheInMemoryHash) {
  test_support::TempSpace space;
  const std::string border(65535, 'x');
  const std::vector<std::string> cases = {"",
                                          "plain",
                                          "a\r\nb",
                                          "lone\rcr",
                                          "ends in cr\r",
                                          "\r\n\r\n",
                                          border + "\r\nnext",
                                          border + "\rnext",
                                          border + "\r",
                                          std::string(200000, 'y') + "\r\n"};
  for (const auto& text : cases) {
    space.write("f", text);
    FileMeta meta;
    meta.content_hash = "stale";
    refresh_content_hash(meta, space.root() / "f");
    EXPECT_EQ(meta.content_hash, content_hash_hex(text)) << text.size();
  }
  FileMeta missing;
  missing.content_hash = "stale";
  refresh_content_hash(missing, space.root() / "nope");
  EXPECT_EQ(missing.content_hash, "");
}

TEST(ParseHexHash, AcceptsExactly64HexDigitsOfEitherCase) {
  const std::string lower(64, 'a');
  auto parsed = parse_hex_hash("00ff" + std::string(56, '0') + "A1b2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0], 0x00);
  EXPECT_EQ((*parsed)[1], 0xff);
  EXPECT_EQ((*parsed)[30], 0xa1);
  EXPECT_EQ((*parsed)[31], 0xb2);
  EXPECT_TRUE(parse_hex_hash(lower));
  for (const auto& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(62, 'a') + " a"}) {
    EXPECT_FALSE(parse_hex_hash(bad)) << bad;
  }
}

TEST(ListSpaceFiles, SkipsHiddenNamesAndListsFoldersAndLinkedFiles) {
  test_support::TempSpace space;
  space.write("a.txt", "a");
  space.write("sub/deep/b.txt", "bb");
  space.write(".hidden/c.txt", "c");
  space.write("target.txt", "target");
  fs::create_symlink(space.root() / "target.txt", space.root() / "link.txt");
  fs::create_directory_symlink(space.root() / "sub", space.root() / "linkdir");
  auto listing = list_space_files(space.root());
  std::vector<std::string> files;
  for (const auto& [path, meta] : listing.files) files.push_back(path);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "link.txt", "sub/deep/b.txt", "target.txt"}));
  EXPECT_EQ(listing.files.at("sub/deep/b.txt").size, 2u);
  EXPECT_EQ(listing.folders, (std::set<std::string>{"linkdir", "sub", "sub/deep"}));
}

TEST(ListSpaceFiles, ATreeListedByManyThreadsIsTheWholeTree) {
  // Nested folders listed on several threads, and one folder with more names than one thread
  // looks at (its names are looked at afterwards, links among them): the listing is the tree's.
  test_support::TempSpace space;
  std::map<std::string, std::uint64_t> expected;
  std::set<std::string> folders;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 4; ++b) {
      const std::string dir = "a" + std::to_string(a) + "/b" + std::to_string(b);
      folders.insert("a" + std::to_string(a));
      folders.insert(dir);
      for (int f = 0; f < 5; ++f) {
        const std::string path = dir + "/f" + std::to_string(f) + ".txt";
        space.write(path, std::string(static_cast<std::size_t>(a + b + f), 'x'));
        expected[path] = static_cast<std::uint64_t>(a + b + f);
      }
    }
  }
  folders.insert("big");
  for (int i = 0; i < 9000; ++i) {
    const std::string path = "big/n" + std::to_string(i);
    space.write(path, std::string(static_cast<std::size_t>(i % 7), 'y'));
    expected[path] = static_cast<std::uint64_t>(i % 7);
  }
  fs::create_symlink(space.root() / "a0" / "b0" / "f4.txt", space.root() / "big" / "link");
  expected["big/link"] = 4;
  fs::create_directory_symlink(space.root() / "a1", space.root() / "big" / "linkdir");
  folders.insert("big/linkdir");
  space.write("big/.hidden", "h");
  auto listing = list_space_files(space.root());
  std::map<std::string, std::uint64_t> found;
  for (const auto& [path, meta] : listing.files) found[path] = meta.size;
  EXPECT_EQ(found, expected);
  EXPECT_EQ(listing.folders, folders);
}

// The same tree reconciled by one thread and by several: the same events in the same order, the
// same entries (ids alike but for the per-space prefix of the id blocks) and the same state files.
TEST(ReconcileWorkers, OneThreadAndManyGiveTheSamePass) {
  constexpr int kFiles = 2000;
  test_support::TempSpace one, many;
  SpaceManifest m_one = fresh_manifest(), m_many = fresh_manifest();
  auto both = [&](const std::function<void(const test_support::TempSpace&)>& change) {
    change(one);
    change(many);
  };
  both([&](const test_support::TempSpace& s) {
    for (int i = 0; i < kFiles; ++i) {
      // Some contents repeat, one file has CR LF line ends and one is no UTF-8 text (no document).
      std::string text =
          "file " + std::to_string(i % 1900) + "\n" + std::string(static_cast<std::size_t>(i % 300), 'x');
      if (i == 7) text = "crlf\r\nline\r\n";
      if (i == 8) text = "\xff\xfe not text";
      s.write("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", text);
    }
  });
  // Ids without the prefix of their block, times left out.
  auto normalised = [](SpaceManifest m) {
    for (auto& [path, f] : m.files) {
      f.updated_at = 0;
      f.crdt_id = f.crdt_id.substr(f.crdt_id.find('-') + 1);
    }
    for (auto& [path, d] : m.deleted) d.deleted_at = 0;
    return m;
  };
  auto compare_passes = [&](const char* which) {
    auto a = reconcile_space(one.root(), m_one, nullptr, PassOptions{.workers = 1});
    auto b = reconcile_space(many.root(), m_many, nullptr, PassOptions{.workers = 8});
    ASSERT_TRUE(a && b) << which;
    EXPECT_EQ(shown(*a), shown(*b)) << which;
    EXPECT_FALSE(a->empty()) << which;
    EXPECT_EQ(normalised(m_one), normalised(m_many)) << which;
    int states = 0;
    for (const auto& [path, f] : m_one.files) {
      const auto& other = m_many.files.at(path);
      auto sa = platform::read_file(**crdt::sidecar_path(one.root(), f.crdt_id));
      auto sb = platform::read_file(**crdt::sidecar_path(many.root(), other.crdt_id));
      ASSERT_EQ(sa.has_value(), sb.has_value()) << which << " " << path;
      if (!sa) continue;
      EXPECT_EQ(*sa, *sb) << which << " " << path;
      ++states;
    }
    EXPECT_GT(states, kFiles - 100) << which;
  };
  compare_passes("first pass");

  // Renames (two new copies of one vanished file: only the first becomes the rename), deletions
  // and creations.
  both([&](const test_support::TempSpace& s) {
    for (int i = 100; i < 150; ++i)
      fs::rename(s.root() / "d1" / ("f" + std::to_string(i) + ".txt"),
                 s.root() / "d1" / ("g" + std::to_string(i) + ".txt"));
    fs::copy_file(s.root() / "d2/f200.txt", s.root() / "copy-a.txt");
    fs::copy_file(s.root() / "d2/f200.txt", s.root() / "copy-b.txt");
    fs::remove(s.root() / "d2/f200.txt");
    for (int i = 300; i < 350; ++i) fs::remove(s.root() / "d3" / ("f" + std::to_string(i) + ".txt"));
    for (int i = 0; i < 100; ++i) s.write("new/n" + std::to_string(i) + ".txt", "new " + std::to_string(i));
  });
  compare_passes("second pass");
}

}  // namespace
