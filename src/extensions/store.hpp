#pragma once

// The extension Store client: addresses, the catalogue, URL joining, icons and installing a
// Store package after its SHA-256 is checked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/installer.hpp"

namespace vorn::extensions {

namespace fs = std::filesystem;

inline constexpr std::string_view kStoreAddressFile = ".vorn-store-address";
inline constexpr std::string_view kLocalStoreAddress = "http://127.0.0.1:3000";
inline constexpr std::size_t kMaxCatalogueBytes = 16u << 20;
inline constexpr std::size_t kMaxPackageBytes = 128u << 20;
inline constexpr std::size_t kMaxIconBytes = 1u << 20;

struct StoreEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::uint32_t downloads = 0;
  float rating = 0;
  std::string download_url;
  std::optional<std::string> category;
  std::optional<std::string> icon_url;
  std::vector<std::string> tags;
  std::optional<std::string> sha256;
};

struct StoreSettings {
  // The local development Store; asked only when set (any local user could listen there).
  std::optional<std::string> dev_address;
  // The public Store, a setting of the build.
  std::string default_endpoint = default_store_endpoint();

  static std::string default_store_endpoint();
};

struct StoreAnswer {
  std::string address;
  std::vector<StoreEntry> entries;
};

std::expected<std::vector<StoreEntry>, std::string> parse_store_catalogue(std::string_view body);
// The entry as the console writes it, keys in the catalogue's order, two-space indent.
std::string store_entry_json(const StoreEntry& entry, int indent = 2);
std::string store_entries_json(const std::vector<StoreEntry>& entries);
// The shortest text that reads back to the same single-precision value ("4", "4.5").
std::string format_rating(float rating);

std::expected<std::string, std::string> validate_store_address(std::string_view text);
std::optional<std::string> read_store_address_override(const fs::path& folder);
// The override (or the local development Store when the settings name it), then the public Store.
std::vector<std::string> store_addresses(const fs::path& folder, const StoreSettings& settings);
std::expected<StoreAnswer, std::string> fetch_store_catalogue(const std::vector<std::string>& addresses);
std::string resolve_store_url(std::string_view base, std::string_view url);
bool store_update_available(const std::vector<std::pair<std::string, std::string>>& installed, const StoreEntry& entry);
std::optional<std::string> store_icon_data_url(std::string_view base, std::string_view icon_url);

// One GET over http or https (redirects too, at most 5, never from https to http), TLS checked.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
};
struct HttpLimits {
  std::chrono::milliseconds timeout{4000};
  std::size_t max_bytes = kMaxCatalogueBytes;
  std::string too_large;  // the error when the body passes max_bytes
};
std::expected<HttpResponse, std::string> http_get(const std::string& url, const HttpLimits& limits);
// "HTTP <code> <reason>".
std::string http_status_text(long status);

// The package's SHA-256 equals `expected` (trimmed, ASCII case ignored); no fingerprint never matches.
bool fingerprint_matches(std::string_view package, const std::optional<std::string>& expected);

// Downloads the package of `entry` (its body, at most 128 MiB).
std::expected<std::string, std::string> download_store_package(const std::string& address, const StoreEntry& entry);

// The desktop's `fetch_registry`: GET `url` (any status, 120 s, 16 MiB) and read it as a Registry,
// answered as JSON. Errors: "Failed to fetch registry: …", "Failed to parse registry: …".
std::expected<std::string, std::string> fetch_registry(const std::string& url);

// The desktop command: install the Store's current package of `id`, then "extension-installed".
std::expected<std::string, std::string> store_install(const fs::path& extensions, std::string_view id,
                                                      const StoreSettings& settings, const EventCallback& emit);

}  // namespace vorn::extensions
