// The extension screens: what is installed, the Store and its address, running an extension,
// registry documents and installing packages from an address or a file.

#include <cmath>
#include <filesystem>

#include "acl.hpp"
#include "common.hpp"
#include "extensions/installer.hpp"
#include "extensions/manager.hpp"
#include "extensions/run.hpp"
#include "extensions/store.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "sync/sync.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "workspace/identity.hpp"

namespace vorn::desktop::commands {

namespace fs = std::filesystem;
namespace ext = vorn::extensions;

namespace {

// Answers the extension screens from the extensions folder, which is read again for each request
// and holds both the installed packages and the chosen Store address. The handlers copy their
// arguments into a job and await it off the calling thread, so disk and network work does not hold
// up the event loop. They pass along a ready answer for a job that does not run; running an
// extension joins its own job instead, to report why it failed. The Store listing joins catalogue
// entries with installed versions by extension id.
std::string text_of(const fs::path& p) { return paths::lossy_utf8(p.string()); }

// A missing key, a value that is not a string and a manifest that is not an object all give null,
// so one bad field does not spoil the whole row.
util::Json text_or_null(const util::Json& manifest, const char* key) {
  if (manifest.is_object() && manifest.contains(key) && manifest[key].is_string()) return manifest[key];
  return nullptr;
}

// The manifest's UI script when it names a file inside the extension's folder (not absolute, no
// "..", no link leading out).
std::optional<fs::path> manifest_entry(const fs::path& folder, const util::Json& manifest) {
  if (!manifest.is_object() || !manifest.contains("entry") || !manifest["entry"].is_string()) return std::nullopt;
  const fs::path entry = manifest["entry"].get<std::string>();
  // Tested before joining, because appending an absolute path replaces the folder: folder /
  // "/x.js" is just "/x.js".
  if (entry.empty() || entry.is_absolute() || entry.has_root_name() || entry.has_root_directory()) return std::nullopt;
  // Any ".." component is refused, even where the path would stay inside, as in "ui/../main.js". A
  // name such as "a..b.js" passes, since the whole component is compared.
  for (const auto& part : entry) {
    if (part == "..") return std::nullopt;
  }
  const fs::path joined = folder / entry;
  std::error_code ec;
  if (!fs::exists(joined, ec)) return std::nullopt;
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // The names alone cannot show where a link leads, so the resolved paths are compared: every
  // component of the folder must open the script's path.
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end()) return std::nullopt;
  // The path is returned as joined, with links unresolved; the resolved form served only for the
  // check.
  return joined;
}

// Looks directly in "ui", not in its subfolders. A missing folder sets ec and gives no script.
// Directory order is unspecified, so with several .js files any one of them may be chosen.
std::optional<fs::path> first_ui_script(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder / "ui", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".js") return it->path();
  }
  return std::nullopt;
}

// Gives one row for each extension folder, even when its manifest is missing or broken, so that
// such an extension still shows up in the list.
util::Json installed_extensions(const fs::path& extensions) {
  util::Json out = util::Json::array();
  for (const std::string& name : paths::list_extension_dirs(extensions)) {
    const fs::path folder = extensions / name;
    util::Json item = util::Json::object();
    util::Json icon = nullptr;
    // The order is the preference: a PNG hides an SVG, and an SVG hides a JPG.
    for (const char* file : {"icon.png", "icon.svg", "icon.jpg"}) {
      std::error_code ec;
      if (fs::exists(folder / file, ec)) {
        icon = text_of(folder / file);
        break;
      }
    }
    // Stays empty when the file cannot be read, is not valid UTF-8 or does not parse; the three
    // cases are reported alike.
    std::optional<util::Json> manifest;
    if (auto text = platform::read_file(folder / "manifest.json")) {
      if (util::is_valid_utf8(*text)) {
        if (auto parsed = util::parse_json(*text)) manifest = std::move(*parsed);
      }
    }
    // An empty object takes the place of an unreadable manifest, so the lookups below need no case
    // of their own. It is a named local because m may refer to it until the end of the loop body.
    const util::Json empty = util::Json::object();
    const util::Json& m = manifest ? *manifest : empty;
    // A declared entry that is absent or refused falls back to a script found in "ui".
    std::optional<fs::path> ui = manifest_entry(folder, m);
    if (!ui) ui = first_ui_script(folder);
    item["id"] = name;
    if (!manifest) {
      log::warn("EXT", "extension_manifest_unreadable",
                "installed but its manifest could not be read; reporting it anyway", {{"extension", name}});
    }
    util::Json display = text_or_null(m, "name");
    // The folder's name is the fallback here, and the version falls back to an empty string;
    // description and category stay null.
    item["name"] = display.is_null() ? util::Json(name) : display;
    util::Json version = text_or_null(m, "version");
    item["version"] = version.is_null() ? util::Json("") : version;
    item["description"] = text_or_null(m, "description");
    item["category"] = text_or_null(m, "category");
    util::Json tags = util::Json::array();
    if (m.is_object() && m.contains("tags") && m["tags"].is_array()) {
      for (const auto& t : m["tags"]) {
        // Entries of another type are dropped one by one: ["a", 3, "b"] gives ["a", "b"].
        if (t.is_string()) tags.push_back(t);
      }
    }
    item["tags"] = std::move(tags);
    item["icon_path"] = std::move(icon);
    item["ui_entry"] = ui ? util::Json(text_of(*ui)) : util::Json(nullptr);
    // Separates an unreadable manifest from one that was read but lacks fields, as both can
    // produce the same fallback values above.
    item["manifest_unreadable"] = !manifest.has_value();
    out.push_back(std::move(item));
  }
  return out;
}

