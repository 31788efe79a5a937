// Renaming files and folders inside a space.

#include <gtest/gtest.h>

#include "support/events.hpp"
#include "support/test_support.hpp"
#include "support/workspace.hpp"
#include "sync/session/handshake.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"
#include "workspace/operations.hpp"

namespace vorn::workspace {
namespace {

using test::EventLog;
using test::make_space;
using test::read_all;
using test::TempDir;
using test::write_all;

class Rename : public ::testing::Test {
 protected:
  TempDir space;
  EventLog events;
  // Blobs lie flat in this one folder: a slash in the relative path becomes %2F in the blob name,
  // so no subfolders are needed.
  std::filesystem::path crdt_dir() const { return space.path() / ".vorn" / "crdt"; }

  void SetUp() override {
    make_space(space.path(), "space-1", "Notes");
    write_all(space.path() / "notes" / "a.md", "text\n");
    SpaceManifest manifest;
    manifest.space_id = "space-1";
    FileMeta meta;
    // Matches the note written above: four letters and a newline make 5 bytes.
    meta.size = 5;
    meta.crdt_id = "0badc0de-0000000001";
    manifest.files["notes/a.md"] = meta;
    // A fatal failure in SetUp keeps the test body from running, so no test works on a half-built
    // space.
    ASSERT_TRUE(manifest.save(space.path()).has_value());
    write_all(crdt_dir() / "notes%2Fa.md.yjs", "blob");
  }

  // Hands over the recorder's sink, so that the events of a rename can be counted afterwards, and
  // returns the error text for exact comparison.
  std::expected<void, std::string> rename(const std::string& from, const std::string& to) {
    return workspace::rename_file_in_space(events.sink(), space.str(), "space-1", from, to);
  }
  // Loads from disk on each call, so a test sees what the rename saved. The result has two layers,
  // and value() throws if either is empty.
  SpaceManifest manifest() const { return SpaceManifest::load(space.path()).value().value(); }
};

TEST_F(Rename, KeepsTheIdentityMovesTheBlobAndTellsTheFrontEnd) {
  ASSERT_TRUE(rename("notes/a.md", "notes/b.md").has_value());
  const auto m = manifest();
  EXPECT_FALSE(m.files.contains("notes/a.md"));
  ASSERT_TRUE(m.files.contains("notes/b.md"));
  // The same id under the new key shows that the entry was carried over and not made anew.
  EXPECT_EQ(m.files.at("notes/b.md").crdt_id, "0badc0de-0000000001");
  EXPECT_FALSE(std::filesystem::exists(crdt_dir() / "notes%2Fa.md.yjs"));
  EXPECT_EQ(read_all(crdt_dir() / "notes%2Fb.md.yjs"), "blob");
  EXPECT_EQ(read_all(space.path() / "notes" / "b.md"), "text\n");
  EXPECT_FALSE(std::filesystem::exists(space.path() / "notes" / "a.md"));
  // Fatal, because the next line reads element 0. The event carries absolute paths although the
  // rename was asked for with relative ones.
  ASSERT_EQ(events.count("workspace-file-renamed"), 1u);
  EXPECT_EQ(events.of("workspace-file-renamed")[0], (util::Json{{"oldPath", (space.path() / "notes/a.md").string()},
                                                                {"newPath", (space.path() / "notes/b.md").string()}}));
  // Escaping works on bytes, not characters: the space gives %20, the slash %2F and ü its two
  // UTF-8 bytes %C3%BC, while ~ and the dot stay as they are.
  EXPECT_EQ(workspace::crdt_blob_name("a b/ü~.md"), "a%20b%2F%C3%BC~.md.yjs");
}

TEST_F(Rename, AFileTheManifestDoesNotKnowIsRenamedWithAWarning) {
  write_all(space.path() / "loose.md", "x");
  // Has to exist before the rename, or the warning would be logged with nobody recording it.
  log::Capture capture;
  ASSERT_TRUE(rename("loose.md", "tight.md").has_value());
  bool warned = false;
  // Other messages may be logged too, so one match anywhere among the entries is enough.
  for (const auto& e : capture.entries()) warned |= e.message == "File not found in manifest during rename: loose.md";
  EXPECT_TRUE(warned);
  // The file moves on disk, but the rename does not adopt it into the manifest.
  EXPECT_FALSE(manifest().files.contains("tight.md"));
  EXPECT_TRUE(std::filesystem::exists(space.path() / "tight.md"));
}

TEST_F(Rename, RefusalsLeaveEverythingInPlace) {
  // This file is on disk but not in the manifest, so the first refusal below has to come from
  // looking at the disk.
  write_all(space.path() / "notes" / "b.md", "other");
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"notes/a.md", "notes/b.md"}, "Target path already exists: notes/b.md"},
      {{"notes/none.md", "notes/c.md"}, "Source file does not exist: notes/none.md"},
      {{"notes/a.md", "../x.md"}, "refusing to rename to ../x.md: parent-directory (`..`) component"},
      {{"notes/a.md", ".vorn/x.md"}, "refusing to rename to .vorn/x.md: Vorn's own `.vorn` folder"},
      {{"", "notes/c.md"}, "refusing to rename : empty path"},
  };
  // The cases share one space, so a rename that went through by mistake would also upset the cases
  // after it.
  for (const auto& [paths, error] : cases) {
    EXPECT_EQ(rename(paths.first, paths.second).error(), error);
  }
  // A manifest that exists but cannot be read is never replaced.
  write_all(space.path() / ".vorn" / "space-manifest.json", "{not json");
  // The source exists and the target is free, which leaves the damaged manifest as the only ground
  // for refusal.
  auto refused = rename("notes/a.md", "notes/c.md");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().starts_with("refusing to rename notes/a.md: space-manifest.json exists but could not be read"))
      << refused.error();
  EXPECT_EQ(read_all(space.path() / ".vorn" / "space-manifest.json"), "{not json");
  EXPECT_TRUE(std::filesystem::exists(space.path() / "notes" / "a.md"));
  EXPECT_TRUE(std::filesystem::exists(crdt_dir() / "notes%2Fa.md.yjs"));
  // Covers all six refused renames of this test: the five in the table and the one with the
  // damaged manifest.
  EXPECT_EQ(events.count("workspace-file-renamed"), 0u);
}

