#pragma once

// The generated application context: identity, the main window, the security policy, the plugin
// settings and the permission record, built once before the shell exists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "util/json.hpp"

namespace vorn::desktop {

// The scheme the shell serves the front-end's pages from (the deep-link scheme is "vorn").
inline constexpr std::string_view kPageScheme = "vornapp";
inline constexpr std::string_view kPageHost = "localhost";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Vorn";
  int width = 1100;
  int height = 700;
  int min_width = 400;
  int min_height = 300;
  bool centered = true;
  bool decorations = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  SemVer semver;
  std::string authors;
  std::string description;
  WindowConfig window;
  std::string csp;  // the configured policy, before the digests of the served page
  std::vector<std::string> asset_scope;
  std::vector<std::string> icon_files;
  util::Json plugins;  // "cli", "deep-link", "updater"
  std::vector<std::string> granted_commands;
  const AssetTable* assets = nullptr;
};

// Fills the context. `fail` is the test build's way of making the builder fail.
bool build_app_context(AppContext& context, const AssetTable& assets, bool fail = false);

// The policy a response for `path` carries: the configured one with the global digests and the
// page's own added to "script-src".
std::string policy_for(const AppContext& context, std::string_view path);

}  // namespace vorn::desktop
