#include "workspace/file_kind.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "paths.hpp"

namespace vorn::workspace {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// How many bytes the sequence led by `lead` has; 0 for a byte that cannot lead one.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The length of the longest prefix of `bytes` that does not end inside a sequence cut short by
// the end of the piece: at most the last three bytes are held back for the next piece.
std::size_t complete_prefix(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const std::uint8_t b = bytes[n - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead lies further back
    const std::size_t length = sequence_length(b);
    return length > back ? n - back : n;
  }
  return n;
}

bool holds_nul(std::span<const std::uint8_t> bytes) { return std::memchr(bytes.data(), 0, bytes.size()) != nullptr; }

bool is_utf8(std::span<const std::uint8_t> bytes) {
  return paths::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string_view kind_name(FileKind kind) { return kind == FileKind::Text ? "text" : "opaque"; }

FileKind kind_of_bytes(std::span<const std::uint8_t> bytes, std::uint64_t max_text_bytes) {
  if (bytes.size() > max_text_bytes || holds_nul(bytes) || !is_utf8(bytes)) return FileKind::Opaque;
  return FileKind::Text;
}

std::expected<FileKind, std::string> file_kind(const std::filesystem::path& path, std::uint64_t max_text_bytes) {
  auto failed = [&](int err) { return std::unexpected("Could not read " + path.string() + ": " + std::strerror(err)); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (static_cast<std::uint64_t>(st.st_size) > max_text_bytes) return FileKind::Opaque;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The piece and up to three bytes of a sequence the previous piece cut short.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece + 3);
  std::size_t held = 0;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get() + held, kReadPiece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // A file that grew while it was read is judged by what it became.
    if (total > max_text_bytes) return FileKind::Opaque;
    const std::span<const std::uint8_t> all(buffer.get(), held + static_cast<std::size_t>(got));
    const std::span<const std::uint8_t> fresh = all.subspan(held);
    if (holds_nul(fresh)) return FileKind::Opaque;
    const std::size_t whole = complete_prefix(all);
    if (!is_utf8(all.first(whole))) return FileKind::Opaque;
    held = all.size() - whole;
    std::memmove(buffer.get(), buffer.get() + whole, held);
  }
  // A sequence the end of the file cut short.
  return held == 0 ? FileKind::Text : FileKind::Opaque;
}

bool is_opaque_file(const std::filesystem::path& path, std::uint64_t max_text_bytes) {
  auto kind = file_kind(path, max_text_bytes);
  return kind && *kind == FileKind::Opaque;
}

}  // namespace vorn::workspace
