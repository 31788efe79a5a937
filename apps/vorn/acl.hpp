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
// the application data folder, and its extensions folder with all it holds, are never reachable.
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
  std::vector<fs::path> deny_trees_;
  std::vector<fs::path> extra_;
};

// Lexically normal, absolute form with the longest existing prefix resolved (realpath) and the rest
// appended; nullopt for a relative path.
std::optional<fs::path> resolve_for_scope(const fs::path& path);

// The asset scheme's answer to one request for a local file. `origin` is the request's Origin
// header (absent for a plain load of an image, a style sheet or a classic script by a document).
// The front-end's own pages (any origin of the page scheme) may load and read files of the
// registered spaces, the extensions folder and the picks and drops: a reading request (one with an
// Origin) is answered with that origin allowed, never "*". A plain load is served from the same
// roots but is never made readable. The HTML preview's sandboxed frame (the opaque origin "null")
// gets files of the spaces only (its policy narrows that to its own folder) and never with an
// allowed origin, so that nothing it loads becomes readable to its scripts; any other origin is
// refused.
struct AssetRoots {
  std::vector<fs::path> spaces;  // the mounted spaces
  std::vector<fs::path> others;  // the extensions folder, the picks and drops
};
struct AssetDecision {
  bool allowed = false;
  std::string allow_origin;  // the Access-Control-Allow-Origin value; empty: no such header
};
AssetDecision decide_asset_request(const fs::path& resolved, std::optional<std::string_view> origin,
                                   const AssetRoots& roots);

// nullopt when the opener may open the URL ("mailto:*", "tel:*", "http://*", "https://*");
// otherwise "Not allowed to open url <url>".
std::optional<std::string> check_open_url(std::string_view url);

}  // namespace vorn::desktop
