/*
 * Runs build_file_manifest over real temporary folders and compares the entry list with what was
 * written there. Tests that depend on ids or history first store a manifest and document state,
 * since the walk reads both from disk. Log codes are read from a Capture created before the walk,
 * and minted ids by loading the stored manifest again. Failures come back as an error in the
 * result, so a list is used only after its result was checked.
 */
#include "sync/blobs/file_manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "crdt/content_hash.hpp"
#include "crdt/document.hpp"
#include "sync_test_util.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vorn::sync {
namespace {

using namespace test;

std::vector<std::string> paths_of(const std::vector<FileManifestEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.relative_path);
  return out;
}
// Returns a pointer into list, so it is valid only while that list lives unchanged. The result is
// null when no entry has exactly this path, and a folder needs its trailing slash to match.
const FileManifestEntry* find(const std::vector<FileManifestEntry>& list, std::string_view path) {
  for (const auto& e : list)
    if (e.relative_path == path) return &e;
  return nullptr;
}

TEST(FileManifest, EmptySpaceGivesAnEmptyListAndTakesNoLock) {
  TempSpace space;
  log::Capture capture;
  auto list = build_file_manifest(space.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  // With no files there is no id to mint, so the walk has no reason to write the space manifest or
  // lock it.
  EXPECT_FALSE(fs::exists(space / ".vorn/space-manifest.lock"));
  // Stays false if the log entry is missing, if it has no file_count field, or if the count is not
  // the text "0".
  bool timing = false;
  for (const auto& e : capture.entries())
    if (e.code == "build_file_manifest")
      for (const auto& [k, v] : e.fields)
        if (k == "file_count") timing = v == "0";
  EXPECT_TRUE(timing);
}

TEST(FileManifest, WalkListsFoldersFirstAndLeavesDotNamesAndLinksOut) {
  TempSpace space;
  write_all(space / "docs/plan.md", "plan");
  write_all(space / ".vornignore", "*.tmp\n");
  write_all(space / ".git/config", "x");
  write_all(space / "scratch.tmp", "x");
  write_all(space / "crlf.txt", "a\r\nb\r\n");
  write_all(space / "lf.txt", "a\nb\n");
  fs::create_symlink(space / "lf.txt", space / "link.txt");
  log::Capture capture;
  auto list = build_file_manifest(space.path());
  ASSERT_TRUE(list) << list.error();
  auto names = paths_of(*list);
  // Only this copy of the paths is sorted. The list keeps the order of the walk, which the check
  // further down depends on.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".vornignore", "crlf.txt", "docs/", "docs/plan.md", "lf.txt"}));
  // A folder comes before its contents.
  std::size_t folder_at = 0, file_at = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].relative_path == "docs/") folder_at = i;
    if ((*list)[i].relative_path == "docs/plan.md") file_at = i;
  }
  // If neither path were found, both positions would still be 0 and 0 < 0 would fail.
  EXPECT_LT(folder_at, file_at);
  EXPECT_TRUE(capture.has_code("manifest_skipped_symlink"));
  EXPECT_TRUE(capture.has_code("manifest_ignored"));

  const auto* docs = find(*list, "docs/");
  EXPECT_EQ(docs->content_hash, Hash32{});
  EXPECT_EQ(docs->size, 0u);
  EXPECT_FALSE(docs->file_id);
  // The walk hashes raw bytes; the content hash of the system ignores CR LF.
  const auto* crlf = find(*list, "crlf.txt");
  const auto* lf = find(*list, "lf.txt");
  EXPECT_EQ(crlf->content_hash, util::sha256(std::string_view("a\r\nb\r\n")));
  EXPECT_NE(crlf->content_hash, lf->content_hash);
  EXPECT_EQ(crdt::compute_content_hash(std::string_view("a\r\nb\r\n")),
            crdt::compute_content_hash(std::string_view("a\nb\n")));
  // Six bytes: two letters and two CR LF pairs, so the size is also that of the raw file.
  EXPECT_EQ(crlf->size, 6u);
  // Not in the space manifest: no id, zero history, nothing minted.
  EXPECT_FALSE(crlf->file_id);
  EXPECT_EQ(crlf->history_hash, Hash32{});
  EXPECT_FALSE(capture.has_code("file_ids_minted"));
}

