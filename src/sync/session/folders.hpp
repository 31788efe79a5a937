#pragma once

// Two path operations of the sync engine: listing everything beneath a folder, and the folder an
// offered space lands in when the person accepts it without choosing one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sync {

// Every file and folder beneath `folder` at any depth (not the folder itself), depth first, the
// folder found last walked next, each path built from `folder`. A link to a folder is walked
// like a folder, but a folder already walked (a link cycle) is not walked again. Unlistable
// folders and unreadable entries are skipped.
std::vector<std::filesystem::path> walk_folder_files(const std::filesystem::path& folder);

// A folder name safe on Windows made from the space name ("Shared Space" when nothing usable is
// left; reserved device names get a leading "_").
std::string safe_space_folder_name(std::string_view space_name);

// <Documents>/Vorn/<safe name>, or <fallback base>/Vorn/<safe name> when the system reports no
// Documents folder.
std::string default_space_folder_name(const std::filesystem::path& fallback_base, std::string_view space_name);

}  // namespace vorn::sync
