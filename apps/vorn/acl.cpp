/*
 * Decides what the front-end may do: which built-in commands it may call, which files the file and
 * asset requests reach, and which URLs may be opened. The checks that return an optional string
 * give nullopt for yes and the refusal text for no. The path rules bring both the request and the
 * rule's folder into one form with resolve_for_scope and then compare whole components, so a
 * caller of covers or decide_asset_request has to pass a path that is resolved already. FsScope
 * and HandedPaths can grow while the program runs, so each guards its growing lists with its own
 * mutex; HandedPaths also writes its list to disk.
 */
#include "acl.hpp"

#include "app_context.hpp"

#include <algorithm>
#include <cctype>

#include "platform/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "workspace/identity.hpp"
#include "workspace/registry.hpp"

namespace vorn::desktop {

namespace {

// Joins each plugin with its commands into keys of the form "plugin:fs|open". A command missing
// from this table is refused by check_access, so a new one has to be entered here.
std::vector<std::string> build_keys() {
  struct Group {
    const char* plugin;
    std::vector<const char*> commands;
  };
  const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"cli", {"cli_matches"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file",
        "create",
        "exists",
        "fstat",
        "ftruncate",
        "lstat",
        "mkdir",
        "open",
        "read",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "remove",
        "rename",
        "seek",
        "stat",
        "truncate",
        "unwatch",
        "watch",
        "write",
        "write_file",
        "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize"}},
  };
  std::vector<std::string> keys;
  for (const auto& g : groups) {
    for (const char* c : g.commands) keys.push_back(std::string("plugin:") + g.plugin + "|" + c);
  }
  // The binary search in check_access depends on this order. The table is grouped by plugin for
  // reading, and its own order does not matter.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Glob of the opener's URL scope: '*' matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // `star` is the place of the last '*' seen in the pattern and `mark` the place in the text where
  // the rest after it is currently tried. Going back to the last '*' alone is enough, because an
  // earlier one gains nothing by taking more text.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a '*' lets that '*' take one more character and tries again. With "a*c"
      // on "abcc" the first 'c' matches too early, text is left over, and the retry from the last
      // 'c' succeeds.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so any pattern left over other than '*' means no match. A '*' may
  // stand for nothing: "tel:*" matches "tel:".
  return p == pattern.size();
}

// The number of components of `path` below `base`, or -1 when it is not inside (0: equal).
int depth_below(const fs::path& base, const fs::path& path) {
  // Compares component by component, not by characters: below /a/b the path /a/b/c/d has depth 2,
  // while /a/bc gives -1 although its text begins the same. Nothing is looked up on disk, so both
  // paths have to be normalised and resolved beforehand.
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *b != *p) return -1;
  }
  int depth = 0;
  for (; p != path.end(); ++p) {
    if (!p->empty()) ++depth;
  }
  return depth;
}

}  // namespace

const std::vector<std::string>& granted_command_keys() {
  // Built once at the first call; the language makes this initialisation safe among threads, and
  // the list is not changed afterwards, so readers need no lock.
  static const std::vector<std::string> keys = build_keys();
  return keys;
}

// All three conditions have to hold: a listed key, a page of the front-end's own and the window
// "main". The refusal text is the same whichever one fails, and `webview_label` plays no part.
std::optional<std::string> check_access(std::string_view key, const Caller& caller) {
  const auto& keys = granted_command_keys();
  const bool granted = std::binary_search(keys.begin(), keys.end(), key);
  // Every grant names the window "main" and no web view.
  const bool from_main = caller.window_label == "main";
  if (granted && caller.local_origin && from_main) return std::nullopt;
  return "Command " + std::string(key) + " not allowed by ACL";
}

// Makes paths comparable even when their end does not exist yet, as for a file about to be
// created. If /data/link points to /srv and "new" is missing, /data/link/new/x.txt is taken apart
// to the existing /data/link and the rest new/x.txt, and the result is /srv/new/x.txt.
std::optional<fs::path> resolve_for_scope(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  fs::path normal = path.lexically_normal();
  // The longest existing prefix, resolved; the rest appended as written.
  fs::path existing = normal;
  fs::path rest;
  std::error_code ec;
  // Walks up one component at a time and stops at the root at the latest, whose parent is itself
  // and would keep the loop going for ever.
  while (!existing.empty() && existing != existing.root_path()) {
    if (fs::exists(fs::symlink_status(existing, ec))) break;
    // The first component is taken alone, since joining a name with an empty path would append a
    // separator. The check before `resolved /= rest` avoids the same thing.
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) resolved = existing;
  if (!rest.empty()) resolved /= rest;
  return resolved.lexically_normal();
}

