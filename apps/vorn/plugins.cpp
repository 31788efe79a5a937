/*
 * Answers `plugin:` calls that need no window: application facts, launch arguments, path
 * arithmetic and file access. `PluginHost` maps a full key to a handler; `call` checks the
 * caller's access, finds the handler and runs it on the calling thread. `add_windowless_plugins`
 * fills the map. The file-system handlers pass each path through `scoped_path` before touching the
 * disk, and failures come back as text, with system errors worded by `os_error`.
 */
#include "plugins.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/known_folders.hpp"
#include "version.hpp"

namespace vorn::desktop {

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// A value of another type is reported as missing too. Success also proves that `args` is an
// object, so callers may use `contains` on it without testing again.
std::expected<std::string, std::string> str_arg(const util::Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return std::unexpected(std::string("missing required key ") + key);
  }
  return args[key].get<std::string>();
}

// The path a file-system command names, after the scope check.
std::expected<std::string, std::string> scoped_path(PluginHost& host, const util::Json& args, const char* key) {
  auto path = str_arg(args, key);
  if (!path) return path;
  if (auto refused = host.scope().check(*path)) return std::unexpected(*refused);
  return path;
}

std::expected<std::string, std::string> read_whole(const std::string& path) {
  // `e` is the C library's close-on-exec flag, so a program started meanwhile does not inherit the
  // file. Reading in chunks until `fread` gives 0 needs no size up front.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // `fread` returns 0 at the end and on an error alike; `ferror` tells them apart and must be
  // asked before `fclose`.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::unexpected(os_error(EIO));
  return out;
}

util::Json stat_json(const struct stat& st) {
  util::Json j = util::Json::object();
  j["isFile"] = S_ISREG(st.st_mode);
  j["isDirectory"] = S_ISDIR(st.st_mode);
  j["isSymlink"] = S_ISLNK(st.st_mode);
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  // Milliseconds since the epoch: 10 s and 250,000,000 ns give 10250. The cast to 64 bits comes
  // before the multiplication.
  j["mtime"] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  j["mode"] = static_cast<std::uint32_t>(st.st_mode);
  return j;
}

}  // namespace

PluginHost::PluginHost(std::shared_ptr<FsScope> scope) : scope_(std::move(scope)) {}

void PluginHost::add(std::string key, PluginCommand command) { commands_[std::move(key)] = std::move(command); }

// Access is checked before the lookup, so a refused caller gets the refusal even for a key that
// has no handler.
CommandResult PluginHost::call(App& app, std::string_view key, const util::Json& args, const Caller& caller) const {
  if (auto refused = check_access(key, caller)) return std::unexpected(*refused);
  auto it = commands_.find(std::string(key));
  if (it == commands_.end()) return std::unexpected(std::string(key) + " is not available in this build");
  return it->second(app, args);
}