asio::awaitable<CommandResult> list_installed(App&, Args) {
  auto job = [] { return installed_extensions(paths::extensions_dir()); };
  co_return co_await sync::on_blocking_pool(std::move(job), util::Json::array());
}

asio::awaitable<CommandResult> store_address(App&, Args) {
  auto job = [] {
    auto address = ext::read_store_address_override(paths::extensions_dir());
    return address ? util::Json(*address) : util::Json(nullptr);
  };
  co_return co_await sync::on_blocking_pool(std::move(job), util::Json(nullptr));
}

// Trims Unicode white space at both ends. Decoding first makes a space of several bytes, such as
// U+3000, one character: for two blanks, "x" and U+3000, a stops at 2 and b at 3, leaving "x".
// Text made up of spaces ends with a equal to b and gives an empty string.
std::string trimmed(std::string_view text) {
  const std::u32string wide = util::decode_utf8(text);
  std::size_t a = 0, b = wide.size();
  auto space = [](char32_t c) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  while (a < b && space(wide[a])) ++a;
  while (b > a && space(wide[b - 1])) --b;
  return util::encode_utf8(std::u32string_view(wide).substr(a, b - a));
}

// Keeps or clears the chosen address. A missing address and a blank one both mean clearing, and
// the answer is then null.
CommandResult keep_store_address(const std::optional<std::string>& address) {
  const fs::path extensions = paths::extensions_dir();
  const fs::path file = extensions / ext::kStoreAddressFile;
  const std::string text = trimmed(address.value_or(""));
  if (text.empty()) {
    std::error_code ec;
    // Removing a file that is not there is no error for fs::remove, so clearing twice succeeds.
    fs::remove(file, ec);
    if (ec) return std::unexpected("could not clear the Store address: " + ec.message());
    return util::Json(nullptr);
  }
  // The validator's own form of the address is what gets stored and returned, not the text as
  // typed.
  auto valid = ext::validate_store_address(text);
  if (!valid) return std::unexpected(valid.error());
  std::error_code ec;
  // The folder may not exist before the first installation; an existing one is no error.
  fs::create_directories(extensions, ec);
  if (ec) return std::unexpected("could not keep the Store address: " + ec.message());
  // Replaced at once, so that a reader never sees half an address.
  if (auto written = platform::replace_file(file, *valid); !written) {
    return std::unexpected("could not keep the Store address: " + written.error());
  }
  return util::Json(*valid);
}