FsScope::FsScope(fs::path app_data, fs::path temp) {
  // The base folders go through the same resolution as the requests. If one of them lay behind a
  // symbolic link, its unresolved spelling would not match a resolved request.
  auto base = [](const fs::path& p) { return resolve_for_scope(fs::absolute(p)).value_or(p); };
  const fs::path a = base(app_data);
  const fs::path t = base(temp);
  // The application data folder is open at any depth, the temporary folder only for itself and its
  // direct entries: t/x has depth 1 and matches, t/x/y has depth 2 and does not.
  allow_ = {{a, 0}, {a, -1}, {t, 0}, {t, 1}};
  // The space registry and the list of handed paths decide what the program's own file commands
  // reach: a page that could write them would widen that scope.
  deny_ = {a / "endpoint-key.json", a / "trusted-peers.json", a / workspace::kRegistryFile, a / HandedPaths::kFile};
  // The extensions folder holds every extension's code and back-end files: a page (an extension's
  // user interface among them) must not rewrite or read another extension's files through it.
  deny_trees_ = {a / "extensions"};
}

// The denials are tested before any grant, so a file or folder picked later cannot open a denied
// path. `allow_` may grow on another thread, so the caller has to hold `mutex_`.
bool FsScope::matches(const fs::path& resolved) const {
  for (const auto& d : deny_) {
    if (resolved == d) return false;
  }
  for (const auto& d : deny_trees_) {
    if (depth_below(d, resolved) >= 0) return false;
  }
  auto inside = [&](const Pattern& p) {
    int depth = depth_below(p.base, resolved);
    if (depth < 0) return false;
    if (p.depth == -1) return true;
    // The depth has to be exact: a pattern of depth 1 covers the entries of its folder but not the
    // folder itself, which is why folders are entered with a second pattern of depth 0.
    return depth == p.depth;
  };
  for (const auto& p : allow_) {
    if (inside(p)) return true;
  }
  return false;
}

std::optional<std::string> FsScope::check(std::string_view path) const {
  // The file system is asked before the lock is taken, so a slow disk does not hold up other
  // threads. A relative path gives no value here and is refused.
  auto resolved = resolve_for_scope(fs::path(std::string(path)));
  std::lock_guard lock(mutex_);
  if (resolved && matches(*resolved)) return std::nullopt;
  return "forbidden path: " + std::string(path);
}

void FsScope::allow_file(const fs::path& file) {
  auto r = resolve_for_scope(fs::absolute(file));
  if (!r) return;
  std::lock_guard lock(mutex_);
  // Recorded twice: `allow_` serves the checks of this class, `extra_` is what extra_roots hands
  // to the asset scope.
  allow_.push_back({*r, 0});
  extra_.push_back(*r);
}

void FsScope::allow_folder(const fs::path& folder, bool recursive) {
  auto r = resolve_for_scope(fs::absolute(folder));
  if (!r) return;
  std::lock_guard lock(mutex_);
  allow_.push_back({*r, 0});
  // With `recursive` the whole tree is opened, otherwise only the direct entries; the folder
  // itself comes from the pattern of depth 0 above.
  allow_.push_back({*r, recursive ? -1 : 1});
  extra_.push_back(*r);
}

std::vector<fs::path> FsScope::extra_roots() const {
  // Returns a copy made under the lock, so the caller can walk it while further picks are added.
  std::lock_guard lock(mutex_);
  return extra_;
}

