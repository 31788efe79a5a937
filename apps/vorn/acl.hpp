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
// its existing part resolved through symbolic links. The device key, the trusted-peer list, the
// space registry and the list of handed paths in the application data folder, and its extensions
// folder with all it holds, are never reachable.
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

// The paths the person handed to the program: files and folders picked in its dialogs, dropped
// onto its window or given to it at launch (arguments, "vorn:" links, a second launch). They are
// kept in "handed-paths.json" in the application data folder, so that a tab restored at the next
// start still opens; the newest `kKept` are kept. A folder covers its whole tree, any other path
// itself alone. Thread-safe.
class HandedPaths {
 public:
  static constexpr std::size_t kKept = 512;
  static constexpr std::string_view kFile = "handed-paths.json";

  explicit HandedPaths(fs::path app_data);
  // A relative path counts from the current folder. The list is saved at once (a failure is
  // logged).
  void hand_over(const fs::path& path);
  // The launch arguments and second-launch paths: each path, and the path a "vorn:" link names.
  void hand_over_arguments(const std::vector<std::string>& args);
  // Whether a resolved path (see `resolve_for_scope`) is handed over or lies in a handed folder.
  bool covers(const fs::path& resolved) const;
  // The handed paths, newest first (resolved, as stored).
  std::vector<fs::path> list() const;

 private:
  struct Entry {
    fs::path path;
    bool tree = false;
  };
  void load();
  void save() const;

  fs::path app_data_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // newest first
};

// The path of a "vorn:" link's `path` query parameter, percent-decoded; nullopt without one.
std::optional<std::string> linked_path(std::string_view link);

// Where the program's own file commands may reach with an absolute path: inside a registered
// space, the handed paths, and the application data folder's own records. Never the extensions
// folder (every extension's code and back-end data) or the program's ".vorn" store (chunks, sync
// state) nor, there or in the data directory, the
// device key, the trusted-peer list, the user identity, the space registry or the list of handed
// paths (writing either of the last two would widen this very scope). A path is judged after lexical normalisation with
// its existing part resolved, so neither ".." nor a symbolic link leads out of an allowed folder. nullopt when allowed;
// otherwise "Access denied: <path> is outside the spaces and the files opened in Vorn".
std::optional<std::string> check_command_path(const fs::path& app_data, const fs::path& data_dir,
                                              const HandedPaths& handed, std::string_view path);

// Where a space a peer offered may land when the person accepts it into `path`: a new folder in a
// folder the person picked or in a registered space, or anywhere below `default_base` (the folder
// new spaces go to, when known). Never in or above the application data folder or the data
// directory (a space there would let the peer write the program's records), and never a ".vorn"
// folder or below one. Judged like `check_command_path`. nullopt when allowed; otherwise "Access
// denied: <path> is not a folder picked for the space nor below the default folder for spaces".
std::optional<std::string> check_offer_target(const fs::path& app_data, const fs::path& data_dir,
                                              const HandedPaths& handed, const std::optional<fs::path>& default_base,
                                              std::string_view path);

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
