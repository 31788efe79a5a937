// Safe operations inside a space, conflict copies and the line merge, paging of line files,
// watching, and the sheet command.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "commands/watch.hpp"
#include "core/transport.hpp"
#include "crdt/line_merge.hpp"
#include "desktop/harness.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "trash.hpp"
#include "util/log.hpp"
#include "watcher/engine.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/manifest.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Only `crdt_id` is set and the rest of FileMeta keeps its defaults. The id lets a test tell a
// moved entry from a fresh one: after a rename the new path must still carry the old id.
workspace::FileMeta meta_with_id(const std::string& id) {
  workspace::FileMeta m;
  m.crdt_id = id;
  return m;
}

// Replaces the whole `files` map of the manifest on disk and keeps whatever else `load_or_new`
// returned. The ASSERT macros need a void function and leave just this helper, so the calling test
// runs on after a failure here.
void put_manifest(const fs::path& root, std::map<std::string, workspace::FileMeta> files) {
  auto m = workspace::SpaceManifest::load_or_new(root, "space-1");
  ASSERT_TRUE(m.has_value());
  m->files = std::move(files);
  ASSERT_TRUE(m->save(root).has_value());
}

// Reads the manifest from disk on each call, so it shows what a command saved. A manifest that
// fails to load comes back as an empty map; a test that expects emptiness should therefore also
// load the manifest itself and assert that this worked.
std::map<std::string, workspace::FileMeta> manifest_files(const fs::path& root) {
  auto m = workspace::SpaceManifest::load_or_new(root, "space-1");
  return m ? m->files : std::map<std::string, workspace::FileMeta>{};
}

// std::map iterates in key order, so expected lists must be written sorted: "ab/z.md" comes before
// "b", and "b" before "b/x/y.md".
std::vector<std::string> keys(const std::map<std::string, workspace::FileMeta>& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

// Adds the two arguments shared by the safe commands to the ones a test gives. The space id has to
// match the one `put_manifest` and `manifest_files` load with.
Json safe_args(const fs::path& root, Json more) {
  more["spacePath"] = root.string();
  more["spaceId"] = "space-1";
  return more;
}

// The sibling "ab" starts with the same letter as the renamed "a". A rename that matched entries
// by bare prefix, without the slash, would carry "ab/z.md" along, so that file is the control in
// this test.
TEST(SafeOperations, FolderRenameMovesTheFolderAndItsEntriesOnly) {
  Desktop d;
  TempDir t("vorn-safe");
  const fs::path root = t.path();
  write_all(root / "a/x/y.md", "y");
  write_all(root / "ab/z.md", "z");
  put_manifest(root, {{"a", meta_with_id("A")}, {"a/x/y.md", meta_with_id("Y")}, {"ab/z.md", meta_with_id("Z")}});
  // The stored CRDT blob is named after the relative path with each slash written as %2F. It has
  // to follow the rename, from a%2Fx%2Fy.md.yjs to b%2Fx%2Fy.md.yjs, or the file at its new path
  // would no longer find its stored state.
  write_all(root / ".vorn/crdt/a%2Fx%2Fy.md.yjs", "blob");

  EXPECT_EQ(answer(d, "rename_folder_safe", safe_args(root, {{"oldRelPath", "a"}, {"newRelPath", "b"}})), ok(nullptr));
  EXPECT_EQ(keys(manifest_files(root)), (std::vector<std::string>{"ab/z.md", "b", "b/x/y.md"}));
  EXPECT_EQ(manifest_files(root)["b/x/y.md"].crdt_id, "Y");
  {
    // Each moved entry carries the RenameRecord that peers missing the announcement learn from.
    auto m = workspace::SpaceManifest::load_or_new(root, "space-1");
    ASSERT_TRUE(m);
    // Two entries moved, the folder's own and the file's, so there are two records, keyed by crdt
    // id. "ab/z.md" stayed where it was and adds none.
    EXPECT_EQ(m->renamed.size(), 2u);
    ASSERT_TRUE(m->renamed.contains("Y"));
    EXPECT_EQ(m->renamed.at("Y").from, "a/x/y.md");
    EXPECT_EQ(m->renamed.at("Y").to, "b/x/y.md");
    EXPECT_EQ(m->renamed.at("Y").seq, 1u);
  }
  EXPECT_TRUE(fs::exists(root / "b/x/y.md"));
  EXPECT_TRUE(fs::exists(root / ".vorn/crdt/b%2Fx%2Fy.md.yjs"));
  // The event carries absolute paths, while the command was given paths relative to the space.
  const Json folder_renamed = {{"oldPath", t.str() + "/a"}, {"newPath", t.str() + "/b"}};
  EXPECT_EQ(d.events("workspace-folder-renamed"), std::vector<Json>{folder_renamed});

  // These run after the rename above, so "b" exists and "a" is gone. Each row breaks one rule:
  // target taken, source missing, source not a folder, path climbing out of the space, target
  // inside `.vorn`.
  const std::vector<std::pair<Json, Json>> refusals = {
      {{{"oldRelPath", "b"}, {"newRelPath", "ab"}}, err("Target path already exists: ab")},
      {{{"oldRelPath", "nope"}, {"newRelPath", "c"}}, err("Source folder does not exist: nope")},
      {{{"oldRelPath", "ab/z.md"}, {"newRelPath", "c"}}, err("Source path is not a directory: ab/z.md")},
      {{{"oldRelPath", "../x"}, {"newRelPath", "c"}},
       err("refusing to rename ../x: parent-directory (`..`) component")},
      {{{"oldRelPath", "b"}, {"newRelPath", ".vorn/x"}},
       err("refusing to rename to .vorn/x: Vorn's own `.vorn` folder")},
  };
  for (const auto& [args, expected] : refusals) {
    EXPECT_EQ(answer(d, "rename_folder_safe", safe_args(root, args)), expected) << args.dump();
  }
}

// A rename or deletion touches both the manifest and the disk, and the two must agree when the
// disk part fails. Each failing command is followed by a comparison of the manifest's files with
// the map stored at the start, so a half-done change shows at the command that caused it.
TEST(SafeOperations, AFailedDiskStepPutsTheManifestBack) {
  Desktop d;
  TempDir t("vorn-inject");
  const fs::path root = t.path();
  write_all(root / "a/y.md", "y");
  write_all(root / "f.md", "f");
  const std::map<std::string, workspace::FileMeta> before = {{"a/y.md", meta_with_id("Y")},
                                                             {"f.md", meta_with_id("F")}};
  put_manifest(root, before);

  // The disk rename fails: the target's folder is missing.
  Json renamed = answer(d, "rename_folder_safe", safe_args(root, {{"oldRelPath", "a"}, {"newRelPath", "gone/b"}}));
  EXPECT_EQ(renamed, err("No such file or directory (os error 2)"));
  EXPECT_EQ(manifest_files(root), before);
  EXPECT_TRUE(answer(d, "rename_file_safe", safe_args(root, {{"oldRelPath", "f.md"}, {"newRelPath", "gone/f.md"}}))
                  .contains("err"));
  EXPECT_EQ(manifest_files(root), before);

  // The trash move fails: the trash folder is a file.
  fs::create_directories(root / ".vorn");
  // A regular file where a folder is expected makes any move beneath it fail, even when the tests
  // run as root. Taking away write permission would not stop root.
  write_all(root / ".vorn/trash", "not a folder");
  Json deleted = answer(d, "delete_file_safe", safe_args(root, {{"relPath", "f.md"}}));
  ASSERT_TRUE(deleted.contains("err"));
  // Only the prefix is compared, because the text after it depends on the underlying error.
  EXPECT_TRUE(deleted["err"].get<std::string>().starts_with("could not move it to the trash: ")) << deleted;
  EXPECT_TRUE(answer(d, "delete_folder_safe", safe_args(root, {{"relPath", "a"}})).contains("err"));
  EXPECT_EQ(manifest_files(root), before);
  {
    // Nor do the records of the failed steps stay.
    auto m = workspace::SpaceManifest::load_or_new(root, "space-1");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->renamed.empty());
    EXPECT_TRUE(m->deleted.empty());
  }
  EXPECT_TRUE(fs::exists(root / "f.md"));
  // The front end takes this event as news that the file is gone, so a deletion that failed must
  // not send it.
  EXPECT_TRUE(d.events("workspace-file-deleted").empty());
}

