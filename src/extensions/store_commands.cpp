/*
 * Runs the console's extension subcommands and prints their results as text or JSON. ext_command
 * first settles the Store address list; search, info, install and update then fetch the catalogue
 * and work on its entries, while list and install-file do without it. Install and update both go
 * through ext_install_from_store, which downloads a package, checks its fingerprint and then its
 * identity, and writes it to a temporary file for the install callback. Errors travel back as the
 * unexpected value, but an id missing from the catalogue is only printed and counts as a finished
 * command.
 */
#include "extensions/store_commands.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "extensions/manager.hpp"
#include "paths.hpp"
#include "platform/known_folders.hpp"
#include "util/utf8.hpp"

namespace vorn::extensions {

namespace {

using nlohmann::json;

// Trimming works on decoded code points, so Unicode spaces of several bytes are dropped too: "
// PDF Tools " becomes "pdf tools". Text made only of whitespace gives an empty string, which
// search treats as matching everything.
std::string lower_trimmed(std::string_view text) {
  std::u32string s = util::decode_utf8(text);
  std::size_t a = 0, b = s.size();
  while (a < b && paths::is_unicode_whitespace(s[a])) ++a;
  while (b > a && paths::is_unicode_whitespace(s[b - 1])) --b;
  return paths::unicode_lower(util::encode_utf8(std::u32string_view(s).substr(a, b - a)));
}

// The pointer refers into answer.entries, so the answer must outlive it and stay unmodified. Ids
// are compared exactly, case included, and the first of any duplicates wins.
const StoreEntry* find_entry(const StoreAnswer& answer, const std::string& id) {
  for (const auto& e : answer.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// JSON mode answers on `out` and leaves the id out; text mode names the id on `err`.
void print_not_found(const ExtEnvironment& env, const std::string& id) {
  if (env.form == OutputForm::Json) {
    *env.out << R"({"error":"Extension not found"})"
             << "\n";
  } else {
    *env.err << "Error: Extension '" << id << "' not found\n";
  }
}

// A new private file "vorn-<id>-XXXXXX.vne" in the temporary folder, removed when dropped.
class TempPackage {
 public:
  static std::expected<TempPackage, std::string> write(const fs::path& folder, const std::string& id,
                                                       std::string_view bytes) {
    std::string name = (folder / ("vorn-" + id + "-XXXXXX.vne")).string();
    // The 4 is the length of ".vne" and tells mkstemps that the six X characters stand just before
    // that suffix. They are replaced inside `name`, which then holds the real path.
    const int fd = ::mkstemps(name.data(), 4);  // O_EXCL, mode 0600
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // From here on the object owns the file, so the failed returns below also remove a partly
    // written package.
    TempPackage file(name);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than asked, so the loop continues from `done`; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // close may overwrite errno, so the write's error is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return file;
  }
  // Clearing the source path leaves a single owner. Without it, the moved-from object in write
  // would unlink the file while the caller still needs it.
  TempPackage(TempPackage&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempPackage(const TempPackage&) = delete;
  ~TempPackage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempPackage(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

std::expected<StoreAnswer, std::string> catalogue(const std::vector<std::string>& addresses) {
  return fetch_store_catalogue(addresses);
}

void print_search(const ExtEnvironment& env, const std::vector<StoreEntry>& kept) {
  if (env.form == OutputForm::Json) {
    *env.out << store_entries_json(kept) << "\n";
    return;
  }
  if (kept.empty()) {
    *env.out << "No extensions found.\n";
    return;
  }
  *env.out << "Found " << kept.size() << " extensions:\n\n";
  for (const auto& e : kept) {
    *env.out << "- " << e.name << " (" << e.id << " v" << e.version << ")\n"
             << "  " << e.description << "\n"
             << "  Downloads: " << e.downloads << " | Rating: " << format_rating(e.rating) << "\n\n";
  }
}

}  // namespace

std::optional<std::string> ExtEnvironment::api_url_from_environment() {
  const char* v = std::getenv("VORN_API_URL");
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::expected<std::vector<std::string>, std::string> console_store_addresses(const ExtEnvironment& env) {
  if (env.api_url) {
    // An api_url that fails validation ends the command; it is no reason to fall back on the other
    // addresses.
    auto address = validate_store_address(*env.api_url);
    if (!address) return std::unexpected(address.error());
    return std::vector<std::string>{*address};
  }
  return store_addresses(env.extensions, env.settings);
}

std::expected<void, std::string> ext_install_from_store(const std::string& address, const StoreEntry& entry,
                                                        const ExtEnvironment& env) {
  const bool text = env.form == OutputForm::Text;
  if (text) *env.out << "Downloading '" << entry.name << "' (v" << entry.version << ") from " << address << "...\n";
  auto package = download_store_package(address, entry);
  if (!package) return std::unexpected(package.error());
  // A package without a fingerprint is refused too: nothing vouches for its bytes.
  if (!fingerprint_matches(*package, entry.sha256)) {
    return std::unexpected("the package for " + entry.id +
                           " does not match the Store's fingerprint; nothing was installed");
  }
  auto identity = read_archive_identity(*package);
  if (!identity) {
    return std::unexpected(
        std::string("Invalid extension package: missing package.json/manifest.json with id/name field"));
  }
  // A matching fingerprint only shows that these are the bytes the catalogue describes. The id
  // inside the archive must also be the entry's own, or asking for one extension could install
  // another.
  if (*identity != entry.id) {
    return std::unexpected("the Store's package for " + entry.id + " is " + *identity + "; nothing was installed");
  }
  // `file` must live until env.install has returned, since the callback receives only a path.
  // Leaving the function then deletes the package, on success and failure alike.
  auto file = TempPackage::write(env.temp_folder.empty() ? platform::temp_dir() : env.temp_folder, entry.id, *package);
  if (!file) return std::unexpected(file.error());
  if (!env.install) return std::unexpected(std::string(kTransportMissing));
  if (text) *env.out << "Installing...\n";
  auto result = env.install(paths::lossy_utf8(file->path()));
  if (!result) return std::unexpected(result.error());
  if (text) {
    *env.out << "Successfully installed '" << entry.name << "' v" << entry.version << "!\n";
  } else {
    *env.out << nlohmann::ordered_json{{"status", "success"},
                                       {"message", "Installed " + entry.id + " " + entry.version}}
                    .dump(-1, ' ', false, json::error_handler_t::replace)
             << "\n";
  }
  return {};
}

std::expected<void, std::string> ext_command(const ExtSubcommand& command, const ExtEnvironment& env) {
  // This comes before the switch, so a rejected api_url ends every subcommand, including those
  // that never contact the Store.
  auto addresses = console_store_addresses(env);
  if (!addresses) return std::unexpected(addresses.error());
  const bool as_json = env.form == OutputForm::Json;
  const std::string arg = command.argument.value_or("");

  switch (command.action) {
    case ExtAction::Search: {
      auto answer = catalogue(*addresses);
      if (!answer) return std::unexpected(answer.error());
      const std::string query = lower_trimmed(arg);
      std::vector<StoreEntry> kept;
      for (const auto& e : answer->entries) {
        bool match = query.empty();
        // The query is already lowercase, so lowering the field makes this a substring test
        // without regard to case: "pdf" finds "My-PDF-Tool".
        auto has = [&](std::string_view field) { return paths::unicode_lower(field).find(query) != std::string::npos; };
        if (!match) match = has(e.id) || has(e.name) || has(e.description);
        for (std::size_t i = 0; !match && i < e.tags.size(); ++i) match = has(e.tags[i]);
        if (match) kept.push_back(e);
      }
      print_search(env, kept);
      return {};
    }
    case ExtAction::List: {
      const auto ids = paths::list_extension_dirs(env.extensions);
      if (as_json) {
        *env.out << json(ids).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
      } else if (ids.empty()) {
        *env.out << "No local extensions installed.\n";
      } else {
        *env.out << "Installed extensions:\n";
        for (const auto& id : ids) *env.out << "- " << id << "\n";
      }
      return {};
    }
    case ExtAction::Info:
    case ExtAction::Install: {
      auto answer = catalogue(*addresses);
      if (!answer) return std::unexpected(answer.error());
      const StoreEntry* entry = find_entry(*answer, arg);
      if (!entry) {
        print_not_found(env, arg);
        return {};
      }
      // The address passed on is the one that answered, because a relative download URL has to be
      // joined to the Store that served the catalogue.
      if (command.action == ExtAction::Install) return ext_install_from_store(answer->address, *entry, env);
      if (as_json) {
        *env.out << store_entry_json(*entry) << "\n";
      } else {
        *env.out << "Extension: " << entry->name << " (" << entry->id << ")\n"
                 << "Version: " << entry->version << "\n"
                 << "Description: " << entry->description << "\n"
                 << "Downloads: " << entry->downloads << "\n"
                 << "Rating: " << format_rating(entry->rating) << "\n"
                 << "URL: " << resolve_store_url(answer->address, entry->download_url) << "\n";
      }
      return {};
    }
    case ExtAction::Update: {
      auto answer = catalogue(*addresses);
      if (!answer) return std::unexpected(answer.error());
      const auto installed = find_installed_version(paths::list_extension_dirs(env.extensions), env.extensions);
      std::vector<const StoreEntry*> candidates;
      for (const auto& e : answer->entries) {
        if (!store_update_available(installed, e)) continue;
        // An argument narrows the update to one id. If that id has no update, the list stays empty
        // and the up-to-date message is printed.
        if (command.argument && e.id != *command.argument) continue;
        candidates.push_back(&e);
      }
      if (candidates.empty()) {
        *env.out << (as_json ? R"({"status":"up to date"})" : "Everything is up to date.") << "\n";
        return {};
      }
      for (const StoreEntry* e : candidates) {
        // Updates run one at a time in catalogue order and stop at the first failure; those
        // already installed stay installed.
        if (auto done = ext_install_from_store(answer->address, *e, env); !done) return done;
      }
      return {};
    }
    case ExtAction::InstallFile: {
      if (!env.install) return std::unexpected(std::string(kTransportMissing));
      auto result = env.install(arg);
      if (!result) return std::unexpected(result.error());
      *env.out << *result;
      // A newline is added only when the response does not end in one, so the next output starts
      // on its own line.
      if (result->empty() || result->back() != '\n') *env.out << "\n";
      return {};
    }
  }
  return {};
}

}  // namespace vorn::extensions
