#pragma once

// The sheets engine's host operations inside the extension host: the same declarations as the
// desktop's native library, carried by the host imports. The host takes the file locks itself
// on first access and holds them to the end of the request, so a lock here is the token only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace vorn::host_api {

using Bytes = std::vector<std::uint8_t>;
using RandomSource = std::function<std::expected<Bytes, std::string>(std::size_t count)>;

std::expected<Bytes, std::string> host_api_random_bytes(std::size_t count);
std::string host_api_new_id();
std::string host_api_new_id(const RandomSource& source);
std::expected<std::string, std::string> host_api_read_file(const std::string& path);
std::expected<void, std::string> host_api_write_file(const std::string& path, const std::string& bytes);

struct HostLock {
  std::string token = "1";
  std::string path;
};
std::expected<HostLock, std::string> host_api_lock_file(const std::string& path);

}  // namespace vorn::host_api