// The refusals come first and the real deletions after them. The later exact checks of events and
// trash rows thus also prove that no refused call left an event or a trash row behind.
TEST(SafeOperations, DeletionsGoToTheTrashAndLinksOutAreRefused) {
  Desktop d;
  TempDir t("vorn-delete");
  TempDir outside("vorn-outside");
  const fs::path root = t.path();
  write_all(root / "docs/a.md", "a");
  write_all(root / "loose.md", "l");
  write_all(outside.path() / "f.md", "precious");
  // By its text "out/f.md" lies inside the space. The link has to be resolved to see that it leads
  // to another folder, so a check for ".." alone would let the deletion through.
  fs::create_directory_symlink(outside.path(), root / "out");
  // "docs/b.md" is in the manifest but not on disk. Deleting the folder later must clean up by
  // manifest entry and not just by the files it finds there. "loose.md" is the reverse case, on
  // disk without an entry.
  put_manifest(root, {{"docs/a.md", meta_with_id("A")}, {"docs/b.md", meta_with_id("B")}});

  EXPECT_EQ(answer(d, "delete_file_safe", safe_args(root, {{"relPath", "out/f.md"}})),
            err("refusing to delete out/f.md: a symbolic link leads out of the space"));
  EXPECT_EQ(answer(d, "delete_file_safe", safe_args(root, {{"relPath", "../x"}})),
            err("refusing to delete ../x: parent-directory (`..`) component"));
  EXPECT_EQ(answer(d, "delete_file_safe", safe_args(root, {{"relPath", ".vorn/x"}})),
            err("refusing to delete .vorn/x: Vorn's own `.vorn` folder"));
  EXPECT_EQ(answer(d, "delete_file_safe", safe_args(root, {{"relPath", "nope.md"}})),
            err("File does not exist: nope.md"));
  EXPECT_EQ(answer(d, "delete_folder_safe", safe_args(root, {{"relPath", "nope"}})),
            err("Folder does not exist: nope"));
  EXPECT_EQ(answer(d, "delete_folder_safe", safe_args(root, {{"relPath", "loose.md"}})),
            err("Path is not a directory: loose.md"));
  EXPECT_EQ(read_all(outside.path() / "f.md"), "precious");

  EXPECT_EQ(answer(d, "delete_file_safe", safe_args(root, {{"relPath", "docs/a.md"}})), ok(nullptr));
  EXPECT_EQ(answer(d, "delete_file_safe", safe_args(root, {{"relPath", "loose.md"}})), ok(nullptr));
  EXPECT_EQ(d.events("workspace-file-deleted"),
            (std::vector<Json>{Json(t.str() + "/docs/a.md"), Json(t.str() + "/loose.md")}));
  // The rows come newest first: rows[0] is loose.md, deleted second, and rows[1] is docs/a.md.
  // std::get throws if a row holds something other than a readable Entry, which fails the test
  // too.
  auto rows = trash::list_trash_entries(root);
  ASSERT_EQ(rows.size(), 2u);
  const auto& newest = std::get<trash::Entry>(rows[0]);
  const auto& oldest = std::get<trash::Entry>(rows[1]);
  EXPECT_EQ(oldest.file_id, std::optional<std::string>("A"));
  EXPECT_EQ(newest.file_id, std::nullopt) << "no manifest entry, no file id";
  EXPECT_EQ(newest.cause, trash::TrashCause::LocalDelete);

  EXPECT_EQ(answer(d, "delete_folder_safe", safe_args(root, {{"relPath", "docs"}})), ok(nullptr));
  // The entry of docs/a.md left with its own deletion and that of docs/b.md with the folder, so
  // nothing remains.
  EXPECT_TRUE(manifest_files(root).empty());
  {
    // The files the folder held leave deletion records, so peers do not send them back.
    auto m = workspace::SpaceManifest::load_or_new(root, "space-1");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->deleted.contains("docs/b.md"));
  }
  EXPECT_EQ(d.events("workspace-folder-deleted"), std::vector<Json>{Json(t.str() + "/docs")});
}