void add_windowless_plugins(PluginHost& host) {
  host.add("plugin:app|version", [](App&, const util::Json&) -> CommandResult { return util::Json(kVersion); });
  host.add("plugin:app|name", [](App&, const util::Json&) -> CommandResult { return util::Json("Vorn"); });
  host.add("plugin:app|identifier", [](App&, const util::Json&) -> CommandResult { return util::Json("io.vorn.app"); });
  host.add("plugin:app|shell_version", [](App&, const util::Json&) -> CommandResult { return util::Json(kVersion); });
  host.add("plugin:app|bundle_type", [](App&, const util::Json&) -> CommandResult { return util::Json(nullptr); });
  host.add("plugin:app|supports_multiple_windows",
           [](App&, const util::Json&) -> CommandResult { return util::Json(false); });
  host.add("plugin:cli|cli_matches", [](App& app, const util::Json&) -> CommandResult {
    auto m = app.cli_matches();
    if (!m) return std::unexpected(std::string("the launch arguments cannot be read"));
    return *m;
  });

  // Deep links: the "vorn:" links among the launch arguments, or null when there are none. A link
  // given to a running instance arrives through the second launch's "open-paths".
  host.add("plugin:deep-link|get_current", [](App& app, const util::Json&) -> CommandResult {
    util::Json links = util::Json::array();
    // The links are picked from `args.paths.value`. Unreadable launch arguments count as no links
    // here, while `plugin:cli|cli_matches` reports them as an error.
    if (auto m = app.cli_matches(); m && m->contains("args") && (*m)["args"].contains("paths")) {
      const util::Json& value = (*m)["args"]["paths"]["value"];
      if (value.is_array()) {
        for (const auto& arg : value) {
          if (arg.is_string() && arg.get<std::string>().starts_with("vorn:")) links.push_back(arg);
        }
      }
    }
    if (links.empty()) return util::Json(nullptr);
    return links;
  });

  // Paths.
  host.add("plugin:path|basename", [](App&, const util::Json& a) -> CommandResult {
    auto p = str_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    // `/a/b/` has an empty last component, so the parent `/a/b` is asked instead and gives `b`;
    // `/` still gives an empty name.
    std::string name = fs::path(*p).filename().string();
    if (name.empty()) name = fs::path(*p).parent_path().filename().string();
    return util::Json(name);
  });
  host.add("plugin:path|dirname", [](App&, const util::Json& a) -> CommandResult {
    auto p = str_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    return util::Json(fs::path(*p).parent_path().string());
  });
  host.add("plugin:path|extname", [](App&, const util::Json& a) -> CommandResult {
    auto p = str_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    // `extension` includes the dot, which `substr(1)` drops: `a.tar.gz` gives `gz`. A leading dot
    // alone starts no extension, so `.profile` ends in the error.
    std::string ext = fs::path(*p).extension().string();
    if (ext.empty()) return std::unexpected(std::string("Path does not have an extension"));
    return util::Json(ext.substr(1));
  });
  host.add("plugin:path|is_absolute", [](App&, const util::Json& a) -> CommandResult {
    auto p = str_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    return util::Json(fs::path(*p).is_absolute());
  });
  host.add("plugin:path|normalize", [](App&, const util::Json& a) -> CommandResult {
    auto p = str_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    // Works on the text alone: `/a/./b/../c` becomes `/a/c` even if `b` is a link or does not
    // exist.
    return util::Json(fs::path(*p).lexically_normal().string());
  });
  // `/=` starts over at an absolute part: `/a`, `b`, `../c` give `/a/c`, but `/a`, `/b` give `/b`.
  // Parts that are not strings are skipped.
  auto join = [](App&, const util::Json& a) -> CommandResult {
    if (!a.is_object() || !a.contains("paths") || !a["paths"].is_array()) {
      return std::unexpected(std::string("missing required key paths"));
    }
    fs::path out;
    for (const auto& part : a["paths"]) {
      if (part.is_string()) out /= part.get<std::string>();
    }
    return util::Json(out.lexically_normal().string());
  };
  host.add("plugin:path|join", join);
  host.add("plugin:path|resolve", [join](App& app, const util::Json& a) -> CommandResult {
    auto joined = join(app, a);
    if (!joined) return joined;
    // A relative result is placed below the process's current directory; links are not resolved.
    return util::Json(fs::absolute(fs::path(joined->get<std::string>())).lexically_normal().string());
  });
  host.add("plugin:path|resolve_directory", [](App&, const util::Json& a) -> CommandResult {
    // Directories by the shell's numbering of base folders: 15 app data, 12 temporary, 6 documents,
    // 11 home.
    if (!a.is_object() || !a.contains("directory") || !a["directory"].is_number_unsigned()) {
      return std::unexpected(std::string("missing required key directory"));
    }
    fs::path base;
    switch (a["directory"].get<std::uint64_t>()) {
      case 15: base = app_data_dir(); break;
      case 12: base = platform::temp_dir(); break;
      case 6: base = platform::documents_dir().value_or(fs::path()); break;
      case 11: base = platform::profile_dir().value_or(fs::path()); break;
      default: return std::unexpected(std::string("unknown path"));
    }
    if (a.contains("path") && a["path"].is_string()) base /= a["path"].get<std::string>();
    return util::Json(base.string());
  });

  // Whole-file file-system commands, each inside the scope.
  PluginHost* h = &host;
  // The handlers keep the pointer `h`, so the host must stay at its address for as long as they
  // can be called.
  host.add("plugin:fs|read_text_file", [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    auto text = read_whole(*p);
    if (!text) return std::unexpected(text.error());
    return util::Json(*text);
  });
  host.add("plugin:fs|read_file", [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    auto bytes = read_whole(*p);
    if (!bytes) return std::unexpected(bytes.error());
    util::Json arr = util::Json::array();
    // `unsigned char` keeps byte 0xff at 255; a signed `char` would turn it into a huge number.
    for (unsigned char c : *bytes) arr.push_back(static_cast<unsigned>(c));
    return arr;
  });
  // Serves both write commands; `data` may be a string or an array of bytes. It is checked in full
  // before the file is opened, because mode `w` empties the file: an element of 256 is refused
  // with the old contents still in place.
  auto write = [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    std::string data;
    if (a.contains("data") && a["data"].is_string()) {
      data = a["data"].get<std::string>();
    } else if (a.contains("data") && a["data"].is_array()) {
      for (const auto& b : a["data"]) {
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
          return std::unexpected(std::string("invalid data"));
        }
        data.push_back(static_cast<char>(b.get<std::uint64_t>()));
      }
    } else {
      return std::unexpected(std::string("missing required key data"));
    }
    std::FILE* f = std::fopen(p->c_str(), "wbe");
    if (!f) return std::unexpected(os_error(errno));
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Saved before `fclose`, which may change `errno`.
    const int err = ok ? 0 : errno;
    // Buffered bytes may be written only on closing, so a full disk can show up here after a
    // successful `fwrite`.
    if (std::fclose(f) != 0 && ok) return std::unexpected(os_error(errno));
    if (!ok) return std::unexpected(os_error(err));
    return util::Json(nullptr);
  };
  host.add("plugin:fs|write_text_file", write);
  host.add("plugin:fs|write_file", write);
  host.add("plugin:fs|exists", [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    // A dangling link counts as existing, because `symlink_status` looks at the link itself.
    return util::Json(fs::exists(fs::symlink_status(*p, ec)));
  });
  // Makes both handlers from one body: with `follow` a link is described by its target, without it
  // as the link.
  auto stat_command = [h](bool follow) {
    return [h, follow](App&, const util::Json& a) -> CommandResult {
      auto p = scoped_path(*h, a, "path");
      if (!p) return std::unexpected(p.error());
      struct stat st {};
      int rc = follow ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
      if (rc != 0) return std::unexpected(os_error(errno));
      return stat_json(st);
    };
  };
  host.add("plugin:fs|stat", stat_command(true));
  host.add("plugin:fs|lstat", stat_command(false));
  host.add("plugin:fs|mkdir", [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    // `recursive` also creates missing parents; without it a missing parent is an error. In both
    // modes a directory that is already there counts as success.
    bool recursive = a.contains("options") && a["options"].is_object() && a["options"].value("recursive", false);
    if (recursive) {
      fs::create_directories(*p, ec);
    } else {
      fs::create_directory(*p, ec);
    }
    if (ec) return std::unexpected(os_error(ec.value()));
    return util::Json(nullptr);
  });
  host.add("plugin:fs|remove", [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    bool recursive = a.contains("options") && a["options"].is_object() && a["options"].value("recursive", false);
    if (recursive) {
      fs::remove_all(*p, ec);
    } else if (!fs::remove(*p, ec) && !ec) {
      // `fs::remove` returns false without an error for a path that is not there. That becomes an
      // error here, while `remove_all` accepts such a path silently.
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) return std::unexpected(os_error(ec.value()));
    return util::Json(nullptr);
  });
  host.add("plugin:fs|rename", [h](App&, const util::Json& a) -> CommandResult {
    auto from = scoped_path(*h, a, "oldPath");
    if (!from) return std::unexpected(from.error());
    // Both ends are checked before anything changes on disk.
    auto to = scoped_path(*h, a, "newPath");
    if (!to) return std::unexpected(to.error());
    if (std::rename(from->c_str(), to->c_str()) != 0) return std::unexpected(os_error(errno));
    return util::Json(nullptr);
  });
  host.add("plugin:fs|copy_file", [h](App&, const util::Json& a) -> CommandResult {
    auto from = scoped_path(*h, a, "fromPath");
    if (!from) return std::unexpected(from.error());
    auto to = scoped_path(*h, a, "toPath");
    if (!to) return std::unexpected(to.error());
    std::error_code ec;
    fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    return util::Json(nullptr);
  });
  host.add("plugin:fs|read_dir", [h](App&, const util::Json& a) -> CommandResult {
    auto p = scoped_path(*h, a, "path");
    if (!p) return std::unexpected(p.error());
    std::error_code ec;
    util::Json out = util::Json::array();
    // The `ec` forms report instead of throwing. `!ec` is tested first, so a failed open or step
    // ends the loop, and the entries read so far are dropped in favour of the error.
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec)) {
      // Separate from `ec`, so that one entry whose type cannot be read does not end the listing.
      // `is_directory` and `is_regular_file` follow links while `is_symlink` does not: a link to a
      // folder has both `isDirectory` and `isSymlink` true.
      std::error_code t;
      util::Json e = util::Json::object();
      e["name"] = it->path().filename().string();
      e["isDirectory"] = it->is_directory(t);
      e["isFile"] = it->is_regular_file(t);
      e["isSymlink"] = it->is_symlink(t);
      out.push_back(std::move(e));
    }
    if (ec) return std::unexpected(os_error(ec.value()));
    return out;
  });
}

}  // namespace vorn::desktop
