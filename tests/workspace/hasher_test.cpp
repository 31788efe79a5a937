/*
 * Checks the fast hash, which covers the file size and the first 64 KiB of content, so a change
 * further in goes unseen if the size stays the same.
 */
#include "workspace/hasher.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorn::workspace {
namespace {

TEST(FastHash, EmptyFileIsTheHashOfEightZeroBytes) {
  testing::TempDir t;
  testing::write_all(t.path() / "empty", "");
  auto h = fast_hash_of_file(t.path() / "empty", 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "71e0a99173564931c0b8acc52d2685a8e39c64dc52e3d02390fdac2a12b155cb");
}

TEST(FastHash, OnlySizeAndFirst64KiBCount) {
  testing::TempDir t;
  auto path = t.path() / "big";
  std::string data(100000, 'a');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  testing::write_all(path, data);
  auto base = fast_hash_of_file(path, data.size());
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, fast_hash(data.size(), std::string_view(data).substr(0, 65536)));

  // Offset 70000 lies past the 65536 bytes that are hashed, so the result must not move.
  data[70000] = '#';
  testing::write_all(path, data);
  EXPECT_EQ(*fast_hash_of_file(path, data.size()), *base);

  // The appended byte is outside the hashed part too; the hash changes only because the size grows
  // from 100000 to 100001.
  data.push_back('!');
  testing::write_all(path, data);
  EXPECT_NE(*fast_hash_of_file(path, data.size()), *base);

  data[10] = '#';
  EXPECT_NE(fast_hash(data.size(), std::string_view(data).substr(0, 65536)),
            fast_hash(data.size() - 1, std::string_view(data).substr(0, 65536)));
}

TEST(FastHash, MissingFileIsAnError) {
  testing::TempDir t;
  auto h = fast_hash_of_file(t.path() / "missing", 3);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().not_found());
}

}  // namespace
}  // namespace vorn::workspace