TEST_F(Rename, ANameARunningHandshakeIsBringingIsRefused) {
  sync::FileManifestEntry incoming;
  incoming.relative_path = "notes/b.md";
  // The guard announces notes/b.md as a file on its way. Nothing of that name is on disk yet, so
  // only the guard can cause the refusal.
  auto guard = sync::acquire_handshake_guard(space.path(), {}, {incoming});
  EXPECT_EQ(rename("notes/a.md", "notes/b.md").error(),
            "A connected device has a file named b.md and is sending it now; choose another name, or wait for it to "
            "arrive");
  // The same rename goes through once the guard is released, so the reservation lasts no longer
  // than the handshake.
  guard.release();
  EXPECT_TRUE(rename("notes/a.md", "notes/b.md").has_value());
}

TEST_F(Rename, ALinkedFolderCannotCarryANameOutOfTheSpace) {
  TempDir outside;
  // The target out/a.md has no parent-directory component and looks harmless as text; only
  // following the link shows that it leaves the space.
  std::filesystem::create_directory_symlink(outside.path(), space.path() / "out");
  EXPECT_EQ(rename("notes/a.md", "out/a.md").error(),
            "refusing to rename to out/a.md: the path leads out of the space");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST(FolderRenameMoves, MovesTheFolderAndWhatLiesBeneathOnly) {
  std::map<std::string, FileMeta> files{
      {"notes/a.md", {}}, {"notes/sub/b.md", {}}, {"notes2/c.md", {}}, {"notes", {}}, {"Notes/d.md", {}}};
  // The folder is passed both bare and with a slash. The bare form stands for the entry "notes"
  // itself, the slash form for what lies beneath: notes/sub/b.md swaps "notes/" for "docs/" and
  // becomes docs/sub/b.md. notes2/c.md shares only the bare letters and Notes/d.md differs in
  // case, so both stay.
  const auto moves = workspace::folder_rename_moves(files, "notes", "notes/", "docs", "docs/");
  EXPECT_EQ(moves, (std::vector<std::pair<std::string, std::string>>{
                       {"notes", "docs"}, {"notes/a.md", "docs/a.md"}, {"notes/sub/b.md", "docs/sub/b.md"}}));
}

}  // namespace
}  // namespace vorn::workspace
