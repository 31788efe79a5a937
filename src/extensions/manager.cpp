/*
 * Parses and writes the registry document, compares version numbers, and looks up or removes
 * extensions in their folders. parse_registry reads each record level through record_fields, so a
 * record may come as an object or as an array, and the first error ends the parse without a
 * partial registry. registry_json writes the same structure back, in object form only.
 * installed_extension_version reads a folder's manifest.json and hands the text to
 * manifest_version. No state is kept between calls.
 */
#include "extensions/manager.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "util/utf8.hpp"

namespace vorn::extensions {

namespace {

using nlohmann::json;

// The members of a record in field order, from an object or an array of the same length.
std::optional<std::vector<json>> record_fields(const json& v, std::initializer_list<const char*> keys,
                                               std::string& error, const char* what) {
  std::vector<json> out;
  if (v.is_array()) {
    // Array values are matched by position alone, so the length must fit exactly: three values for
    // a record of six fields are refused.
    if (v.size() != keys.size()) {
      error = std::string("invalid length ") + std::to_string(v.size()) + " for " + what;
      return std::nullopt;
    }
    for (const auto& x : v) out.push_back(x);
    return out;
  }
  if (!v.is_object()) {
    error = std::string("expected ") + what;
    return std::nullopt;
  }
  // The result follows the order of `keys`, which lets callers pick fields by index. Members that
  // were not asked for are ignored.
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it == v.end()) {
      error = std::string("missing field `") + k + "` in " + what;
      return std::nullopt;
    }
    out.push_back(*it);
  }
  return out;
}

bool take_string(const json& v, std::string& out, std::string& error, const char* field) {
  if (!v.is_string()) {
    error = std::string("`") + field + "` is not a string";
    return false;
  }
  out = v.get<std::string>();
  return true;
}

std::optional<ExtensionVersion> read_version(const json& v, std::string& error) {
  // The indexes below are positions in this key list, so a change to its order must be made in
  // both places.
  auto f = record_fields(v, {"id", "name", "version", "engines", "url", "sha256"}, error, "ExtensionVersion");
  if (!f) return std::nullopt;
  ExtensionVersion out;
  if (!take_string((*f)[0], out.id, error, "id") || !take_string((*f)[1], out.name, error, "name") ||
      !take_string((*f)[2], out.version, error, "version")) {
    return std::nullopt;
  }
  if (!(*f)[3].is_object()) {
    error = "`engines` is not an object";
    return std::nullopt;
  }
  // nlohmann::json keeps object members sorted by key, so the engines come out in key order and
  // not in document order.
  for (const auto& [k, val] : (*f)[3].items()) {
    std::string text;
    if (!take_string(val, text, error, "engines")) return std::nullopt;
    out.engines.emplace_back(k, text);
  }
  if (!take_string((*f)[4], out.url, error, "url") || !take_string((*f)[5], out.sha256, error, "sha256")) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::expected<Registry, std::string> parse_registry(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
  auto doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("the registry is not JSON"));
  std::string error;
  // The top level is a record too, so a one-element array holding the extensions object is also
  // accepted.
  auto top = record_fields(doc, {"extensions"}, error, "Registry");
  if (!top) return std::unexpected(error);
  if (!(*top)[0].is_object()) return std::unexpected(std::string("`extensions` is not an object"));
  Registry registry;
  for (const auto& [key, value] : (*top)[0].items()) {
    auto f = record_fields(value, {"name", "latest", "versions"}, error, "ExtensionRecord");
    if (!f) return std::unexpected(error);
    ExtensionRecord record;
    if (!take_string((*f)[0], record.name, error, "name") || !take_string((*f)[1], record.latest, error, "latest")) {
      return std::unexpected(error);
    }
    if (!(*f)[2].is_array()) return std::unexpected(std::string("`versions` is not an array"));
    for (const auto& v : (*f)[2]) {
      auto version = read_version(v, error);
      if (!version) return std::unexpected(error);
      record.versions.push_back(std::move(*version));
    }
    registry.extensions.emplace_back(key, std::move(record));
  }
  return registry;
}

// Uses ordered_json, which keeps insertion order, so extensions and fields are written in the
// order they are added here.
std::string registry_json(const Registry& registry) {
  nlohmann::ordered_json exts = nlohmann::ordered_json::object();
  for (const auto& [key, record] : registry.extensions) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const auto& v : record.versions) {
      nlohmann::ordered_json engines = nlohmann::ordered_json::object();
      for (const auto& [k, val] : v.engines) engines[k] = val;
      versions.push_back({{"id", v.id},
                          {"name", v.name},
                          {"version", v.version},
                          {"engines", engines},
                          {"url", v.url},
                          {"sha256", v.sha256}});
    }
    exts[key] = {{"name", record.name}, {"latest", record.latest}, {"versions", versions}};
  }
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw. An indent of -1 puts everything on one line.
  return nlohmann::ordered_json{{"extensions", exts}}.dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace);
}

// The allowed characters include no dot, slash or backslash, so a valid id is a single folder name
// and can't be "..". uninstall_extension relies on this.
bool is_valid_extension_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Cuts the text at the first '-' or '+' and splits the rest at dots: "1.10.3-beta" gives 1, 10, 3.
// An empty piece, as in "1..2" or "1.", makes the whole version invalid.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text) {
  const auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The pointer check refuses trailing characters such as the "x" in "2x", and the error check
    // refuses values too large for 64 bits.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return out;
}

// Numbers are compared from the left, so "1.10" is newer than "1.9". When one list is the start of
// the other, the longer one is newer: "1.2.0" beats "1.2". An unreadable version on either side
// gives false.
bool version_is_newer(std::string_view a, std::string_view b) {
  auto x = parse_version_numbers(a);
  auto y = parse_version_numbers(b);
  if (!x || !y) return false;
  for (std::size_t i = 0; i < x->size() && i < y->size(); ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] > (*y)[i];
  }
  return x->size() > y->size();
}

std::optional<std::string> manifest_version(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> installed_extension_version(const fs::path& folder) {
  auto text = platform::read_file(folder / "manifest.json");
  if (!text) return std::nullopt;
  return manifest_version(*text);
}

std::vector<std::pair<std::string, std::string>> find_installed_version(const std::vector<std::string>& ids,
                                                                        const fs::path& extensions) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : ids) {
    // Ids without a readable version are left out, so the result can be shorter than `ids`.
    if (auto v = installed_extension_version(extensions / id)) out.emplace_back(id, *v);
  }
  return out;
}

std::expected<void, std::string> uninstall_extension(const fs::path& extensions, std::string_view id) {
  // This must come before the path is built, since an empty id would name the extensions folder
  // itself.
  if (!is_valid_extension_id(id)) return std::unexpected("Invalid extension id " + std::string(id));
  const fs::path target = extensions / std::string(id);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link still counts as installed and
  // gets removed.
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return {};
  // For a link, remove_all deletes the link and leaves its target alone.
  fs::remove_all(target, ec);
  if (ec) return std::unexpected("Failed to uninstall " + std::string(id) + ": " + ec.message());
  return {};
}

}  // namespace vorn::extensions