asio::awaitable<CommandResult> set_store_address(App&, Args args) {
  auto job = [address = args.opt(0)] { return keep_store_address(address); };
  CommandResult failed = std::unexpected(std::string("could not keep the Store address: the write did not run"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

// Optional values become null instead of being left out, so every entry has the same keys. The
// mixed spellings (download_url, iconUrl) are part of the answer; changing one changes what the
// receiver must read.
util::Json store_entry_value(const ext::StoreEntry& e) {
  util::Json j = util::Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["description"] = e.description;
  j["version"] = e.version;
  j["downloads"] = e.downloads;
  // JSON has no way to write NaN or infinity, so such a rating becomes null.
  j["rating"] = std::isfinite(e.rating) ? util::Json(static_cast<double>(e.rating)) : util::Json(nullptr);
  j["download_url"] = e.download_url;
  j["category"] = e.category ? util::Json(*e.category) : util::Json(nullptr);
  j["iconUrl"] = e.icon_url ? util::Json(*e.icon_url) : util::Json(nullptr);
  j["tags"] = e.tags;
  j["sha256"] = e.sha256 ? util::Json(*e.sha256) : util::Json(nullptr);
  return j;
}

CommandResult store_listing() {
  const fs::path extensions = paths::extensions_dir();
  auto answer = ext::fetch_store_catalogue(ext::store_addresses(extensions, ext::StoreSettings{}));
  if (!answer) return std::unexpected(answer.error());
  // Read once, before the loop, so all entries are compared with the same set of installed
  // versions.
  const auto installed = ext::find_installed_version(paths::list_extension_dirs(extensions), extensions);
  util::Json entries = util::Json::array();
  for (const ext::StoreEntry& e : answer->entries) {
    util::Json j = store_entry_value(e);
    std::optional<std::string> icon;
    // An icon that cannot be obtained leaves null in its entry and does not fail the listing. The
    // lookup gets the address that answered, which may differ from the configured one.
    if (e.icon_url) icon = ext::store_icon_data_url(answer->address, *e.icon_url);
    j["icon"] = icon ? util::Json(*icon) : util::Json(nullptr);
    util::Json version = nullptr;
    // The first installed extension with the entry's id supplies the version; with no match it
    // stays null, meaning not installed.
    for (const auto& [id, v] : installed) {
      if (id == e.id) {
        version = v;
        break;
      }
    }
    j["installedVersion"] = std::move(version);
    j["updateAvailable"] = ext::store_update_available(installed, e);
    entries.push_back(std::move(j));
  }
  util::Json out = util::Json::object();
  // "address" is the Store that answered, while "configured" is the user's own setting, or null
  // when there is none. The two need not agree.
  out["address"] = answer->address;
  auto configured = ext::read_store_address_override(extensions);
  out["configured"] = configured ? util::Json(*configured) : util::Json(nullptr);
  out["entries"] = std::move(entries);
  return out;
}

asio::awaitable<CommandResult> store_list(App&, Args) {
  CommandResult failed = std::unexpected(std::string("No Store answered (the request did not run)"));
  co_return co_await sync::on_blocking_pool(store_listing, std::move(failed));
}

asio::awaitable<CommandResult> run_extension(App& app, Args args) {
  auto base = workspace::desktop_app_data_dir();
  if (!base) co_return std::unexpected("Failed to get app data dir: " + base.error());
  // A path the request names is reached only where the program's own file commands reach: the
  // page that sends the request (an extension's user interface among them) gains nothing by
  // naming it to a back-end.
  ext::RunOptions options;
  // check_command_path returns something that tests true when it refuses a path, hence the
  // negation. The handed-over paths are reached through a pointer into app, which must outlive the
  // job.
  options.may_name = [app_data = app_data_dir(), data = paths::data_dir(), handed = &app.handed_paths()](
                         const fs::path& path) { return !check_command_path(app_data, data, *handed, path.string()); };
  auto job = [extensions = paths::extensions_dir(), base = *base, id = args.str(0), action = args.str(1),
              words = args.strings(2), options = std::move(options)] {
    return ext::execute_extension(extensions, id, base, action, words, options);
  };
  // Spawned and joined directly, not through the pool helper with its fixed fallback, so that the
  // join error's own message reaches the user.
  auto handle = runtime::spawn_blocking(std::move(job));
  auto joined = co_await handle.join();
  // Two layers can fail: the job itself, seen in the join, and then the extension's run inside it.
  if (!joined) co_return std::unexpected("Process spawn failed: " + joined.error().message);
  if (!*joined) co_return std::unexpected(joined->error());
  co_return util::Json(**joined);
}

asio::awaitable<CommandResult> fetch_registry(App&, Args args) {
  auto job = [url = args.str(0)]() -> CommandResult {
    auto text = ext::fetch_registry(url);
    if (!text) return std::unexpected(text.error());
    // The download and the parsing have separate messages, so a registry that answers with
    // something other than JSON is not taken for one that could not be reached.
    auto parsed = util::parse_json(*text);
    if (!parsed) return std::unexpected("Failed to parse registry: " + parsed.error());
    return std::move(*parsed);
  };
  CommandResult failed = std::unexpected(std::string("Failed to fetch registry: the request did not run"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

// The package at `url` (http or https, 120 s, 128 MiB), proven by its SHA-256 and its declared id.
std::expected<void, std::string> install_remote(const std::string& id, const std::string& url,
                                                const std::string& expected_hash) {
  ext::HttpLimits limits;
  limits.timeout = std::chrono::seconds(120);
  limits.max_bytes = ext::kMaxPackageBytes;
  // This text states the limit on its own, so it has to change together with kMaxPackageBytes.
  limits.too_large = "the package is larger than 128 MiB";
  auto response = ext::http_get(url, limits);
  if (!response) return std::unexpected("Failed to download extension: " + response.error());
  // The digest covers the downloaded bytes and is checked before anything is unpacked from them.
  const auto digest = util::sha256(response->body);
  const std::string computed = util::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
  // A plain text comparison, so the expected hash must match to_hex in letter case as well.
  if (computed != expected_hash)
    return std::unexpected("Hash mismatch! Expected " + expected_hash + ", got " + computed);
  const fs::path extensions = paths::extensions_dir();
  // The declared id is known only once the archive is staged. Staging and placing are therefore
  // separate steps, and the id check between them runs before the swap into place.
  auto staged = ext::stage_extension_archive(response->body, extensions);
  if (!staged) return std::unexpected(staged.error());
  if (staged->id() != id) return std::unexpected("The download is " + staged->id() + ", not " + id);  // discarded here
  auto placed = ext::swap_extension_into_place(std::move(*staged), extensions);
  if (!placed) return std::unexpected(placed.error());
  return {};
}

asio::awaitable<CommandResult> install_remote_extension(App&, Args args) {
  // Reads the id at position 0, the address at 2 and the hash at 3; position 1 is not used here.
  auto job = [id = args.str(0), url = args.str(2), hash = args.str(3)] { return install_remote(id, url, hash); };
  std::expected<void, std::string> failed = std::unexpected(std::string("Failed to download extension: not run"));
  auto installed = co_await sync::on_blocking_pool(std::move(job), std::move(failed));
  co_return from_void(installed);
}

// Turns the installer's text payloads into front-end events. A payload that parses as JSON is sent
// as that value, and one that does not is sent as a plain string, so no event is lost. The
// callback holds app by reference.
ext::EventCallback app_events(App& app) {
  return [&app](std::string_view event, std::string_view payload) {
    auto parsed = util::parse_json(payload);
    app.emit(std::string(event), parsed ? *parsed : util::Json(std::string(payload)));
  };
}

asio::awaitable<CommandResult> install_extension(App& app, Args args) {
  // The archive's path is copied, while app is only referred to: progress events are sent through
  // it from the job's thread.
  auto job = [&app, archive = args.str(0)] {
    return ext::install_extension(archive, paths::extensions_dir(), app_events(app));
  };
  std::expected<void, std::string> failed = std::unexpected(std::string("the installation did not run"));
  auto installed = co_await sync::on_blocking_pool(std::move(job), std::move(failed));
  co_return from_void(installed);
}

asio::awaitable<CommandResult> store_install(App& app, Args args) {
  auto job = [&app, id = args.str(0)]() -> CommandResult {
    auto installed = ext::store_install(paths::extensions_dir(), id, ext::StoreSettings{}, app_events(app));
    if (!installed) return std::unexpected(installed.error());
    // A success carries the value store_install returned, unlike the other two installing
    // commands, which report only success or an error.
    return util::Json(*installed);
  };
  CommandResult failed = std::unexpected(std::string("the installation did not run"));
  co_return co_await sync::on_blocking_pool(std::move(job), std::move(failed));
}

asio::awaitable<CommandResult> uninstall_extension(App&, Args args) {
  auto job = [id = args.str(0)] { return ext::uninstall_extension(paths::extensions_dir(), id); };
  std::expected<void, std::string> failed = std::unexpected(std::string("the removal did not run"));
  auto removed = co_await sync::on_blocking_pool(std::move(job), std::move(failed));
  co_return from_void(removed);
}

}  // namespace

void register_extension_bodies() {
  register_body("list_installed", AsyncBody(list_installed));
  register_body("store_list", AsyncBody(store_list));
  register_body("store_address", AsyncBody(store_address));
  register_body("set_store_address", AsyncBody(set_store_address));
  register_body("run_extension", AsyncBody(run_extension));
  register_body("fetch_registry", AsyncBody(fetch_registry));
  register_body("install_remote_extension", AsyncBody(install_remote_extension));
  register_body("install_extension", AsyncBody(install_extension));
  register_body("store_install", AsyncBody(store_install));
  register_body("uninstall_extension", AsyncBody(uninstall_extension));
}

}  // namespace vorn::desktop::commands