// The merge keeps the lines of both sides: shared lines once, then at each difference our lines
// followed by theirs. No line of either side is lost, at the price that a line changed on both
// sides appears in both versions.
TEST(LineMerge, UnionInDiffOrder) {
  struct Case {
    const char* ours;
    const char* theirs;
    const char* merged;
  };
  // In the first case "a" and "c" are shared, our "b" stays and their "x" follows it, giving a, b,
  // x, c. In the next two our last line "b" has no newline and gets one before "c" is added, while
  // the end of the result follows their text. In the last, the second "a" is ours alone and is
  // kept once.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "a\nx\nc\n", "a\nb\nx\nc\n"},
      {"a\nb", "a\nc", "a\nb\nc"},
      {"a\nb", "a\nc\n", "a\nb\nc\n"},
      {"", "x\n", "x\n"},
      {"", "", ""},
      {"same\ntext\n", "same\ntext\n", "same\ntext\n"},
      {"a\na\nb\n", "a\nb\n", "a\na\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(crdt::merge_lines(c.ours, c.theirs), c.merged) << c.ours << " + " << c.theirs;
}

// When equal lines repeat, one change can be placed at several spots and still describe the same
// two texts. Moving a run as far up as it goes picks one of these spots. The number in a
// LineChange stands for the line's content, so equal numbers are equal lines.
TEST(LineMerge, RunsAmongRepeatedLinesSlideToTheTop) {
  using crdt::DiffTag;
  using C = crdt::LineChange;
  // x x [x] y with the third x deleted becomes [x] x x y.
  std::vector<C> changes = {{DiffTag::Equal, 1}, {DiffTag::Equal, 1}, {DiffTag::Delete, 1}, {DiffTag::Equal, 2}};
  crdt::compact_line_changes(changes);
  EXPECT_EQ(changes,
            (std::vector<C>{{DiffTag::Delete, 1}, {DiffTag::Equal, 1}, {DiffTag::Equal, 1}, {DiffTag::Equal, 2}}));
  // a b a [b a] inserted: the run moves up past the equal "a b" it repeats.
  std::vector<C> run = {{DiffTag::Equal, 1}, {DiffTag::Equal, 2}, {DiffTag::Insert, 1}, {DiffTag::Insert, 2}};
  crdt::compact_line_changes(run);
  EXPECT_EQ(run,
            (std::vector<C>{{DiffTag::Insert, 1}, {DiffTag::Insert, 2}, {DiffTag::Equal, 1}, {DiffTag::Equal, 2}}));
  // Nothing to slide past a different line.
  std::vector<C> fixed = {{DiffTag::Equal, 3}, {DiffTag::Delete, 1}};
  crdt::compact_line_changes(fixed);
  EXPECT_EQ(fixed, (std::vector<C>{{DiffTag::Equal, 3}, {DiffTag::Delete, 1}}));
}

// The tree holds four files named as conflict copies, and the test first lists them, then tries
// choices that must be refused, then settles two. The refusals must leave the files alone, because
// the merge and the rename at the end use the same ones.
TEST(ConflictCommands, ListAndSettle) {
  Desktop d;
  TempDir t("vorn-conflicts");
  const fs::path root = t.path();
  const std::string copy = "docs/a (conflict from Laptop).md";
  // The original has CRLF line ends and its copy LF. This sets up the merge below, where "a\r\n"
  // and "a\n" have to count as the same line.
  write_all(root / "docs/a.md", "a\r\nb\r\nc\r\n");
  write_all(root / copy, "a\nx\nc\n");
  write_all(root / "docs/a (conflict from Laptop, 2).md", "other");
  // No "orphan.md" exists beside this one, so it is not a conflict to settle and is missing from
  // the list: three rows for four copies.
  write_all(root / "orphan (conflict from Laptop).md", "o");
  write_all(root / "data.json", "{}");
  write_all(root / "data (conflict from Laptop).json", "{\"a\":1}");
  Json listed = answer(d, "list_conflicts", {{"spacePath", t.str()}})["ok"];
  ASSERT_EQ(listed.size(), 3u);
  // The rows are in byte order of the copy's path. Between the two copies of docs/a.md the
  // deciding characters are ")" and ",", and ")" sorts first, so the unnumbered copy comes before
  // the one marked 2.
  EXPECT_EQ(listed[0]["copy"]["relPath"], "data (conflict from Laptop).json");
  EXPECT_FALSE(listed[0]["mergeable"].get<bool>());
  EXPECT_EQ(listed[1]["copy"]["relPath"], copy);
  EXPECT_EQ(listed[2]["copy"]["relPath"], "docs/a (conflict from Laptop, 2).md");
  EXPECT_EQ(listed[1]["suggestedName"], "a (Laptop).md");
  // A space folder that does not exist has no conflicts: the answer is an empty list and not an
  // error.
  EXPECT_EQ(answer(d, "list_conflicts", {{"spacePath", t.str() + "/missing"}}), ok(Json::array()));

  auto resolve = [&](const std::string& original, const std::string& c, Json choice) {
    return answer(
        d, "resolve_conflict",
        {{"spacePath", t.str()}, {"spaceId", "s"}, {"originalRel", original}, {"copyRel", c}, {"choice", choice}});
  };
  EXPECT_EQ(resolve("data.json", "data (conflict from Laptop).json", {{"kind", "merge"}}),
            err("data (conflict from Laptop).json is not plain text, so its two copies cannot be merged line by line"));
  // The pair is checked again when a choice arrives, since the files may have changed after the
  // list was shown. "docs/b.md" does not have the name of a copy of docs/a.md, so even the choice
  // that keeps the original is refused.
  EXPECT_EQ(resolve("docs/a.md", "docs/b.md", {{"kind", "keepOriginal"}}),
            err("docs/b.md is no longer a conflicting copy of docs/a.md"));
  EXPECT_EQ(resolve("docs/a.md", copy, {{"kind", "keepBoth"}, {"newName", "   "}}), err("\"   \" is not a file name"));
  EXPECT_EQ(resolve("docs/a.md", copy, {{"kind", "keepBoth"}, {"newName", ".."}}), err("\"..\" is not a file name"));
  EXPECT_EQ(resolve("docs/a.md", copy, {{"kind", "keepBoth"}, {"newName", "x/y"}}), err("\"x/y\" is not a file name"));
  // A kept file with such a name would be listed as a conflict again, so the name is turned down.
  // The three escaped bytes in the expected message are the UTF-8 form of an ellipsis.
  EXPECT_EQ(resolve("docs/a.md", copy, {{"kind", "keepBoth"}, {"newName", "a (conflict from Me).md"}}),
            err("\"a (conflict from Me).md\" still reads as a conflict copy; choose a name without \"(conflict from "
                "\xE2\x80\xA6)\""));

  EXPECT_EQ(resolve("docs/a.md", copy, {{"kind", "merge"}}), ok(nullptr));
  // Our a, b, c and their a, x, c give a, b, x, c. Had the line ends counted, no lines would have
  // matched and the result would hold all six.
  EXPECT_EQ(read_all(root / "docs/a.md"), "a\r\nb\r\nx\r\nc\r\n") << "merged, CRLF kept";
  EXPECT_FALSE(fs::exists(root / copy));
  EXPECT_EQ(d.events("workspace-file-deleted"), std::vector<Json>{Json(t.str() + "/" + copy)});
  EXPECT_EQ(std::get<trash::Entry>(trash::list_trash_entries(root).at(0)).cause, trash::TrashCause::ConflictResolved);

  // The new name is trimmed, "  a2.md " becoming "a2.md", and lands in the folder of the copy,
  // docs/. Keeping both renames the copy, hence one rename event and no further deletion.
  EXPECT_EQ(
      resolve("docs/a.md", "docs/a (conflict from Laptop, 2).md", {{"kind", "keepBoth"}, {"newName", "  a2.md "}}),
      ok(nullptr));
  EXPECT_EQ(read_all(root / "docs/a2.md"), "other");
  EXPECT_EQ(d.events("workspace-file-renamed").size(), 1u);
}

// 64 MiB of blank lines: the kept index is one offset per 4096 lines, and pages at the start,
// across a checkpoint, in the middle and at the end come out right.
TEST(JsonlPaging, ALargeFileKeepsABoundedIndex) {
  Desktop d;
  TempDir t("vorn-jsonl-large");
  ASSERT_TRUE(answer(d, "register_user_identity", {{"input", "alice"}}).contains("ok"));
  Json space = answer(d, "create_space", {{"parentPath", t.str()}, {"name", "S"}})["ok"];
  const std::string id = space["id"];
  const fs::path file = t.path() / "S" / "blank.jsonl";
  // 64 << 20 is 67,108,864 blank lines of one byte each, so row n starts at byte n. After them
  // comes "last" without a newline, as row number kLines, which makes kLines + 1 rows in all.
  constexpr std::uint64_t kLines = 64ull << 20;
  {
    std::ofstream out(file, std::ios::binary);
    // The file is written as 64 blocks of 1 MiB, so the test itself does not need the whole
    // content in memory.
    const std::string block(1u << 20, '\n');
    for (int i = 0; i < 64; ++i) out << block;
    out << "last";
  }
  auto fetch = [&](std::uint64_t start, std::uint64_t count) {
    return answer(d, "fetch_jsonl_range",
                  {{"spaceId", id}, {"relativePath", "blank.jsonl"}, {"startRow", start}, {"count", count}});
  };
  // Builds the expected answer: `n` empty strings, and "last" behind them when the page reaches
  // the end of the file.
  auto blanks = [](std::size_t n, bool last = false) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < n; ++i) rows.push_back("");
    if (last) rows.push_back("last");
    return ok(rows);
  };
  EXPECT_EQ(fetch(0, 3), blanks(3));
  // Rows 4090 to 4099 lie on both sides of row 4096, where a new checkpoint begins.
  EXPECT_EQ(fetch(4090, 10), blanks(10));
  EXPECT_EQ(fetch(kLines / 2 + 7, 100000), blanks(100000));
  // Five rows are asked for and three exist: two blank ones and "last". A page that runs over the
  // end is cut short, and one that starts beyond it, as in the last fetch, is empty.
  EXPECT_EQ(fetch(kLines - 2, 5), blanks(2, true));
  EXPECT_EQ(fetch(kLines, 1), ok(Json::array({"last"})));
  EXPECT_EQ(fetch(kLines + 1, 1), ok(Json::array()));

  auto cache = d.app().states().get<desktop::JsonlCache>();
  ASSERT_TRUE(cache);
  // The guard must live as long as `index` is used, since that reference points into the map it
  // protects.
  auto guard = cache->indexes.try_read();
  ASSERT_TRUE(guard);
  ASSERT_EQ((*guard)->size(), 1u);
  const desktop::JsonlIndex& index = (*guard)->begin()->second;
  EXPECT_EQ(index.rows, kLines + 1);
  // 67,108,864 / 4096 is 16,384, and the checkpoint for row 0 makes it 16,385.
  EXPECT_EQ(index.line_checkpoints.size(), kLines / 4096 + 1);
  // The capacity is checked, because that is what the vector really occupies. 16,385 offsets of 8
  // bytes are about 128 KiB; a vector that doubles as it grows may have room for 32,768, which is
  // exactly the 256 KiB allowed.
  EXPECT_LE(index.line_checkpoints.capacity() * sizeof(std::uint64_t), 256u << 10);
}

