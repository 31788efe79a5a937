#pragma once

// The per-user folders of the platform. On Linux the roaming application-data folder is
// $XDG_CONFIG_HOME (else $HOME/.config), Documents comes from XDG_DOCUMENTS_DIR (environment,
// then user-dirs.dirs), else $HOME/Documents.

#include <expected>
#include <filesystem>
#include <string>

namespace vorn::platform {

std::expected<std::filesystem::path, std::string> profile_dir();
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();
std::expected<std::filesystem::path, std::string> documents_dir();
std::filesystem::path temp_dir();

}  // namespace vorn::platform
