/*
 * Checks how content is sorted into Text and Opaque: valid UTF-8 without a NUL byte and within the
 * size limit is Text, the rest is Opaque. file_kind reads a file in pieces and kind_of_bytes
 * judges a buffer, and both must agree on the same bytes. is_opaque_file reduces the answer to a
 * bool and gives false when the file cannot be read.
 */
#include "workspace/file_kind.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorn::workspace {
namespace {

struct KindCase {
  const char* name;
  std::string bytes;
  FileKind kind;
};

// A text of `n` ASCII bytes followed by `tail`.
std::string padded(std::size_t n, std::string_view tail) { return std::string(n, 'a') + std::string(tail); }

TEST(FileKind, TheFileOnDiskAndTheBytesInMemoryAreJudgedAlike) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // With 65535 letters in front, the first 65536-byte piece ends after one byte of the euro sign
  // and the next piece holds the other two; with 65534 the split is two and one. Judging each
  // piece alone would call both files Opaque.
  const std::vector<KindCase> cases = {
      {"empty", "", FileKind::Text},
      {"ascii", "plain text\n", FileKind::Text},
      {"utf-8 with CRLF", "caf\xC3\xA9\r\nna\xC3\xAFve\r\n", FileKind::Text},
      {"latin-1", "caf\xE9 cr\xE8me\n", FileKind::Opaque},
      {"a NUL byte", std::string("one\0two", 7), FileKind::Opaque},
      // A sequence cut by the 64 KiB reading piece is whole once the next piece is read.
      {"sequence across the piece boundary", padded(65535, euro + "after"), FileKind::Text},
      {"sequence across the piece boundary, two in", padded(65534, euro + "after"), FileKind::Text},
      {"sequence cut short by the end of the file", padded(100, euro.substr(0, 2)), FileKind::Opaque},
      {"a NUL far past the first piece", padded(200000, std::string("\0", 1)), FileKind::Opaque},
      {"broken far past the first piece", padded(200000, "\xFF"), FileKind::Opaque},
      {"overlong encoding", "\xC0\xAF", FileKind::Opaque},
      {"surrogate", "\xED\xA0\x80", FileKind::Opaque},
  };
  testing::TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = t.path() / "f";
    testing::write_all(path, c.bytes);
    auto kind = file_kind(path);
    ASSERT_TRUE(kind) << kind.error();
    EXPECT_EQ(*kind, c.kind);
    EXPECT_EQ(kind_of_bytes(c.bytes), c.kind);
    EXPECT_EQ(is_opaque_file(path), c.kind == FileKind::Opaque);
  }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
TEST(FileKind, TextLargerThanTheLimitIsOpaqueFromItsSizeAlone) {
  testing::TempDir t;
  const auto path = t.path() / "big.txt";
  testing::write_all(path, std::string(1000, 'x'));
  EXPECT_EQ(*file_kind(path, 1000), FileKind::Text);
  EXPECT_EQ(*file_kind(path, 999), FileKind::Opaque);
  EXPECT_EQ(kind_of_bytes(std::string(1000, 'x'), 999), FileKind::Opaque);
  EXPECT_GT(kDefaultMaxTextFileBytes, 1u << 20);
  // A file the process may not read is decided by its size too: nothing is read for it.
  ::chmod(path.c_str(), 0);
  // Root can read the file whatever its mode, so the check means nothing there.
  if (::geteuid() != 0) {
    EXPECT_EQ(*file_kind(path, 999), FileKind::Opaque);
    EXPECT_FALSE(file_kind(path, 1000));
  }
}

// An error and Opaque must stay distinct, so a false from is_opaque_file does not prove that the
// file is text.
TEST(FileKind, AFileThatIsNotThereIsAnErrorAndNotOpaque) {
  testing::TempDir t;
  auto kind = file_kind(t.path() / "missing");
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().find("Could not read"), std::string::npos);
  EXPECT_FALSE(is_opaque_file(t.path() / "missing"));
  EXPECT_FALSE(file_kind(t.path()));  // a folder
}

}  // namespace
}  // namespace vorn::workspace
