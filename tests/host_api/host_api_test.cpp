#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "host_api/host_api.hpp"

using namespace vorn::host_api;
namespace fs = std::filesystem;

namespace {

struct Dir {
  Dir() {
    path = fs::temp_directory_path() / ("vorn-host-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
  fs::path path;
};

// The type of a lock another descriptor of the file would run into on byte 0 (F_UNLCK if none).
int lock_seen_by_others(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  int rc = fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  return rc == 0 ? fl.l_type : -1;
}

}  // namespace

TEST(HostApi, NewIdFromSource) {
  RandomSource counting = [](std::size_t n) -> std::expected<Bytes, std::string> {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  };
  EXPECT_EQ(host_api_new_id(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = host_api_new_id(), b = host_api_new_id();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, b);
  RandomSource os_source = host_api_random_bytes;
  EXPECT_TRUE(std::regex_match(host_api_new_id(os_source), v4));
}

TEST(HostApiDeathTest, NewIdStopsWithoutRandomness) {
  RandomSource failing = [](std::size_t) -> std::expected<Bytes, std::string> { return std::unexpected("boom"); };
  RandomSource short_source = [](std::size_t) -> std::expected<Bytes, std::string> { return Bytes(15); };
  EXPECT_DEATH(host_api_new_id(failing), "no random bytes for a new id: boom");
  EXPECT_DEATH(host_api_new_id(short_source), "15 random bytes for a new id, not 16");
}

TEST(HostApi, RandomBytes) {
  EXPECT_TRUE(host_api_random_bytes(0)->empty());
  auto b = host_api_random_bytes(64);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 64u);
  EXPECT_NE(*b, Bytes(64, 0));
}

TEST(HostApi, ReadAndWrite) {
  Dir dir;
  std::string f = dir.file("a.txt");
  EXPECT_EQ(host_api_read_file(f).error(), "No such file or directory");
  ASSERT_TRUE(host_api_write_file(f, std::string("one\0two", 7)));
  EXPECT_EQ(*host_api_read_file(f), std::string("one\0two", 7));
  // Replacing keeps the permission bits and leaves no temporary file behind.
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(host_api_write_file(f, "new"));
  EXPECT_EQ(*host_api_read_file(f), "new");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  // A file that may not be written stays refused (unless we are root, who may write anything).
  if (::geteuid() != 0) {
    ::chmod(f.c_str(), 0400);
    EXPECT_EQ(host_api_write_file(f, "refused").error(), "Permission denied");
    EXPECT_EQ(*host_api_read_file(f), "new");
    ::chmod(f.c_str(), 0600);
  }
  EXPECT_EQ(host_api_write_file(dir.path.string(), "x").error(), "Is a directory");
  // A link is followed: its target gets the content.
  fs::create_symlink(f, dir.path / "link.txt");
  ASSERT_TRUE(host_api_write_file(dir.file("link.txt"), "via link"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.txt"));
  EXPECT_EQ(*host_api_read_file(f), "via link");
  // The folder is not created.
  auto missing = host_api_write_file(dir.file("no/such/file"), "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "no"));
}

TEST(HostApi, LockOnMissingFileIsATokenOnly) {
  Dir dir;
  std::string f = dir.file("none.vnss");
  auto lock = host_api_lock_file(f);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->token, "1");
  EXPECT_EQ(lock->path, f);
  EXPECT_FALSE(fs::exists(f));
}

TEST(HostApi, LockExcludesOthersAndFollowsReplacement) {
  Dir dir;
  std::string f = dir.file("s.vnss");
  ASSERT_TRUE(host_api_write_file(f, "v1"));
  std::optional<HostLock> held;
  {
    auto lock = host_api_lock_file(f);
    ASSERT_TRUE(lock) << lock.error();
    held.emplace(std::move(*lock));
  }
  EXPECT_EQ(lock_seen_by_others(f), F_WRLCK);

  // A second locker waits; the holder replaces the file and lets go; the waiter must end up
  // holding the lock of the file that is now at the path, not of the replaced one.
  std::optional<HostLock> second;
  std::thread waiter([&] {
    auto lock = host_api_lock_file(f);
    ASSERT_TRUE(lock);
    second.emplace(std::move(*lock));
  });
  ASSERT_TRUE(host_api_write_file(f, "v2"));
  held.reset();
  waiter.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(lock_seen_by_others(f), F_WRLCK);
  second.reset();
  EXPECT_EQ(lock_seen_by_others(f), F_UNLCK);
}
