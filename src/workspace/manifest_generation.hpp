#pragma once

#include <cstdint>
#include <filesystem>

namespace vorn::workspace {

// Counts the saves of the space's manifest this process has begun and finished. A reader that
// keeps what it parsed may trust it only while this number and the file's identity both stay the
// same: a save in this process can give a manifest of the same size, times and a reused inode.
// Spaces are told apart by their ".vorn" folder, however `root` is spelled.
std::uint64_t manifest_save_generation(const std::filesystem::path& root);

}  // namespace vorn::workspace
