/*
 * Resolves the user's folders from the environment first, then from system records or fixed names
 * under the home folder. The config and documents folders fall back on the home folder, so an
 * unknown home is an error for them only when no variable or user-dirs entry has settled the path.
 * No result is cached and no folder is created here.
 */
#include "platform/known_folders.hpp"
#include "util/expected.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace vorn::platform {

namespace fs = std::filesystem;

namespace {
// Unset and empty variables both come back as "", so callers test for emptiness alone.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::expected<fs::path, std::string> profile_dir() {
  auto home = env("HOME");
  if (!home.empty()) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::unexpected(std::string("Could not determine the home folder"));
}

std::expected<fs::path, std::string> roaming_app_data_dir() {
  auto xdg = env("XDG_CONFIG_HOME");
  // A relative value is ignored and the home-based default is used.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  VORN_TRY(auto home, profile_dir());
  return home / ".config";
}

std::expected<fs::path, std::string> documents_dir() {
  auto home = profile_dir();
  auto expand = [&](std::string value) -> fs::path {
    // With home /home/u, "$HOME/Docs" becomes "/home/u/Docs": substr(5) drops "$HOME" and keeps
    // the slash.
    if (value.rfind("$HOME", 0) == 0 && home) return fs::path(home->string() + value.substr(5));
    return fs::path(value);
  };
  auto direct = env("XDG_DOCUMENTS_DIR");
  if (!direct.empty()) return expand(direct);
  if (auto config = roaming_app_data_dir()) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
      if (line.rfind(key, 0) != 0) continue;
      auto value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) {
        auto p = expand(value);
        // An entry whose "$HOME" stayed unexpanded is still relative, so the search goes on.
        if (p.is_absolute()) return p;
      }
    }
  }
  if (!home) return std::unexpected(home.error());
  return *home / "Documents";
}

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

}  // namespace vorn::platform
