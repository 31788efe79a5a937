#include "crdt/file_lookup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/crdt.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"

namespace vorn::crdt {
namespace {

using namespace test;

TEST(FileLookup, MintsRecordsAndKeeps) {
  TempSpace space;
  fs::create_directories(space.path() / "sub");
  put(space.path() / "sub" / "a.md", "a");
  auto first = file_id_for_path(space.path() / "sub" / "a.md");
  ASSERT_EQ(first.root, space.path());
  ASSERT_FALSE(first.crdt_id.empty());
  auto m = workspace::SpaceManifest::load(space.path());
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->files.at("sub/a.md"), workspace::FileMeta{.crdt_id = first.crdt_id});
  // Looked up again: the same id, also when a peer names another.
  EXPECT_EQ(file_id_for_path(space.path() / "sub" / "a.md").crdt_id, first.crdt_id);
  EXPECT_EQ(file_id_for_path(space.path() / "sub" / "a.md", "peer-id").crdt_id, first.crdt_id);
  // A peer's id is taken for a file that has none.
  put(space.path() / "b.md", "b");
  EXPECT_EQ(file_id_for_path(space.path() / "b.md", "peer-id").crdt_id, "peer-id");
}

// A lookup does not read an unchanged manifest again, yet it must never answer from a manifest
// that was replaced: saves of the same size, made at once (same timestamps), and manifest files
// written by someone other than this process's saves.
TEST(FileLookup, ReplacedManifestIsReadAgainWhateverItsSize) {
  TempSpace space;
  put(space.path() / "a.md", "a");
  auto set_id = [&](const std::string& id) {
    auto m = workspace::SpaceManifest::load_or_new(space.path(), "s");
    ASSERT_TRUE(m);
    m->files["a.md"].crdt_id = id;
    ASSERT_TRUE(m->save(space.path()));
  };
  const fs::path manifest = space.path() / ".vorn" / "space-manifest.json";
  for (const std::string id : {"id-0001", "id-0002", "id-0003", "id-0004"}) {
    set_id(id);
    EXPECT_EQ(file_id_for_path(space.path() / "a.md").crdt_id, id);
    EXPECT_EQ(file_id_for_path(space.path() / "a.md").crdt_id, id);  // the same answer from the cache
  }
  // Written in place by another program, same size, its times put back as they were.
  const std::string text = read_all(manifest);
  std::string other = text;
  other.replace(other.find("id-0004"), 7, "id-9999");
  struct stat before {};
  ASSERT_EQ(::stat(manifest.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the clock tick of the file times
  put(manifest, other);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, manifest.c_str(), times, 0), 0);
  // Only the change time (which nobody can set) tells this file from the one read before.
  EXPECT_EQ(file_id_for_path(space.path() / "a.md").crdt_id, "id-9999");
}

TEST(FileLookup, FoldersAndFilesOutsideSpaces) {
  TempSpace space;
  fs::create_directories(space.path() / "dir");
  auto folder = file_id_for_path(space.path() / "dir");
  EXPECT_EQ(folder.root, space.path());
  EXPECT_EQ(folder.crdt_id, "");
  EXPECT_FALSE(fs::exists(space.path() / ".vorn" / "space-manifest.json"));
  TempDir loose;
  put(loose.path() / "x.txt", "x");
  auto outside = file_id_for_path(loose.path() / "x.txt");
  EXPECT_FALSE(outside.root);
  EXPECT_EQ(outside.crdt_id, "");
}

TEST(FileLookup, UnreadableManifestIsNotReplaced) {
  TempSpace space;
  put(space.path() / "a.md", "a");
  put(space.path() / ".vorn" / "space-manifest.json", "{ not a manifest");
  log::Capture cap;
  auto r = file_id_for_path(space.path() / "a.md");
  EXPECT_EQ(r.root, space.path());
  EXPECT_EQ(r.crdt_id, "");
  EXPECT_TRUE(cap.has_code("manifest_save_failed"));
  EXPECT_EQ(read_all(space.path() / ".vorn" / "space-manifest.json"), "{ not a manifest");
}

TEST(FileLookup, ConcurrentCallersAgree) {
  TempSpace space;
  const int n = 6;
  for (int i = 0; i < n; ++i) put(space.path() / ("f" + std::to_string(i) + ".md"), "x");
  put(space.path() / "same.md", "x");
  std::vector<std::string> ids(n), same(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ids[i] = file_id_for_path(space.path() / ("f" + std::to_string(i) + ".md")).crdt_id;
      same[i] = file_id_for_path(space.path() / "same.md").crdt_id;
    });
  for (auto& t : threads) t.join();
  auto m = workspace::SpaceManifest::load(space.path());
  ASSERT_TRUE(m && *m);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ((*m)->files.at("f" + std::to_string(i) + ".md").crdt_id, ids[i]);
    EXPECT_EQ(same[i], same[0]);
  }
  EXPECT_EQ((*m)->files.at("same.md").crdt_id, same[0]);
}

}  // namespace
}  // namespace vorn::crdt