TEST(JsonlPaging, WindowsCacheAndLimits) {
  Desktop d;
  TempDir t("vorn-jsonl");
  ASSERT_TRUE(answer(d, "register_user_identity", {{"input", "alice"}}).contains("ok"));
  Json space = answer(d, "create_space", {{"parentPath", t.str()}, {"name", "S"}})["ok"];
  const std::string id = space["id"];
  const fs::path file = t.path() / "S" / "data.jsonl";
  // Three rows: the newline at the end closes "c" and does not open a fourth, so a fetch from row
  // 3 gives an empty page.
  write_all(file, "a\nb\nc\n");
  write_all(t.path() / "S" / "crlf.jsonl", "a\r\nb");
  write_all(t.path() / "S" / "bad.jsonl", "ok\n\xff\n");
  auto fetch = [&](const std::string& rel, std::uint64_t start, std::uint64_t count) {
    return answer(d, "fetch_jsonl_range",
                  {{"spaceId", id}, {"relativePath", rel}, {"startRow", start}, {"count", count}});
  };
  EXPECT_EQ(fetch("data.jsonl", 0, 2), ok(Json::array({"a", "b"})));
  EXPECT_EQ(fetch("data.jsonl", 3, 2), ok(Json::array()));
  EXPECT_EQ(fetch("data.jsonl", 4, 2), ok(Json::array()));
  EXPECT_EQ(fetch("data.jsonl", 1, 10), ok(Json::array({"b", "c"})));
  EXPECT_EQ(fetch("data.jsonl", 1, 0), ok(Json::array()));
  // 1 plus the largest 64-bit value wraps round to 0. A range check on that sum alone would take
  // this for a tiny page, so the call has to end in an error.
  EXPECT_EQ(fetch("data.jsonl", 1, std::numeric_limits<std::uint64_t>::max()).contains("err"), true);
  EXPECT_EQ(fetch("crlf.jsonl", 0, 5), ok(Json::array({"a", "b"})));
  // Just the rows asked for are decoded, so a bad line does not block the good ones before it. The
  // byte 0xFF cannot occur in UTF-8. The index in the next error counts from the start of the
  // page: the bad byte is at offset 3 of the file but 0 of the chunk.
  EXPECT_EQ(fetch("bad.jsonl", 0, 1), ok(Json::array({"ok"})));
  EXPECT_EQ(fetch("bad.jsonl", 1, 1),
            err("Invalid UTF-8 in JSONL chunk: invalid utf-8 sequence of 1 bytes from index 0"));
  // The limit applies to the count asked for, even though this file has three rows.
  EXPECT_EQ(fetch("data.jsonl", 0, 100001), err("a page holds at most 100000 rows and 64 MiB"));
  EXPECT_EQ(fetch("missing.jsonl", 0, 1), err("File does not exist: missing.jsonl"));
  EXPECT_EQ(fetch("../x", 0, 1), err("refusing to read ../x: parent-directory (`..`) component"));
  EXPECT_EQ(answer(d, "fetch_jsonl_range", {{"spaceId", "nope"}, {"relativePath", "a"}, {"startRow", 0}, {"count", 1}}),
            err("Space not found: nope"));

  // The file shrinks from six bytes to two while the index of the old content is still cached. Row
  // 1 is looked up at byte 2, where nothing is left, hence "early eof". After invalidation the
  // index is built anew and the one remaining row is found.
  write_all(file, "a\n");
  EXPECT_EQ(fetch("data.jsonl", 1, 1), err("early eof"));
  // "./data.jsonl" has to drop the entry stored for "data.jsonl"; the fetch after it would
  // otherwise still run on the old index.
  EXPECT_EQ(answer(d, "invalidate_jsonl_cache", {{"spaceId", id}, {"relativePath", "./data.jsonl"}}), ok(nullptr));
  EXPECT_EQ(fetch("data.jsonl", 0, 5), ok(Json::array({"a"})));
  EXPECT_EQ(answer(d, "invalidate_jsonl_cache", {{"spaceId", "nope"}, {"relativePath", "a"}}), ok(nullptr));

  // The row index lies beyond the single row in the file and is still accepted, as the update is
  // passed on as an event. The names change on the way: camelCase in the arguments, snake_case in
  // the payload.
  EXPECT_EQ(answer(d, "apply_row_update",
                   {{"spaceId", id}, {"relativePath", "data.jsonl"}, {"rowIndex", 3}, {"updateBytes", {1, 255}}}),
            ok(nullptr));
  const Json row_update = {{"relative_path", "data.jsonl"}, {"row_index", 3}, {"update", {1, 255}}};
  EXPECT_EQ(d.events("sync-row-update"), std::vector<Json>{row_update});
}