namespace {

// `resolved` has to be resolved by the caller, while the roots are resolved here on each call. A
// root that gives no value is passed over and grants nothing.
bool inside_any(const fs::path& resolved, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    auto r = resolve_for_scope(fs::absolute(root));
    if (!r) continue;
    // The relative path starts with ".." when the file lies outside: from /s to /t/a it is ../t/a.
    // For the root itself it is ".", which counts as inside, and an empty result means that no
    // relative path exists. Only a whole component ".." is meant, so a file named "..x" still
    // passes.
    auto rel = resolved.lexically_relative(*r);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

}  // namespace

AssetDecision decide_asset_request(const fs::path& resolved, std::optional<std::string_view> origin,
                                   const AssetRoots& roots) {
  AssetDecision d;
  const std::string own_prefix = std::string(kPageScheme) + "://";
  // Has to come before the prefix test, since "null" does not begin with the page scheme and would
  // be refused there.
  if (origin && *origin == "null") {
    // An opaque origin: the HTML preview's sandboxed frame. Its page resources come from the
    // spaces only, and nothing it loads is made readable to it.
    d.allowed = inside_any(resolved, roots.spaces);
    return d;
  }
  if (origin && !origin->starts_with(own_prefix)) return d;
  // Reached by the front-end's own origins and by plain loads without an Origin. Both get the same
  // roots, but only the former have an origin to send back.
  d.allowed = inside_any(resolved, roots.spaces) || inside_any(resolved, roots.others);
  if (d.allowed && origin) d.allow_origin = std::string(*origin);
  return d;
}

// ---- the handed paths and the file commands' scope ----------------------------------------

HandedPaths::HandedPaths(fs::path app_data) : app_data_(std::move(app_data)) { load(); }

// Runs from the constructor, before another thread can know the object, and so takes no lock.
// Damaged entries are passed over one by one, so the others are kept.
void HandedPaths::load() {
  auto text = platform::read_file(app_data_ / kFile);
  if (!text) return;
  auto parsed = util::parse_json(*text);
  // A damaged list reads as empty: the person opens the files again.
  if (!parsed || !parsed->is_object() || !parsed->contains("paths") || !(*parsed)["paths"].is_array()) return;
  for (const auto& e : (*parsed)["paths"]) {
    // The file holds the newest entries first, so stopping at the limit drops the oldest ones.
    if (entries_.size() >= kKept) break;
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    fs::path p(e["path"].get<std::string>());
    if (!p.is_absolute()) continue;
    // A missing "tree" or one that is not a boolean counts as false, so a doubtful entry covers
    // its own path and not a whole folder.
    entries_.push_back({p.lexically_normal(), e.contains("tree") && e["tree"].is_boolean() && e["tree"].get<bool>()});
  }
}

// Takes no lock itself: the caller holds `mutex_`, which a thread must not lock twice. When
// writing fails, the list in memory stays in force and a warning is logged.
void HandedPaths::save() const {
  util::Json list = util::Json::array();
  for (const auto& e : entries_) list.push_back(util::Json{{"path", e.path.string()}, {"tree", e.tree}});
  util::Json doc = util::Json::object();
  doc["paths"] = std::move(list);
  const std::string text = doc.dump(2) + "\n";
  std::error_code ec;
  // The application data folder may not exist yet. An error here is not looked at, since the write
  // below then fails and is logged.
  fs::create_directories(app_data_, ec);
  platform::AtomicWriteOptions options;
  options.temp = platform::TempName::Record;
  options.mode = 0600;
  auto written = platform::write_atomically(
      app_data_ / kFile, [&](const platform::PieceSink& sink) { sink(text); }, options);
  if (!written) {
    log::warn("SHELL", "handed_paths_not_saved", "the list of opened files was not saved: " + written.error().message);
  }
}

void HandedPaths::hand_over(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  auto resolved = resolve_for_scope(fs::absolute(path, ec));
  if (!resolved) return;
  // Settled at the time of handing over: a path that is no folder now, or does not exist yet,
  // covers only itself until it is handed over again.
  const bool tree = fs::is_directory(*resolved, ec);
  std::lock_guard lock(mutex_);
  // Removing an equal entry first moves a path handed over again to the front, with a fresh
  // `tree`, instead of listing it twice. With 512 other entries kept, a new one pushes out the
  // last.
  std::erase_if(entries_, [&](const Entry& e) { return e.path == *resolved; });
  entries_.insert(entries_.begin(), Entry{*resolved, tree});
  if (entries_.size() > kKept) entries_.resize(kKept);
  save();
}

// A link that names no path hands over nothing. Any other argument is taken as a path, so the
// caller has to leave out options.
void HandedPaths::hand_over_arguments(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.starts_with("vorn:")) {
      if (auto p = linked_path(a)) hand_over(*p);
    } else {
      hand_over(a);
    }
  }
}

bool HandedPaths::covers(const fs::path& resolved) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    const int depth = depth_below(e.path, resolved);
    // Depth 0 is the handed path itself, whatever its kind; anything deeper needs an entry that
    // was a folder when it was handed over.
    if (depth == 0 || (depth > 0 && e.tree)) return true;
  }
  return false;
}

std::vector<fs::path> HandedPaths::list() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& e : entries_) out.push_back(e.path);
  return out;
}

