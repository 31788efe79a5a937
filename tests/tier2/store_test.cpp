/*
 * Checks the chunk store from its public calls: how environment variables and a base folder become
 * a local or an S3 configuration, how a local store behaves on disk, and what form the key of a
 * hash takes. The configuration tests set variables through scoped objects, so a call that reads
 * them has to run while those objects live. The local store tests open their store inside a
 * temporary folder and compare what the calls return with what then lies in that folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "sync/blobs/storage.hpp"
#include "test_util.hpp"

using namespace vorn::sync::tier2;
using namespace tier2_test;
using vorn::util::Bytes;

namespace {
vorn::util::ByteView view(std::string_view s) { return vorn::util::as_bytes(s); }
// Builds from the byte range and not from a C string, so a zero byte would not cut the text short.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

TEST(BlobStoreConfig, StorageModeMustBeExactlyS3) {
  TempDir dir;
  // Unset, so a value from the developer's shell cannot move the root expected below.
  EnvVar path("LOCAL_BLOB_PATH", std::nullopt);
  // Each value misses `s3` by one step: unset, another word, upper case, a trailing space, a byte
  // that is not valid UTF-8. The result is the local store and not an error, so the match is
  // neither trimmed nor case-folded.
  for (std::optional<std::string> mode :
       {std::optional<std::string>(), std::optional<std::string>("fs"), std::optional<std::string>("S3"),
        std::optional<std::string>("s3 "), std::optional<std::string>("\xff")}) {
    EnvVar m("STORAGE_MODE", mode);
    auto config = blob_store_config_from_env(dir.path());
    ASSERT_TRUE(std::holds_alternative<LocalStoreConfig>(config)) << mode.value_or("(unset)");
    EXPECT_EQ(std::get<LocalStoreConfig>(config).root, dir.path() / ".vorn" / "blobs");
  }
  // Only the alternative is checked here, because this test does not set the S3 variables and they
  // may hold anything.
  EnvVar m("STORAGE_MODE", "s3");
  EXPECT_TRUE(std::holds_alternative<S3StoreConfig>(blob_store_config_from_env(dir.path())));
}

TEST(BlobStoreConfig, LocalRoot) {
  EnvVar mode("STORAGE_MODE", std::nullopt);
  const fs::path base = "/base/folder";
  // One row: the value of the variable (nullopt unsets it), the base folder passed in and the root
  // that must come out.
  struct Case {
    std::optional<std::string> value;
    std::optional<fs::path> base;
    fs::path root;
  };
  // An absolute value stands alone. A relative one is joined to the base, or stays relative when
  // there is none, and the default `.vorn/blobs` follows the same rule.
  const Case cases[] = {
      {std::nullopt, base, base / ".vorn/blobs"},
      {std::nullopt, std::nullopt, ".vorn/blobs"},
      {"/abs/blobs", base, "/abs/blobs"},
      {"rel/blobs", base, base / "rel/blobs"},
      {"rel/blobs", std::nullopt, "rel/blobs"},
      {"", base, base / ""},                     // empty is used as given: the base folder itself
      {"\xff\xfe", base, base / ".vorn/blobs"},  // not Unicode: the default
  };
  for (const auto& c : cases) {
    EnvVar v("LOCAL_BLOB_PATH", c.value);
    auto config = blob_store_config_from_env(c.base);
    ASSERT_TRUE(std::holds_alternative<LocalStoreConfig>(config));
    // Path equality goes component by component and never looks at the disk. `base / ""` is
    // `/base/folder/`, whose empty last component makes it differ from `/base/folder`.
    EXPECT_EQ(std::get<LocalStoreConfig>(config).root, c.root) << c.value.value_or("(unset)");
  }
}

TEST(BlobStoreConfig, S3Settings) {
  EnvVar mode("STORAGE_MODE", "s3");
  // With both region variables unset, the region compared below has to be the built-in default.
  EnvVar region("AWS_REGION", std::nullopt);
  EnvVar region2("AWS_DEFAULT_REGION", std::nullopt);
  {
    // Ends in two slashes, and both have to go before the endpoint is used as a prefix.
    EnvVar e("S3_ENDPOINT", "http://127.0.0.1:9000//");
    EnvVar b("S3_BUCKET", "chunks");
    EnvVar a("S3_ACCESS_KEY", "AKID");
    EnvVar s("S3_SECRET_KEY", "secret");
    auto c = std::get<S3StoreConfig>(blob_store_config_from_env(std::nullopt));
    EXPECT_EQ(c.endpoint, "http://127.0.0.1:9000");
    EXPECT_EQ(c.bucket, "chunks");
    EXPECT_EQ(c.access_key_id, "AKID");
    EXPECT_EQ(c.secret_access_key, "secret");
    EXPECT_EQ(c.region, "us-east-1");
    // Reads the variables a second time, so it has to stay inside this block. The test starts no
    // server, so opening must succeed from the configuration alone.
    auto opened = open_blob_store(std::nullopt);
    ASSERT_TRUE(opened.has_value());
    // `secret` is the value given to S3_SECRET_KEY above, and the description must not contain it
    // anywhere.
    EXPECT_EQ(opened->describe().find("secret"), std::string::npos);
  }
  // Reading the configuration still succeeds with the four variables unset and gives empty
  // strings. The refusal comes later, when the store is opened.
  EnvVar e("S3_ENDPOINT", std::nullopt);
  EnvVar b("S3_BUCKET", std::nullopt);
  EnvVar a("S3_ACCESS_KEY", std::nullopt);
  EnvVar s("S3_SECRET_KEY", std::nullopt);
  auto c = std::get<S3StoreConfig>(blob_store_config_from_env(std::nullopt));
  EXPECT_EQ(c.endpoint, "");
  EXPECT_EQ(c.bucket, "");
  EXPECT_EQ(c.access_key_id, "");
  // No bucket: the back-end refuses its configuration, with no fallback to the local folder.
  auto opened = open_blob_store(std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("bucket"), std::string::npos);
}

TEST(BlobStoreConfig, DeviceHandlesMeetInTheDataDirectory) {
  TempDir dir;
  // Points the device's data folder at the temporary one, so the test leaves the real one alone.
  EnvVar data("VORN_DATA_DIR", dir.path().string());
  EnvVar mode("STORAGE_MODE", std::nullopt);
  EnvVar path("LOCAL_BLOB_PATH", std::nullopt);
  EXPECT_EQ(device_blob_base_dir(), dir.path());
  // Two separate opens that share no object: the value written through `a` can reach `b` only
  // through the folder.
  auto a = open_device_blob_store();
  auto b = open_device_blob_store();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fs::is_directory(dir.path() / ".vorn" / "blobs"));
  ASSERT_TRUE(a->write("k", view("v")).has_value());
  EXPECT_EQ(text(*b->read("k")), "v");
}

TEST(LocalStore, WriteReadListDelete) {
  TempDir dir;
  // Two levels are missing, so opening has to create the parent as well.
  auto root = dir.path() / "a" / "b";
  auto store = open_local_store(LocalStoreConfig{root});
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(fs::is_directory(root));  // created when missing

  ASSERT_TRUE(store->write("one", view("first")).has_value());
  // Writing to a key that exists replaces its value and is no error.
  ASSERT_TRUE(store->write("one", view("replaced")).has_value());
  ASSERT_TRUE(store->write("two", view("")).has_value());
  EXPECT_EQ(text(*store->read("one")), "replaced");
  EXPECT_EQ(store->read("two")->size(), 0u);
  // The length of `replaced`. The first value would have given 5.
  EXPECT_EQ(*store->stat("one"), 8u);
  EXPECT_TRUE(*store->exists("one"));
  EXPECT_FALSE(*store->exists("three"));

  // A folder is listed with `is_dir` set, while the leftover temporary file must stay out of the
  // list.
  fs::create_directory(root / "sub");
  write_file(root / ".tmp-leftover", {1});
  auto entries = store->list();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& e : *entries) names.emplace_back(e.name, e.is_dir);
  // Sorted because a directory has no promised order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{{"one", false}, {"sub", true}, {"two", false}}));

  ASSERT_TRUE(store->remove("one").has_value());
  EXPECT_TRUE(store->remove("one").has_value());  // already gone
  // Reading an absent key is an error marked `not_found`, which lets a caller tell absence from a
  // failing disk. Removing one, as above, counts as success.
  auto absent = store->read("one");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().not_found);
  EXPECT_FALSE(store->stat("one").has_value());

  // Keys are plain names at the top of the root.
  for (const char* bad : {"", "../escape", "sub/x", ".hidden"}) {
    // `sub` exists by now, so `sub/x` is refused for its form and not for want of a folder.
    EXPECT_FALSE(store->write(bad, view("x")).has_value()) << bad;
    EXPECT_FALSE(store->read(bad).has_value()) << bad;
  }
  // The root is `a/b`, so `../escape` would have landed here had the key been followed.
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "escape"));
}

// The landing puts files together with append_to: values follow one another at the file's
// offset, in the kernel where it can, through a buffer where it cannot (a pipe).
TEST(LocalStore, AppendsValuesToAnOpenFile) {
  TempDir dir;
  auto store = open_local_store(LocalStoreConfig{dir.path() / "blobs"}).value();
  const auto big = random_bytes(9u << 20, 3);  // more than one piece of the copy
  ASSERT_TRUE(store.write("big", big));
  ASSERT_TRUE(store.write("small", view("tail")));
  ASSERT_TRUE(store.write("empty", view("")));

  const fs::path out = dir.path() / "out";
  // Opened without O_APPEND, so the file's own offset alone decides where the next value goes.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Moves the offset to 4. A copy that started at 0 would overwrite `head` and fail the comparison
  // below.
  ASSERT_EQ(::write(fd, "head", 4), 4);
  EXPECT_EQ(store.append_to("big", fd).value(), big.size());
  EXPECT_EQ(store.append_to("empty", fd).value(), 0u);
  EXPECT_EQ(store.append_to("small", fd).value(), 4u);
  // A missing key must add nothing: the file is compared as a whole after this call.
  auto absent = store.append_to("absent", fd);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().not_found);
  ::close(fd);
  std::vector<std::uint8_t> expected{'h', 'e', 'a', 'd'};
  expected.insert(expected.end(), big.begin(), big.end());
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(read_file(out), expected);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Four bytes fit in the pipe's buffer, so this call does not block although the same thread
  // reads them only afterwards.
  EXPECT_EQ(store.append_to("small", pipe_fds[1]).value(), 4u);
  char got[4];
  ASSERT_EQ(::read(pipe_fds[0], got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "tail");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(LocalStore, StagedValuesAppearOnlyOnceCommitted) {
  TempDir dir;
  auto store = open_local_store(LocalStoreConfig{dir.path()}).value();
  // A staged value is held aside under a token, and neither `exists` nor `list` shows it until the
  // commit.
  auto a = store.stage("a", view("first"));
  auto b = store.stage("b", view("second"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*store.exists("a"));
  EXPECT_TRUE(store.list()->empty());
  ASSERT_TRUE(store.commit(std::vector<StagedWrite>{*a, *b}).has_value());
  EXPECT_EQ(text(*store.read("a")), "first");
  EXPECT_EQ(text(*store.read("b")), "second");

  // Discarded: nothing is left, not even the temporary file.
  auto c = store.stage("c", view("third"));
  ASSERT_TRUE(c);
  store.discard(std::vector<StagedWrite>{*c});
  EXPECT_FALSE(*store.exists("c"));

  // A group that fails leaves none of its unfinished values behind.
  auto d = store.stage("d", view("4"));
  auto e = store.stage("e", view("5"));
  ASSERT_TRUE(d && e);
  // The token is the path of the temporary file. Removing it makes the commit of `d` fail while
  // the file of `e` is still intact.
  fs::remove(d->token);
  auto failed = store.commit(std::vector<StagedWrite>{*d, *e});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("Could not write d"), std::string::npos);
  EXPECT_FALSE(*store.exists("e"));
  std::vector<std::string> names;
  // Looks at the folder itself, since `list` leaves temporary files out. Just the two values of
  // the first commit may remain.
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  // Staging applies the same rule for keys as `write`, before there is anything to commit.
  EXPECT_FALSE(store.stage(".hidden", view("x")).has_value());
}

TEST(LocalStore, OpenFailsWhenTheRootCannotBeCreated) {
  TempDir dir;
  // A plain file stands where the path needs a folder, so creating the root fails even for a user
  // with full rights.
  write_file(dir.path() / "file", {1});
  auto store = open_local_store(LocalStoreConfig{dir.path() / "file" / "blobs"});
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().find("blob store folder"), std::string::npos);
}

TEST(ChunkKey, LowerCaseHexOfTheHash) {
  auto h = vorn::util::blake3(std::string_view("same bytes"));
  auto key = chunk_key(h);
  // 32 bytes of hash at two digits each. The size is checked first because `all_of` also holds for
  // an empty key.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_TRUE(
      std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(key, chunk_key(vorn::util::blake3(std::string_view("same bytes"))));
  EXPECT_NE(key, chunk_key(vorn::util::blake3(std::string_view("other bytes"))));
}