// Stands in for the front end and keeps events in the order they arrive. The forwarder calls
// `emit` from a runtime thread, so a test that reads `seen` while the forwarder is still running
// must hold `mutex`.
class Recorder final : public desktop::FrontendEmitter {
 public:
  void emit(const std::string& event, const util::Json& payload) override {
    std::lock_guard lock(mutex);
    seen.push_back({{"event", event}, {"payload", payload}});
  }
  std::mutex mutex;
  std::vector<Json> seen;
};

TEST(Watching, TheForwarderDropsOnlyEchoesOfModifications) {
  auto rt = runtime::Runtime::create({.worker_threads = 1}).value();
  auto anti_loop = std::make_shared<workspace::AntiLoop>();
  auto recorder = std::make_shared<Recorder>();
  using Ev = watcher::WorkspaceEvent;
  // One credit for each file. The first modification of old.md uses its credit and is dropped, the
  // second is reported. For new.md the creation is reported and still uses the credit, so the
  // modification after it is reported as well.
  anti_loop->expect_write("/space/old.md");
  anti_loop->expect_write("/space/new.md");
  log::Capture capture;
  // The captures live in the lambda object and not in the coroutine. That object is a temporary
  // lasting to the end of this statement, which is long enough because `block_on` returns after
  // the coroutine has finished.
  auto done = rt->block_on([&]() -> asio::awaitable<void> {
    auto channel = runtime::mpsc::channel<Ev>(100);
    auto forwarding = desktop::commands::forward_watch_events("/space", anti_loop, std::move(channel.second), recorder);
    auto task = runtime::spawn(std::move(forwarding));
    // The events hold paths relative to the space while the credits were given for "/space/...",
    // so the forwarder has to join the two before it asks. The rename to a name that is not valid
    // UTF-8 cannot be put into JSON and yields no event.
    for (Ev e : {Ev::modified("old.md"), Ev::modified("old.md"), Ev::created("new.md"), Ev::modified("new.md"),
                 Ev::renamed("new.md", std::string("bad\xff", 4)), Ev::deleted("old.md"), Ev::renamed("a", "b"),
                 Ev::trash_changed()}) {
      auto sending = channel.first.send(std::move(e));
      (void)co_await std::move(sending);
    }
    { auto closing = std::move(channel.first); }
    // The sender was destroyed just before, which closes the channel and ends the forwarder once
    // it has drained the queue. With the sender still open this join would wait for good.
    auto joined = co_await task.join();
    (void)joined;
  }());
  ASSERT_TRUE(done.has_value());
  const std::vector<Json> expected = {
      {{"event", "workspace-file-modified"}, {"payload", "old.md"}},
      {{"event", "workspace-file-created"}, {"payload", "new.md"}},
      {{"event", "workspace-file-modified"}, {"payload", "new.md"}},
      {{"event", "workspace-file-deleted"}, {"payload", "old.md"}},
      {{"event", "workspace-file-renamed"}, {"payload", {{"oldPath", "a"}, {"newPath", "b"}}}},
      {{"event", "workspace-trash-changed"}, {"payload", {{"spacePath", "/space"}}}},
  };
  EXPECT_EQ(recorder->seen, expected);
  bool debug_line = false;
  for (const auto& e : capture.entries()) {
    debug_line = debug_line || (e.level == log::Level::Debug && e.message == "suppressed our own write: old.md");
  }
  EXPECT_TRUE(debug_line);
}