std::optional<std::string> linked_path(std::string_view link) {
  const auto q = link.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without another '&' the length is npos, which takes the whole remainder as the last pair.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("path=")) continue;
    std::string out;
    pair.remove_prefix(5);
    // '+' stands for a space, and '%' with two hex digits for one byte, so %2F becomes 47, the
    // slash. A '%' without two hex digits after it is kept as it stands. The casts matter because
    // std::isxdigit is undefined for negative values.
    for (std::size_t i = 0; i < pair.size(); ++i) {
      const char c = pair[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < pair.size() && std::isxdigit(static_cast<unsigned char>(pair[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += c;
      }
    }
    // The first `path` parameter decides: if it is empty, a later one is not looked at.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The refusals for the program's own records come before every grant, so neither a handed path nor
// a space that contains them opens them.
std::optional<std::string> check_command_path(const fs::path& app_data, const fs::path& data_dir,
                                              const HandedPaths& handed, std::string_view path) {
  const std::string refusal =
      "Access denied: " + std::string(path) + " is outside the spaces and the files opened in Vorn";
  // System calls end a path at a null character, so the path judged here and the one opened would
  // differ.
  if (path.empty() || path.find('\0') != std::string_view::npos) return refusal;
  // A relative path means what it means to the system: below the current folder.
  std::error_code ec;
  auto resolved = resolve_for_scope(fs::absolute(fs::path(std::string(path)), ec));
  if (!resolved) return refusal;
  auto folder = [](const fs::path& p) { return resolve_for_scope(fs::absolute(p)).value_or(p); };
  const fs::path data = folder(app_data);
  const std::string_view closed[] = {"endpoint-key.json", "trusted-peers.json", workspace::kRegistryFile,
                                     workspace::kUserIdentityFile, HandedPaths::kFile};
  // Both folders are examined, as the records may lie in either; the two may also be the same
  // folder.
  for (const fs::path& records : {data, folder(data_dir)}) {
    // The extensions' code and data, and the program's own stores (chunks, sync state).
    for (std::string_view tree : {"extensions", ".vorn"}) {
      if (depth_below(records / tree, *resolved) >= 0) return refusal;
    }
    // Only files directly in the folder are judged by name. The same name further down is not a
    // record and goes on to the grants.
    if (resolved->parent_path() != records) continue;
    // A record's backup and its writers' temporary siblings count as the record.
    const std::string base = resolved->filename().string();
    for (std::string_view name : closed) {
      // Searching within the name also catches handed-paths.json.bak or a temporary name with
      // something put before or after it.
      if (base.find(name) != std::string::npos) return refusal;
    }
  }
  // Opens the rest of the application data folder. The data directory has no such grant: a path
  // there needs a handed path or a space.
  if (depth_below(data, *resolved) >= 0) return std::nullopt;
  if (handed.covers(*resolved)) return std::nullopt;
  // The registry is loaded on each call that gets this far, which makes it the last and most
  // costly question.
  for (const auto& entry : workspace::SpacesRegistry::load(data).mounted) {
    auto root = resolve_for_scope(fs::absolute(entry.path));
    if (root && depth_below(*root, *resolved) >= 0) return std::nullopt;
  }
  return refusal;
}

std::optional<std::string> check_offer_target(const fs::path& app_data, const fs::path& data_dir,
                                              const HandedPaths& handed, const std::optional<fs::path>& default_base,
                                              std::string_view path) {
  const std::string refusal = "Access denied: " + std::string(path) +
                              " is not a folder picked for the space nor below the default folder for spaces";
  if (path.empty() || path.find('\0') != std::string_view::npos) return refusal;
  std::error_code ec;
  auto resolved = resolve_for_scope(fs::absolute(fs::path(std::string(path)), ec));
  if (!resolved) return refusal;
  // Compares whole components at any depth, so both /s/.vorn and /s/.vorn/x are refused, while
  // /s/my.vorn is not.
  for (const auto& part : *resolved) {
    if (part == ".vorn") return refusal;
  }
  auto folder = [](const fs::path& p) { return resolve_for_scope(fs::absolute(p)).value_or(p); };
  // The depth has to be at least 1: the default folder itself is not accepted here and goes on to
  // the checks below.
  if (default_base && depth_below(folder(*default_base), *resolved) >= 1) return std::nullopt;
  for (const fs::path& records : {folder(app_data), folder(data_dir)}) {
    // Tests both directions. With records in /d/app, the target /d/app/x lies inside and /d lies
    // above, and both are refused.
    if (depth_below(records, *resolved) >= 0 || depth_below(*resolved, records) >= 0) return refusal;
  }
  // What lies in the application data folder has been refused above, so the grants left in
  // check_command_path are handed paths and registered spaces. Its own text is replaced by the one
  // for offers.
  if (check_command_path(app_data, data_dir, handed, path)) return refusal;
  return std::nullopt;
}

std::optional<std::string> check_open_url(std::string_view url) {
  for (std::string_view p : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    if (glob_match(p, url)) return std::nullopt;
  }
  return "Not allowed to open url " + std::string(url);
}

}  // namespace vorn::desktop
