/*
 * Computes the fast hash from bytes in memory or from the start of a file; the file form reads one
 * piece and hands it to the memory form, so both agree for equal size and bytes.
 */
#include "workspace/hasher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vorn::workspace {

std::string fast_hash(std::uint64_t size, std::span<const std::uint8_t> bytes) {
  std::uint8_t le[8];
  // Shifting fixes the byte order whatever the host's: size 258 gives 02 01, then six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  util::Blake3Hasher hasher;
  hasher.update(util::ByteView(le, 8));
  hasher.update(util::ByteView(bytes.data(), bytes.size()));
  auto digest = hasher.finalize();
  return util::to_hex(std::span<const std::uint8_t>(digest));
}

std::expected<std::string, platform::IoError> fast_hash_of_file(const std::filesystem::path& path, std::uint64_t size) {
  auto os_error = [](int err) { return std::unexpected(platform::IoError{err, std::strerror(err)}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return os_error(errno);
  std::vector<std::uint8_t> buf(kFastHashPrefix, 0);
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  // Saved first because `close` may overwrite `errno`; it matters only when the read failed.
  int err = errno;
  ::close(fd);
  if (n < 0) return os_error(err);
  return fast_hash(size, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace vorn::workspace
