/*
 * Finds extensions in an online catalogue, downloads them and installs them. Requests go through
 * http_get, which follows redirects itself and holds a size cap and one deadline. store_install
 * ties the parts together: it builds the address list, takes the first catalogue that can be read,
 * downloads the package from that same address, compares its SHA-256 with the entry, then stages
 * it and swaps it into place. Each step must succeed before the next begins, and failures travel
 * back as text in std::expected. The other functions read, check and write catalogue entries,
 * addresses and icons.
 */
#include "extensions/store.hpp"

#include <curl/curl.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "extensions/manager.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

#ifndef VORN_STORE_ENDPOINT
// Used only when the build has not already defined its own endpoint.
#define VORN_STORE_ENDPOINT "https://store.vorn.app"
#endif

namespace vorn::extensions {

namespace {

using ojson = nlohmann::ordered_json;

// Counts redirects, not requests: the first request and five followed redirects make at most six
// requests.
constexpr int kMaxRedirects = 5;

// Works on code points rather than bytes, so white space of several UTF-8 bytes is removed whole.
// Text made only of white space comes back empty, since the second loop stops at `a`.
std::string trim_unicode(std::string_view text) {
  std::u32string s = util::decode_utf8(text);
  std::size_t a = 0, b = s.size();
  while (a < b && paths::is_unicode_whitespace(s[a])) ++a;
  while (b > a && paths::is_unicode_whitespace(s[b - 1])) --b;
  return util::encode_utf8(std::u32string_view(s).substr(a, b - a));
}

bool has_unicode_whitespace(std::string_view text) {
  for (char32_t c : util::decode_utf8(text)) {
    if (paths::is_unicode_whitespace(c)) return true;
  }
  return false;
}

// curl_global_init must run before the first handle is made and must not race with itself;
// call_once gives both however many threads call http_get.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What on_data needs for one transfer. `body` is borrowed and must outlive the transfer.
// `too_large` lets http_get tell a stop at the cap from other write errors.
struct Sink {
  std::string* body;
  std::size_t max;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // A body of exactly `max` bytes is still taken. Returning fewer bytes than were offered makes
  // curl end the transfer with an error, so nothing past the cap is stored.
  if (sink->body->size() + n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

std::optional<std::string> scheme_of(std::string_view url) {
  if (url.starts_with("https://")) return "https";
  if (url.starts_with("http://")) return "http";
  return std::nullopt;
}

// One member of a catalogue entry; `present` false when the key is missing.
template <typename F>
bool read_member(const nlohmann::json& obj, const char* key, bool required, F&& take) {
  auto it = obj.find(key);
  // A missing optional key passes and leaves the field at its default. A key that is present goes
  // to `take` even when its value is null, so `take` decides whether null is allowed.
  if (it == obj.end()) return !required;
  return take(*it);
}

// Accepts an entry as an object or as an array of exactly 11 values. One missing required field,
// or one field of the wrong type, rejects the entry, optional fields included; unknown keys are
// ignored.
std::optional<StoreEntry> read_entry(const nlohmann::json& v) {
  // The order is part of the array form: value 0 is the id and value 10 the sha256. Moving a name
  // here changes how such entries are read.
  static const char* keys[] = {"id",           "name",     "description", "version", "downloads", "rating",
                               "download_url", "category", "iconUrl",     "tags",    "sha256"};
  nlohmann::json obj;
  if (v.is_array()) {
    if (v.size() != 11) return std::nullopt;
    obj = nlohmann::json::object();
    for (std::size_t i = 0; i < 11; ++i) obj[keys[i]] = v[i];
  } else if (v.is_object()) {
    obj = v;
  } else {
    return std::nullopt;
  }
  StoreEntry e;
  auto str = [](std::string& out) {
    return [&out](const nlohmann::json& j) {
      if (!j.is_string()) return false;
      out = j.get<std::string>();
      return true;
    };
  };
  // Null counts as absent and leaves the optional empty; any other value that is not a string
  // fails.
  auto opt_str = [](std::optional<std::string>& out) {
    return [&out](const nlohmann::json& j) {
      if (j.is_null()) return true;
      if (!j.is_string()) return false;
      out = j.get<std::string>();
      return true;
    };
  };
  bool ok = read_member(obj, "id", true, str(e.id)) && read_member(obj, "name", true, str(e.name)) &&
            read_member(obj, "description", true, str(e.description)) &&
            read_member(obj, "version", true, str(e.version)) &&
            read_member(obj, "downloads", false,
                        [&](const nlohmann::json& j) {
                          // The second test admits a non-negative number that is held as a signed
                          // integer. Negative numbers and fractions such as 12.5 are refused.
                          if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
                            return false;
                          const auto n = j.get<std::uint64_t>();
                          // The largest count that fits is 4294967295. One more would become 0 in
                          // the cast below, so it is refused instead.
                          if (n > 0xffffffffull) return false;
                          e.downloads = static_cast<std::uint32_t>(n);
                          return true;
                        }) &&
            read_member(obj, "rating", false,
                        [&](const nlohmann::json& j) {
                          if (!j.is_number()) return false;
                          e.rating = j.get<float>();
                          return true;
                        }) &&
            read_member(obj, "download_url", true, str(e.download_url)) &&
            read_member(obj, "category", false, opt_str(e.category)) &&
            read_member(obj, "iconUrl", false, opt_str(e.icon_url)) &&
            read_member(obj, "tags", false,
                        [&](const nlohmann::json& j) {
                          if (!j.is_array()) return false;
                          for (const auto& t : j) {
                            if (!t.is_string()) return false;
                            e.tags.push_back(t.get<std::string>());
                          }
                          return true;
                        }) &&
            read_member(obj, "sha256", false, opt_str(e.sha256));
  // The && chain stops at the first bad field, so `e` may be half filled here and must not be
  // handed out.
  if (!ok) return std::nullopt;
  return e;
}

// The ordered JSON type keeps the members in the order they are set here. The keys are the ones
// read_entry looks for, so "iconUrl" and "download_url" keep their different styles. Empty
// optionals are written as null, not left out.
ojson entry_value(const StoreEntry& e) {
  auto opt = [](const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); };
  ojson o = ojson::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["description"] = e.description;
  o["version"] = e.version;
  o["downloads"] = e.downloads;
  // Going through text keeps the short form. The float 4.7 widened to double would print as
  // 4.699999809265137, while parsing "4.7" gives a double that prints as 4.7. JSON has no infinity
  // or NaN, so those become null.
  o["rating"] = std::isfinite(e.rating) ? ojson::parse(format_rating(e.rating)) : ojson(nullptr);
  o["download_url"] = e.download_url;
  o["category"] = opt(e.category);
  o["iconUrl"] = opt(e.icon_url);
  o["tags"] = e.tags;
  o["sha256"] = opt(e.sha256);
  return o;
}

// Folds only A to Z, which is enough for hex digits and does not depend on the locale.
bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string StoreSettings::default_store_endpoint() { return VORN_STORE_ENDPOINT; }

std::string format_rating(float rating) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rating);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// All or nothing: one bad entry refuses the whole catalogue, named by its index counted from 0. An
// empty array is a valid catalogue with no entries.
std::expected<std::vector<StoreEntry>, std::string> parse_store_catalogue(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("the catalogue is not JSON"));
  if (!doc.is_array()) return std::unexpected(std::string("the catalogue is not a JSON array of extensions"));
  std::vector<StoreEntry> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto e = read_entry(doc[i]);
    if (!e) return std::unexpected("catalogue entry " + std::to_string(i) + " is not an extension record");
    out.push_back(std::move(*e));
  }
  return out;
}