// With sync running, the sync engine's watcher loop and this forwarder each get the change of one
// own write from a watch engine of their own, in either order. Each must take it for an echo: the
// one asking second must not see an outside edit (the page would fold the disk's text, maybe
// already stale, into the live document; the loop would send it to the peers).
TEST(Watching, TheForwarderAndTheSyncLoopBothSeeAnOwnWriteAsAnEcho) {
  auto rt = runtime::Runtime::create({.worker_threads = 1}).value();
  auto anti_loop = std::make_shared<workspace::AntiLoop>();
  auto recorder = std::make_shared<Recorder>();
  using Ev = watcher::WorkspaceEvent;
  // Sets up the sync side as a reader of its own for this space and stays in scope for the whole
  // test. From here one write must answer as an echo to both the sync loop and the forwarder.
  const auto sync_loop = workspace::watch_credits(anti_loop, workspace::AntiLoop::Reader::Sync, "/space");
  auto sync_asks = [&](const char* path) { return workspace::anti_loop_is_echo_of_pass(*anti_loop, path, 0); };
  // The answers are collected here and compared after `block_on`. A fatal gtest assertion contains
  // a plain return, which a coroutine may not have.
  std::vector<bool> sync_answers;
  auto done = rt->block_on([&]() -> asio::awaitable<void> {
    auto channel = runtime::mpsc::channel<Ev>(100);
    auto forwarding = desktop::commands::forward_watch_events("/space", anti_loop, std::move(channel.second), recorder);
    auto task = runtime::spawn(std::move(forwarding));
    std::size_t handled = 0;
    // Hands the forwarder one event and waits until it is through (a trash change follows it).
    auto forward = [&](Ev e) -> asio::awaitable<void> {
      auto sending = channel.first.send(std::move(e));
      (void)co_await std::move(sending);
      // A dropped event leaves no trace to wait for. The channel keeps order, so once the trash
      // event sent behind it has been recorded, the event before it has been dealt with too.
      auto marking = channel.first.send(Ev::trash_changed());
      (void)co_await std::move(marking);
      ++handled;
      while (true) {
        {
          std::lock_guard lock(recorder->mutex);
          const auto marks = std::count_if(recorder->seen.begin(), recorder->seen.end(),
                                           [](const Json& e) { return e["event"] == "workspace-trash-changed"; });
          // One trash event is sent per call, so the count to wait for is the number of calls so
          // far. The lock ends with this block, before the sleep, so that the forwarder can record
          // in the meantime.
          if (static_cast<std::size_t>(marks) >= handled) break;
        }
        co_await runtime::sleep(std::chrono::milliseconds(1));
      }
    };
    // The sync loop asks first.
    anti_loop->expect_write("/space/a.md");
    // The sync loop's question must not use up the forwarder's share: the modification sent next
    // is still dropped.
    sync_answers.push_back(sync_asks("/space/a.md"));
    auto step1 = forward(Ev::modified("a.md"));
    co_await std::move(step1);
    // The forwarder asks first.
    anti_loop->expect_write("/space/b.md");
    auto step2 = forward(Ev::modified("b.md"));
    co_await std::move(step2);
    sync_answers.push_back(sync_asks("/space/b.md"));
    // The sync engine's reconciler took the hash the sync layer recorded and raised no event.
    anti_loop->expect_write("/space/c.md");
    // Recording a hash and taking it again is what the reconciler does when it settles a write
    // without an event. Taking the hash must leave the forwarder's credit in place, so the event
    // for c.md is still dropped.
    anti_loop->record_written_hash("/space/c.md", "00");
    (void)anti_loop->take_written_hash("/space/c.md");
    auto step3 = forward(Ev::modified("c.md"));
    co_await std::move(step3);
    // A write the forwarder saw as an echo is not an echo again for either.
    auto step4 = forward(Ev::modified("a.md"));
    co_await std::move(step4);
    sync_answers.push_back(sync_asks("/space/b.md"));
    { auto closing = std::move(channel.first); }
    auto joined = co_await task.join();
    (void)joined;
  }());
  ASSERT_TRUE(done.has_value());
  const Json trash = {{"event", "workspace-trash-changed"}, {"payload", {{"spacePath", "/space"}}}};
  // The first three steps leave just their trash events. The fourth reports a.md, whose credit was
  // spent in step one. The sync side's answers are an echo for a.md, an echo for b.md, and none
  // when b.md is asked about again.
  const std::vector<Json> expected = {
      trash, trash, trash, {{"event", "workspace-file-modified"}, {"payload", "a.md"}}, trash};
  EXPECT_EQ(recorder->seen, expected);
  EXPECT_EQ(sync_answers, (std::vector<bool>{true, true, false}));
}