TEST(FileManifest, MintsMissingIdsOnceAndHashesTheStoredHistory) {
  TempSpace space;
  write_all(space / "a.md", "alpha");
  write_all(space / "b.md", "beta");
  workspace::SpaceManifest m;
  m.space_id = "s1";
  // An entry with an empty id is in the manifest but has no identity yet, which is the case that
  // makes the walk mint one. b.md already has an id and must keep it.
  m.files["a.md"].crdt_id = "";
  m.files["b.md"].crdt_id = "bbbb0000-0000000001";
  save_manifest(space.path(), m);
  crdt::Document doc(77);
  ASSERT_TRUE(doc.text().insert(0, "beta").ok());
  ASSERT_TRUE(crdt::save_document_state(doc, space.path(), "bbbb0000-0000000001"));

  {
    log::Capture capture;
    auto list = build_file_manifest(space.path());
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(capture.has_code("file_ids_minted"));
    const auto* a = find(*list, "a.md");
    ASSERT_TRUE(a->file_id);
    EXPECT_EQ(manifest_of(space.path()).files["a.md"].crdt_id, *a->file_id);
    EXPECT_EQ(a->history_hash, Hash32{});
    const auto* b = find(*list, "b.md");
    EXPECT_EQ(b->file_id, std::optional<std::string>("bbbb0000-0000000001"));
    // The history hash covers the encoded state vector of the stored document, not its text. a.md
    // has no stored state, so its hash stays zero.
    auto sv = crdt::encode_state_vector(doc);
    EXPECT_EQ(b->history_hash, util::blake3(util::ByteView(sv)));
  }
  // A new capture, because the first walk did log a minting. This walk finds both ids stored.
  log::Capture second;
  ASSERT_TRUE(build_file_manifest(space.path()));
  EXPECT_FALSE(second.has_code("file_ids_minted"));
}

// A space large enough to be read on several threads: each entry has its own file's size and hash,
// and every folder still comes before what it holds.
TEST(FileManifest, ALargeWalkReadOnThreadsKeepsEachFilesOwnHash) {
  TempSpace space;
  std::map<std::string, std::string> written;
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < 60; ++i) {
      const std::string rel = "d" + std::to_string(f) + "/n" + std::to_string(i) + ".md";
      // The text begins with the file's own path, so no two files have equal contents and a hash
      // put on the wrong entry would show.
      const std::string text = rel + std::string(static_cast<std::size_t>(i * 7 + f), 'x');
      write_all(space / rel, text);
      written[rel] = text;
    }
  }
  auto list = build_file_manifest(space.path());
  ASSERT_TRUE(list) << list.error();
  // 20 folders of 60 files give 1200 files, plus one entry for each folder: 1220.
  ASSERT_EQ(list->size(), written.size() + 20);
  std::set<std::string> folders_seen;
  for (const auto& e : *list) {
    if (e.relative_path.ends_with('/')) {
      folders_seen.insert(e.relative_path);
      continue;
    }
    const std::string& text = written.at(e.relative_path);
    EXPECT_EQ(e.size, text.size()) << e.relative_path;
    EXPECT_EQ(e.content_hash, util::sha256(std::string_view(text))) << e.relative_path;
    // For "d3/n7.md" the prefix up to the first slash is "d3/". The set fills as the loop goes, so
    // this checks order and not just presence.
    EXPECT_TRUE(folders_seen.contains(e.relative_path.substr(0, e.relative_path.find('/') + 1))) << e.relative_path;
  }
}

TEST(FileManifest, AnUnreadableManifestIsRefused) {
  TempSpace space;
  write_all(space / "a.md", "alpha");
  write_all(space / ".vorn/space-manifest.json", "{ not json");
  auto list = build_file_manifest(space.path());
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with(
      "refusing to mint file identities: space-manifest.json exists but could not be read after "))
      << list.error();
  // The damaged file must stay as it was. Writing a new manifest over it would lose whatever ids
  // it held.
  EXPECT_EQ(read_all(space / ".vorn/space-manifest.json"), "{ not json");
}

TEST(FileManifest, AFolderThatCannotBeListedFailsTheWalk) {
  TempSpace space;
  // A missing root is an error and not an empty list, which would look like a space without files.
  auto missing = build_file_manifest(space / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read dir " + (space / "nope").string() + ": ")) << missing.error();
}

}  // namespace
}  // namespace vorn::sync