std::string store_entry_json(const StoreEntry& entry, int indent) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default handler
  // would throw. A negative indent gives a single line.
  return entry_value(entry).dump(indent, ' ', false, ojson::error_handler_t::replace);
}

std::string store_entries_json(const std::vector<StoreEntry>& entries) {
  ojson arr = ojson::array();
  for (const auto& e : entries) arr.push_back(entry_value(e));
  return arr.dump(2, ' ', false, ojson::error_handler_t::replace);
}

// Brings a typed address to the form the rest of the code expects: a scheme, a host and no
// trailing slash, so that paths starting with "/" can be appended. "host:8080/" with spaces around
// it becomes "host:8080" with the http scheme in front.
std::expected<std::string, std::string> validate_store_address(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(std::string("A Store address cannot be empty"));
  std::string scheme, rest;
  if (trimmed.starts_with("http://")) {
    scheme = "http://";
    rest = trimmed.substr(7);
  } else if (trimmed.starts_with("https://")) {
    scheme = "https://";
    rest = trimmed.substr(8);
  } else if (trimmed.find("://") != std::string::npos) {
    return std::unexpected("\"" + std::string(text) + "\" is not an http or https address");
  } else {
    scheme = "http://";
    rest = trimmed;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // What is left must start with a host: ":8080" has only a port, and a third slash after the
  // scheme leaves a path with no host. White space inside is refused as well.
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || has_unicode_whitespace(rest)) {
    return std::unexpected("\"" + std::string(text) + "\" has no host to ask");
  }
  return scheme + rest;
}

