#pragma once

// The client id under which this device authors its CRDT edits: derived once per process from
// the device's endpoint key, so it stays the same across restarts and across the programs that
// share one data directory.

#include <cstdint>
#include <filesystem>

namespace vorn::crdt {

// Sets the data directory the id is derived from. The first call wins.
void init(const std::filesystem::path& data_dir);

// The device client id, computed on the first call and fixed for the life of the process. Before
// `init` it is a random number, which then stays in force.
std::uint32_t device_client_id();

// The id derived from the endpoint key kept in `data_dir` (creating the key when there is none):
// the first four bytes of the key's BLAKE3 hash, little-endian.
std::uint32_t derive_client_id(const std::filesystem::path& data_dir);

}  // namespace vorn::crdt