// The watch engine on a manual clock with the forwarder behind it, as `watch_space` wires them.
class ManualWatch {
 public:
  // The clock has to exist before the runtime, which takes it at creation. Timers on that runtime
  // then fire when a test advances the clock, whereas the file notifications still arrive in real
  // time.
  ManualWatch() {
    clock = runtime::ManualClock::create();
    rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 2, .clock = clock}).value();
    fs::create_directories(space.path() / ".vorn/trash");
  }
  // The watch is stopped first and then the runtime its tasks run on, while the clock and the
  // space's folder still exist.
  ~ManualWatch() {
    watch.reset();
    rt.reset();
  }
  // Files written before this call are found by the first pass and reported as created. A failed
  // start leaves just this function, so tests check `settle_until` next.
  void start() {
    auto channel = runtime::mpsc::channel<watcher::WorkspaceEvent>(watcher::kDesktopEventCapacity);
    watcher::WatchEngineOptions options;
    options.runtime = rt->handle();
    auto started = watcher::start_watch_engine(space.path(), "space-1", std::move(channel.first), std::move(options));
    ASSERT_TRUE(started) << started.error();
    watch = std::move(*started);
    // No one joins this task; tests learn of its progress by polling the recorder.
    rt->handle().spawn(
        desktop::commands::forward_watch_events(space.str(), anti_loop, std::move(channel.second), recorder));
  }
  std::vector<Json> seen() {
    std::lock_guard lock(recorder->mutex);
    return recorder->seen;
  }
  // Lets settle windows pass (in steps of the window) until `n` events were forwarded in all.
  bool settle_until(std::size_t n) {
    // The deadline uses the real clock, since the manual one stands still between advances.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen().size() < n && std::chrono::steady_clock::now() < limit) {
      // The clock moves only when a timer is waiting. Advancing before the notification has
      // arrived would have no effect on the window that it opens later. The short real sleep gives
      // notifications and the forwarder time to run.
      if (clock->pending_timers() > 0) clock->advance(watcher::kSettleWindow);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen().size() >= n;
  }
  // A quiet stretch: windows pass, and nothing new is forwarded.
  void settle_quietly() {
    // 20 rounds of 10 ms give a wrongly reported event about 200 ms of real time to show up before
    // the caller counts.
    for (int i = 0; i < 20; ++i) {
      if (clock->pending_timers() > 0) clock->advance(watcher::kSettleWindow);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TempDir space{"vorn-manual-watch"};
  std::shared_ptr<runtime::ManualClock> clock;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<workspace::AntiLoop> anti_loop = std::make_shared<workspace::AntiLoop>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  watcher::WatchHandle watch;
};

Json event(const std::string& name, Json payload) { return {{"event", name}, {"payload", std::move(payload)}}; }

TEST(Watching, OnTheManualClockEditsWaitForQuietAndEchoesStayHome) {
  ManualWatch w;
  write_all(w.space.path() / "a.md", "a");
  w.start();
  ASSERT_TRUE(w.settle_until(1));
  EXPECT_EQ(w.seen().back(), event("workspace-file-created", "a.md"));

  // An outside edit is reported only once 300 ms passed without a further change.
  write_all(w.space.path() / "a.md", "edited outside");
  // Every notification of the write restarts the window: let them all arrive first.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(w.clock->wait_for_timers(1));
  // `advance` returns how many timers fired. One millisecond short of the window it is 0 and
  // nothing is forwarded; the missing millisecond then fires exactly one.
  EXPECT_EQ(w.clock->advance(watcher::kSettleWindow - std::chrono::milliseconds(1)), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.seen().size(), 1u);
  EXPECT_EQ(w.clock->advance(std::chrono::milliseconds(1)), 1u);
  ASSERT_TRUE(w.settle_until(2));
  EXPECT_EQ(w.seen().back(), event("workspace-file-modified", "a.md"));

  // The program's own write (credited as write_file does) is not reported, and says so at debug.
  log::Capture capture;
  // The credit comes before the write, because the notification could otherwise be handled while
  // no credit exists and the write would pass for an outside edit.
  w.anti_loop->expect_write((w.space.path() / "a.md").string());
  write_all(w.space.path() / "a.md", "our write");
  w.settle_quietly();
  EXPECT_EQ(w.seen().size(), 2u);
  bool debug_line = false;
  for (const auto& e : capture.entries()) {
    debug_line = debug_line || (e.level == log::Level::Debug && e.message == "suppressed our own write: a.md");
  }
  EXPECT_TRUE(debug_line);

  // A file the program created is reported, and so is the edit that follows.
  w.anti_loop->expect_write((w.space.path() / "b.md").string());
  write_all(w.space.path() / "b.md", "");
  ASSERT_TRUE(w.settle_until(3));
  EXPECT_EQ(w.seen().back(), event("workspace-file-created", "b.md"));
  write_all(w.space.path() / "b.md", "typed");
  ASSERT_TRUE(w.settle_until(4));
  EXPECT_EQ(w.seen().back(), event("workspace-file-modified", "b.md"));

  // Once the watch is dropped, nothing more comes.
  w.watch.reset();
  write_all(w.space.path() / "c.md", "c");
  w.settle_quietly();
  EXPECT_EQ(w.seen().size(), 4u);
}

// Waits until the predicate holds (real notifications take their settle window).
template <typename F>
bool eventually(F f) {
  // Up to 100 tries at 50 ms, about five seconds, and one last try after the final sleep.
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// The same path as on the manual clock, now through the commands and with real time, so the waits
// have to be longer than the 300 ms settle window.
TEST(Watching, RealNotificationsReachTheFrontEndUntilUnwatched) {
  Desktop d;
  TempDir t("vorn-watch");
  const fs::path root = t.path();
  fs::create_directories(root / ".vorn");
  write_all(root / "a.md", "a");
  EXPECT_EQ(answer(d, "watch_space", {{"spacePath", t.str() + "/missing"}, {"spaceId", "m"}}).contains("err"), true);
  ASSERT_EQ(answer(d, "watch_space", {{"spacePath", t.str()}, {"spaceId", "s"}}), ok(nullptr));
  // The folder does not exist, yet the answer is ok, because space "s" is already being watched
  // and the second call leaves that watch alone. For an id not yet watched, a missing folder is an
  // error, as the call for "m" shows.
  EXPECT_EQ(answer(d, "watch_space", {{"spacePath", t.str() + "/elsewhere"}, {"spaceId", "s"}}), ok(nullptr));
  // The first pass reports the file that was there as created; an edit after it is a modification.
  auto created = [&](const char* name) {
    const auto seen = d.events("workspace-file-created");
    return std::find(seen.begin(), seen.end(), Json(name)) != seen.end();
  };
  ASSERT_TRUE(eventually([&] { return created("a.md"); }));
  write_all(root / "a.md", "changed outside");
  EXPECT_TRUE(eventually([&] { return !d.events("workspace-file-modified").empty(); }));
  // The program's own write is no news.
  EXPECT_EQ(answer(d, "write_file", {{"path", t.str() + "/a.md"}, {"content", "ours"}}), ok(nullptr));
  // b.md is written after the program's own write, so its creation shows that the watch has moved
  // on. The 400 ms that follow cover one more settle window, and the count must still be the
  // single outside edit.
  write_all(root / "b.md", "b");
  EXPECT_TRUE(eventually([&] { return created("b.md"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(d.events("workspace-file-modified").size(), 1u);

  EXPECT_EQ(answer(d, "unwatch_space", {{"spaceId", "s"}}), ok(nullptr));
  EXPECT_EQ(answer(d, "unwatch_space", {{"spaceId", "never"}}), ok(nullptr));
  // Lets events already under way arrive before the count is taken, so that a late one is not
  // blamed on c.md.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto before = d.events("workspace-file-created").size();
  write_all(root / "c.md", "c");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(d.events("workspace-file-created").size(), before);
}

TEST(SheetCommand, FirstUseCreditsAndEngines) {
  Desktop d;
  TempDir t("vorn-vnss");
  auto core = d.app().states().get<core::VornCore>();
  ASSERT_TRUE(core && core->anti_loop);
  // Sends one verb to the sheet command. It gets a bare file path and no space id.
  auto vnss = [&](const std::string& verb, const fs::path& p, Json args = Json::object()) {
    return answer(d, "vnss_execute", {{"verb", verb}, {"filepath", p.string()}, {"args", args}});
  };
  const fs::path csv = t.path() / "grid.csv";
  write_all(csv, "");
  log::Capture capture;
  Json page = vnss("row_list", csv)["ok"];
  // An empty file is filled with a starting grid on first use: 10 rows of 5 empty cells. Each row
  // is four commas and a newline, 5 bytes, so 50 in all. That write is the program's own and
  // leaves one credit.
  EXPECT_EQ(read_all(csv).size(), 50u);
  ASSERT_TRUE(page.is_object()) << page;
  EXPECT_EQ(page["rows"].size(), 10u);
  EXPECT_EQ(page["rows"][0].size(), 5u);
  EXPECT_EQ(core->anti_loop->expected_count(csv.string()), 1u);
  EXPECT_TRUE(capture.has_code("sheet_initialised"));

  const fs::path evicted = t.path() / "e.vnss";
  write_all(evicted, "");
  // Evicting does not fill the empty file. `expected_count` is then std::nullopt, meaning that no
  // credit was given for this path, which is different from a count of 0.
  EXPECT_EQ(vnss("evict", evicted), ok({{"status", "ok"}}));
  EXPECT_EQ(read_all(evicted), "");
  EXPECT_EQ(core->anti_loop->expected_count(evicted.string()), std::nullopt);

  const fs::path info_csv = t.path() / "i.csv";
  write_all(info_csv, "");
  // The file is filled before the verb is looked at, so it has its 50 bytes even though the verb
  // is refused.
  EXPECT_EQ(vnss("info", info_csv), err("Unknown csv verb: info"));
  EXPECT_EQ(read_all(info_csv).size(), 50u) << "the new content stays";

  const fs::path missing = t.path() / "new.vnss";
  // A limit of 0 gives no rows but still the total, and the offset of 5 does no harm.
  Json created = vnss("row_list", missing, {{"offset", 5}, {"limit", 0}})["ok"];
  EXPECT_EQ(created["rows"], Json::array());
  EXPECT_TRUE(created["totalRows"].get<std::uint64_t>() > 0);
  EXPECT_EQ(core->anti_loop->expected_count(missing.string()), std::nullopt) << "row_list adds no credit";

  EXPECT_EQ(vnss("frobnicate", missing),
            err("Unknown vnss verb: frobnicate (add it to VERBS, with whether it writes)"));
  // The row arrives as 1.0 and is accepted as an index, because a JSON number may be written with
  // a fraction part.
  Json info = vnss("cell_set", missing, {{"r", 1.0}, {"c", 0}, {"value", "hi"}});
  ASSERT_TRUE(info.contains("ok")) << info;
  EXPECT_EQ(core->anti_loop->expected_count(missing.string()), 1u);
  EXPECT_EQ(vnss("cell_set", csv, {{"r", 0}, {"c", 0}, {"value", "x"}}), ok({{"status", "ok"}}));
  // Setting cell 0,0 to "x" turns the first row from ",,,," into "x,,,,".
  EXPECT_EQ(read_all(csv).substr(0, 6), "x,,,,\n");

  // A failing write takes its credit back.
  const fs::path broken = t.path() / "broken.vnss";
  write_all(broken, "not a sheet");
  EXPECT_TRUE(vnss("cell_set", broken, {{"value", "x"}}).contains("err"));
  // Credits given minus credits used must be 0. One left over would make the next outside edit of
  // this file look like the program's own write.
  EXPECT_EQ(core->anti_loop->expected_count(broken.string()).value_or(0) -
                core->anti_loop->consumed_count(broken.string()).value_or(0),
            0u);
}

TEST(SheetCommand, AWriteInsideASpaceRefreshesTheStoredStateWithoutSync) {
  Desktop d;
  TempDir t("vorn-vnss-space");
  // The command knows just the file's path, so it has to find the space from the folders above the
  // sheet. This gives it one to find.
  fs::create_directories(t.path() / ".vorn" / "states");
  const fs::path sheet = t.path() / "s.vnss";
  write_all(sheet, "");
  log::Capture capture;
  EXPECT_TRUE(
      answer(d, "vnss_execute", {{"verb", "cell_set"}, {"filepath", sheet.string()}, {"args", {{"value", "v"}}}})
          .contains("ok"));
  bool refreshed = false;
  for (const auto& e : capture.entries()) {
    refreshed =
        refreshed || (e.level == log::Level::Debug && e.message == "sync not running; s.vnss written and CRDT updated");
  }
  EXPECT_TRUE(refreshed);
}

// One sheet lies in the space being synced and one in another space. The first must go to the
// session and the second to its stored state, though both are written through the same command.
TEST(SheetCommand, WithSyncRunningTheSessionGetsTheTextOfItsOwnSpaceOnly) {
  Desktop d;
  TempDir data("vorn-vnss-data");
  TempDir space("vorn-vnss-session");
  TempDir other("vorn-vnss-other");
  fs::create_directories(space.path() / ".vorn" / "states");
  fs::create_directories(other.path() / ".vorn" / "states");
  auto core = d.app().states().get<core::VornCore>();
  sync::ManagerConfig config;
  config.data_dir = data.path();
  config.space_id = "space-1";
  config.space_path = space.str();
  // The manager shares the core's AntiLoop, so a credit given by the sheet command and its
  // withdrawal act on the same counts.
  config.anti_loop = core->anti_loop;
  auto manager = sync::make_space_sync_manager(std::move(config));
  auto state = d.app().states().get<desktop::SyncState>();
  // The manager is put into the app's state by hand right after this and taken out at the end. The
  // test opens no file in it, so it has no actor for the sheet.
  ASSERT_TRUE(state);
  *state->manager.try_lock().value() = manager;

  const fs::path inside = space.path() / "docs" / "s.vnss";
  const fs::path outside = other.path() / "t.vnss";
  write_all(inside, "");
  write_all(outside, "");
  log::Capture capture;
  auto set = [&](const fs::path& p) {
    return answer(d, "vnss_execute", {{"verb", "cell_set"}, {"filepath", p.string()}, {"args", {{"value", "v"}}}});
  };
  // The command still succeeds when the session refuses the text, since the file itself was
  // written. The refusal shows in the log alone.
  EXPECT_TRUE(set(inside).contains("ok"));
  EXPECT_TRUE(set(outside).contains("ok"));
  bool refused = false, stored = false;
  for (const auto& e : capture.entries()) {
    refused =
        refused || (e.level == log::Level::Warn &&
                    e.message.starts_with("sync refused the sheet write for docs/s.vnss: No CRDT actor for file"));
    stored =
        stored || (e.level == log::Level::Debug && e.message == "sync not running; t.vnss written and CRDT updated");
  }
  EXPECT_TRUE(refused) << "the session was handed the text under its '/' path";
  EXPECT_TRUE(stored) << "a file of another space takes the stored-state road";
  // No actor took the text, so its credit is withdrawn.
  EXPECT_EQ(core->anti_loop->expected_count(inside.string()), 0u);
  EXPECT_FALSE(core->anti_loop->is_echo(inside.string()));
  *state->manager.try_lock().value() = nullptr;
}

}  // namespace
}  // namespace vorn::test
