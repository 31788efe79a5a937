#pragma once

// The console's `ext` commands: search, list, info, install, update and install-file. They talk
// to the Store themselves and read the extensions folder; the final install of a package is
// handed to the caller's `InstallRequest` (the console sends it as a command request).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "extensions/store.hpp"

namespace vorn::extensions {

enum class OutputForm { Text, Json };

enum class ExtAction { Search, List, Info, Install, Update, InstallFile };

struct ExtSubcommand {
  ExtAction action = ExtAction::List;
  // The query (search), the extension id (info, install, update) or the package path (install-file).
  std::optional<std::string> argument;
};

// Installs the package file at the path through the command transport. Its value is the
// response as the console prints it (used by install-file); its error the command's error.
using InstallRequest = std::function<std::expected<std::string, std::string>(const std::string& archive_path)>;

struct ExtEnvironment {
  fs::path extensions;  // the extensions folder
  OutputForm form = OutputForm::Text;
  std::ostream* out = nullptr;  // standard output
  std::ostream* err = nullptr;  // standard error (the text-mode not-found line)
  InstallRequest install;       // empty: no transport
  StoreSettings settings;
  // VORN_API_URL as the console read it (nothing when unset or not valid Unicode).
  std::optional<std::string> api_url;
  // Where the downloaded package waits for the install request (empty: the system's temporary
  // folder).
  fs::path temp_folder;

  // api_url from the environment.
  static std::optional<std::string> api_url_from_environment();
};

inline constexpr std::string_view kTransportMissing = "Transport layer not provided. Cannot install extension.";

// Runs one subcommand; messages go to `out` (and `err`), the error is the command's failure.
std::expected<void, std::string> ext_command(const ExtSubcommand& command, const ExtEnvironment& env);

// The address list of the console: VORN_API_URL alone when set, else the store_addresses list.
std::expected<std::vector<std::string>, std::string> console_store_addresses(const ExtEnvironment& env);

// Downloads, checks and installs one catalogue entry.
std::expected<void, std::string> ext_install_from_store(const std::string& address, const StoreEntry& entry,
                                                        const ExtEnvironment& env);

}  // namespace vorn::extensions
