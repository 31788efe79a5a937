#pragma once

// Which of the shell's built-in commands the front-end may call ("plugin:<plugin>|<command>"),
// from which window and origin, and the scopes of the file-system and opener commands.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::desktop {

namespace fs = std::filesystem;

// The 137 granted command keys, sorted by bytes.
const std::vector<std::string>& granted_command_keys();

struct Caller {
  std::string window_label = "main";
  std::string webview_label = "main";
  bool local_origin = true;  // the page is one of the front-end's own
};

// nullopt when allowed; otherwise "Command <key> not allowed by ACL".
std::optional<std::string> check_access(std::string_view key, const Caller& caller);

// The file-system plugin's scope: "$APPDATA", "$APPDATA/**", "$TEMP", "$TEMP/*", and the paths
// picked in dialogs or dropped onto the window. A path is matched after lexical normalisation with
// its existing part resolved through symbolic links. The device key and the trusted-peer list in
// the application data folder are never reachable.
class FsScope {
 public:
  FsScope(fs::path app_data, fs::path temp);
  // nullopt when allowed; otherwise "forbidden path: <path>".
  std::optional<std::string> check(std::string_view path) const;
  // A picked or dropped file, or folder (its entries; with `recursive` its whole tree).
  void allow_file(const fs::path& file);
  void allow_folder(const fs::path& folder, bool recursive);
  // The picks and drops so far (resolved), for the asset scope.
  std::vector<fs::path> extra_roots() const;

 private:
  struct Pattern {
    fs::path base;
    int depth;  // 0: the base itself; 1: "/*"; -1: "/**"
  };
  bool matches(const fs::path& resolved) const;

  mutable std::mutex mutex_;
  std::vector<Pattern> allow_;
  std::vector<fs::path> deny_;
  std::vector<fs::path> extra_;
};

// Lexically normal, absolute form with the longest existing prefix resolved (realpath) and the rest
// appended; nullopt for a relative path.
std::optional<fs::path> resolve_for_scope(const fs::path& path);

// nullopt when the opener may open the URL ("mailto:*", "tel:*", "http://*", "https://*");
// otherwise "Not allowed to open url <url>".
std::optional<std::string> check_open_url(std::string_view url);

}  // namespace vorn::desktop
