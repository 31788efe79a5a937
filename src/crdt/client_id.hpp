#pragma once

// The client id under which this device authors its CRDT edits: derived once per process from
// the device's endpoint key, so it stays the same across restarts and across the programs that
// share one data directory.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn::crdt {

// Sets the data directory the id is derived from. The first call wins.
void init(const std::filesystem::path& data_dir);

// The device client id, computed on the first call and fixed for the life of the process. Before
// `init` it is a random number, which then stays in force.
std::uint32_t device_client_id();

// The id derived from the endpoint key kept in `data_dir` (creating the key when there is none):
// the first four bytes of the key's BLAKE3 hash, little-endian.
std::uint32_t derive_client_id(const std::filesystem::path& data_dir);

// Several devices in one process (tests start them side by side) each author under their own id:
// documents of files in `space_root` are made with `client_id` instead of the process's id.
void assign_space_client_id(const std::filesystem::path& space_root, std::uint32_t client_id);
// The id assigned to this space folder, if any.
std::optional<std::uint32_t> assigned_space_client_id(const std::filesystem::path& space_root);

// While it lives, documents made on this thread author under `client_id` (nothing changes for
// nullopt). Scopes nest.
class ClientIdScope {
 public:
  explicit ClientIdScope(std::optional<std::uint32_t> client_id);
  ~ClientIdScope();
  ClientIdScope(const ClientIdScope&) = delete;
  ClientIdScope& operator=(const ClientIdScope&) = delete;

 private:
  std::optional<std::uint32_t> previous_;
};

// The id new documents on this thread author under: the scope's, else device_client_id().
std::uint32_t current_client_id();

}  // namespace vorn::crdt