// A missing file and one with an invalid address both give nothing, without a message, so
// store_addresses goes on as if no override were set.
std::optional<std::string> read_store_address_override(const fs::path& folder) {
  auto text = platform::read_file(folder / std::string(kStoreAddressFile));
  if (!text) return std::nullopt;
  auto address = validate_store_address(*text);
  if (!address) return std::nullopt;
  return *address;
}

// The order is the order of asking. An override from the folder takes the place of the development
// address, and the default endpoint is always last, so the list holds one or two addresses and is
// never empty.
std::vector<std::string> store_addresses(const fs::path& folder, const StoreSettings& settings) {
  std::vector<std::string> out;
  if (auto over = read_store_address_override(folder)) {
    out.push_back(*over);
  } else if (settings.dev_address) {
    out.push_back(*settings.dev_address);
  }
  out.push_back(settings.default_endpoint);
  return out;
}

std::string http_status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {{200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {206, "Partial Content"},
                                                         {300, "Multiple Choices"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {410, "Gone"},
                                                         {413, "Payload Too Large"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : reasons) {
    if (code == status) return "HTTP " + std::to_string(status) + " " + reason;
  }
  // A code outside the table keeps its number: 418 gives "HTTP 418 <unknown status code>".
  return "HTTP " + std::to_string(status) + " <unknown status code>";
}

// Fetches a URL and returns whatever final response arrives, a 404 or 500 too; an error means that
// no acceptable response came. Callers therefore have to look at `status` themselves.
std::expected<HttpResponse, std::string> http_get(const std::string& start_url, const HttpLimits& limits) {
  curl_init_once();
  // Set once, outside the loop, so that redirects share the time allowed and cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string url = start_url;
  for (int hop = 0;; ++hop) {
    auto scheme = scheme_of(url);
    // Checked on every hop, and before a curl handle exists, so this return has nothing to free.
    if (!scheme) return std::unexpected("only http and https addresses are asked, not " + url);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This test is also needed because curl reads a timeout of 0 as no timeout at all.
    if (left.count() <= 0) return std::unexpected(std::string("Timeout was reached"));
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("could not start an HTTP request"));
    // Fresh for each hop, so the body of a redirect never mixes with the final one and the size
    // cap counts from zero again.
    HttpResponse response;
    Sink sink{&response.body, limits.max_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself: the limit on hops and the scheme rules below work
    // only if each redirect comes back here.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Keeps curl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A body announced as too large is refused before any of it is read.
    if (!limits.too_large.empty()) {
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      // The cap can be hit in two ways: on_data stops a body that grows past it, or curl refuses
      // an announced length. Both give the caller's own text when there is one; otherwise curl's
      // detailed message is preferred to its general one.
      const bool too_large = sink.too_large || rc == CURLE_FILESIZE_EXCEEDED;
      std::string text = too_large && !limits.too_large.empty() ? limits.too_large
                         : errbuf[0]                            ? std::string(errbuf)
                                                                : curl_easy_strerror(rc);
      curl_easy_cleanup(curl);
      return std::unexpected(text);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    // The string belongs to the curl handle, so it is copied before the cleanup; the redirect
    // address below is copied for the same reason.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    char* location = nullptr;
    // A 3xx status without a target, such as 304, is no redirect and is returned as an ordinary
    // response. curl gives the target as an absolute URL, so a relative Location needs no work
    // here.
    const bool redirect = response.status >= 300 && response.status < 400 &&
                          curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location;
    std::string next = redirect ? std::string(location) : std::string();
    curl_easy_cleanup(curl);
    if (!redirect) return response;
    // With `hop` at 5, five redirects have been followed, and 5 + 1 > 5 refuses the sixth.
    if (hop + 1 > kMaxRedirects) return std::unexpected("more than " + std::to_string(kMaxRedirects) + " redirects");
    auto next_scheme = scheme_of(next);
    if (!next_scheme) return std::unexpected("refused a redirect to " + next + ": only http and https are followed");
    // Moving from http up to https is allowed; only the step down is refused, as it would give up
    // the encryption and the check of the server's certificate.
    if (*scheme == "https" && *next_scheme == "http") {
      return std::unexpected("refused a redirect from https to http (" + next + ")");
    }
    url = next;
  }
}

// Asks the addresses in order and returns the first readable catalogue with the address it came
// from. A failed request, a status outside 200 to 299 and an unreadable body all lead on to the
// next address. Each address has its own 4 seconds, so two silent ones take about 8.
std::expected<StoreAnswer, std::string> fetch_store_catalogue(const std::vector<std::string>& addresses) {
  std::string failures;
  for (const auto& address : addresses) {
    std::string error;
    auto got = http_get(address + "/api/v1/extensions",
                        HttpLimits{std::chrono::seconds(4), kMaxCatalogueBytes, "the catalogue is larger than 16 MiB"});
    if (!got) {
      error = got.error();
    } else if (got->status < 200 || got->status > 299) {
      error = http_status_text(got->status);
    } else if (auto entries = parse_store_catalogue(got->body); !entries) {
      error = entries.error();
    } else {
      return StoreAnswer{address, std::move(*entries)};
    }
    if (!failures.empty()) failures += "; ";
    // Every failure is kept, so the final text names each address with its own reason, parted by
    // "; ".
    failures += address + ": " + error;
  }
  return std::unexpected("No Store answered (" + failures + ")");
}

// A full address is returned as it is. Anything else is joined to the base with exactly one slash,
// however many either side has: "base/" and "/a.zip" give "base/a.zip". Dot segments are not
// resolved.
std::string resolve_store_url(std::string_view base, std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return std::string(url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(base) + "/" + std::string(url);
}

// True when at least one installed pair has the entry's id and an older version. An extension that
// is not installed has no update.
bool store_update_available(const std::vector<std::pair<std::string, std::string>>& installed,
                            const StoreEntry& entry) {
  for (const auto& [id, version] : installed) {
    if (id == entry.id && version_is_newer(entry.version, version)) return true;
  }
  return false;
}

// Gives the icon as a data URL, so it can be shown without another request. Any failure gives
// nothing, which is why the limits carry no text for a body that is too large; on_data still
// applies the cap.
std::optional<std::string> store_icon_data_url(std::string_view base, std::string_view icon_url) {
  const std::string url = resolve_store_url(base, icon_url);
  auto got = http_get(url, HttpLimits{std::chrono::seconds(4), kMaxIconBytes, {}});
  if (!got || got->status < 200 || got->status > 299) return std::nullopt;
  std::string media;
  // The header is used only when it is not empty and holds nothing but printable ASCII and tabs,
  // because its value becomes part of the data URL.
  bool visible = !got->content_type.empty();
  for (unsigned char c : got->content_type) {
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) visible = false;
  }
  if (visible) {
    // Parameters are cut off: "image/png; charset=x" leaves "image/png". Without a semicolon, find
    // gives npos and substr keeps the whole text.
    std::string t = got->content_type.substr(0, got->content_type.find(';'));
    t = trim_unicode(t);
    if (t.starts_with("image/")) media = t;
  }
  if (media.empty()) {
    std::string lower = paths::unicode_lower(url);
    // Used when the header names no image type. The test looks at the end of the whole requested
    // URL, so "a.svg?v=2" counts as unknown and gets the general type.
    media = lower.ends_with(".svg")   ? "image/svg+xml"
            : lower.ends_with(".png") ? "image/png"
                                      : "application/octet-stream";
  }
  return "data:" + media + ";base64," + util::base64_encode(util::as_bytes(got->body));
}

// Returns the raw package bytes and only checks that the download worked; comparing the
// fingerprint is left to the caller. A relative download_url is resolved against `address`, which
// must be the Store the entry came from.
std::expected<std::string, std::string> download_store_package(const std::string& address, const StoreEntry& entry) {
  const std::string prefix = "could not download " + entry.name + ": ";
  auto got = http_get(resolve_store_url(address, entry.download_url),
                      HttpLimits{std::chrono::seconds(120), kMaxPackageBytes, "the package is larger than 128 MiB"});
  if (!got) return std::unexpected(prefix + got.error());
  if (got->status < 200 || got->status > 299) return std::unexpected(prefix + http_status_text(got->status));
  // Moved rather than copied, as a package may be as large as 128 MiB.
  return std::move(got->body);
}

std::expected<std::string, std::string> fetch_registry(const std::string& url) {
  auto got =
      http_get(url, HttpLimits{std::chrono::seconds(120), kMaxCatalogueBytes, "the registry is larger than 16 MiB"});
  if (!got) return std::unexpected("Failed to fetch registry: " + got.error());
  auto registry = parse_registry(got->body);
  if (!registry) return std::unexpected("Failed to parse registry: " + registry.error());
  // The caller gets the parsed registry written out again, not the bytes that were received.
  return registry_json(*registry);
}

// An entry without a fingerprint never matches, so store_install refuses it. The hash covers the
// package exactly as received; for the expected text, letter case and surrounding white space do
// not matter.
bool fingerprint_matches(std::string_view package, const std::optional<std::string>& expected) {
  if (!expected) return false;
  const auto digest = util::sha256(package);
  return ieq_ascii(util::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size())), trim_unicode(*expected));
}

std::expected<std::string, std::string> store_install(const fs::path& extensions, std::string_view id,
                                                      const StoreSettings& settings, const EventCallback& emit) {
  // The address override is looked for in the extensions folder itself.
  auto answer = fetch_store_catalogue(store_addresses(extensions, settings));
  if (!answer) return std::unexpected(answer.error());
  // Points into `answer->entries`, so `answer` must stay alive and unchanged to the end of the
  // function. If an id is listed twice, the first entry wins.
  const StoreEntry* entry = nullptr;
  for (const auto& e : answer->entries) {
    if (e.id == id) {
      entry = &e;
      break;
    }
  }
  if (!entry) return std::unexpected(std::string(id) + " is not in the Store at " + answer->address);
  auto package = download_store_package(answer->address, *entry);
  if (!package) return std::unexpected(package.error());
  // Compared while the package is still only in memory, before the folder is created or the
  // archive is unpacked.
  if (!fingerprint_matches(*package, entry->sha256)) {
    return std::unexpected("the package for " + entry->name +
                           " does not match the Store's fingerprint; nothing was installed");
  }
  std::error_code ec;
  fs::create_directories(extensions, ec);
  // A folder that already exists is not an error here.
  if (ec) return std::unexpected("could not create the extensions folder: " + ec.message());
  auto staged = stage_extension_archive(*package, extensions);
  if (!staged) return std::unexpected(staged.error());
  // The fingerprint shows that the bytes are the listed ones, not which extension they hold.
  // Without this test, a package listed under one id could take the place of another installed
  // extension.
  if (staged->id() != entry->id) {
    return std::unexpected("the Store's package for " + entry->id + " is " + staged->id() + "; nothing was installed");
  }
  // Ownership of the staged copy passes to the swap, so `staged` must not be used after this line.
  auto installed = swap_extension_into_place(std::move(*staged), extensions);
  if (!installed) return std::unexpected(installed.error());
  // Sent only after the swap has succeeded, so a listener is not told of an install that failed.
  emit_extension_installed(emit, *installed);
  return *installed;
}

}  // namespace vorn::extensions
