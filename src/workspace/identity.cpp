/*
 * Converts the identity record to and from JSON and keeps it in a single file under the folder the
 * caller's resolver names. Loading and saving both get the path from user_identity_path, so even a
 * load can create the folder. Nothing is cached between calls, so a load reflects the file as it
 * stands at that moment.
 */
#include "workspace/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "util/json.hpp"

namespace vorn::workspace {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Both writers build on this one tree, so a field added here reaches the front-end answer and the
// file alike. from_json needs the matching read, since it passes over keys it does not know.
Json to_dom(const UserIdentity& id) {
  Json devices = Json::array();
  for (const auto& d : id.devices) {
    Json e = Json::object();
    e["device_id"] = d.device_id;
    e["device_name"] = d.device_name;
    e["added_at"] = d.added_at;
    devices.push_back(std::move(e));
  }
  Json j = Json::object();
  j["user_id"] = id.user_id;
  j["label"] = id.label;
  j["is_anonymous"] = id.is_anonymous;
  j["devices"] = std::move(devices);
  return j;
}

// The callers check first that `obj` is a JSON object. A null counts as present but of the wrong
// type, so {"label": null} gives the invalid type text. An empty string passes.
std::expected<std::string, std::string> required_string(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(std::string("missing field `") + name + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`, expected a string");
  return it->get<std::string>();
}

}  // namespace

std::string UserIdentity::to_json() const { return util::write_json_compact(to_dom(*this)); }
std::string UserIdentity::to_pretty_json() const { return util::write_json_pretty(to_dom(*this)); }

// Fields are checked in a fixed order whatever their order in the text, and the first fault ends
// the parse, so the caller gets a whole identity or one error text.
std::expected<UserIdentity, std::string> UserIdentity::from_json(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("invalid type, expected struct UserIdentity"));
  UserIdentity id;
  auto user_id = required_string(j, "user_id");
  if (!user_id) return std::unexpected(user_id.error());
  id.user_id = std::move(*user_id);
  auto label = required_string(j, "label");
  if (!label) return std::unexpected(label.error());
  id.label = std::move(*label);
  auto anon = j.find("is_anonymous");
  if (anon == j.end()) return std::unexpected(std::string("missing field `is_anonymous`"));
  if (!anon->is_boolean()) return std::unexpected(std::string("invalid type for `is_anonymous`, expected a boolean"));
  id.is_anonymous = anon->get<bool>();
  auto devices = j.find("devices");
  if (devices == j.end()) return std::unexpected(std::string("missing field `devices`"));
  if (!devices->is_array()) return std::unexpected(std::string("invalid type for `devices`, expected a sequence"));
  for (const auto& d : *devices) {
    if (!d.is_object()) return std::unexpected(std::string("invalid type, expected struct DeviceEntry"));
    DeviceEntry e;
    auto device_id = required_string(d, "device_id");
    if (!device_id) return std::unexpected(device_id.error());
    e.device_id = std::move(*device_id);
    auto name = required_string(d, "device_name");
    if (!name) return std::unexpected(name.error());
    e.device_name = std::move(*name);
    auto added = d.find("added_at");
    if (added == d.end()) return std::unexpected(std::string("missing field `added_at`"));
    // -1 and 1.5 are numbers too, but neither is an unsigned integer, so both are refused before
    // the conversion.
    if (!added->is_number_unsigned())
      return std::unexpected(std::string("invalid type for `added_at`, expected an unsigned integer"));
    e.added_at = added->get<std::uint64_t>();
    id.devices.push_back(std::move(e));
  }
  return id;
}

std::expected<fs::path, std::string> desktop_app_data_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / "io.vorn.app";
}

std::expected<fs::path, std::string> user_identity_path(const AppDataResolver& resolve) {
  auto dir = resolve();
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    std::error_code ec;
    // Makes missing parents too. With the error_code form a failure comes back as text, and a
    // folder that another process created since the stat is no error.
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return *dir / kUserIdentityFile;
}

std::expected<std::optional<UserIdentity>, std::string> load_user_identity(const AppDataResolver& resolve) {
  auto path = user_identity_path(resolve);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::optional<UserIdentity>{};
  auto text = platform::read_file(*path);
  if (!text) return std::unexpected(text.error().message);
  // This check comes before the parse, so a file with bad bytes gives an error and stays in place;
  // only text that from_json refuses is moved aside.
  if (!paths::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto identity = UserIdentity::from_json(*text);
  if (!identity) {
    fs::path backup = *path;
    // Appends to the full name: user-identity.json becomes user-identity.json.bak, where
    // replace_extension would give user-identity.bak. The rename replaces an older backup of that
    // name.
    backup += ".bak";
    (void)::rename(path->c_str(), backup.c_str());
    return std::optional<UserIdentity>{};
  }
  return std::optional<UserIdentity>(std::move(*identity));
}

std::expected<void, std::string> save_user_identity(const UserIdentity& identity, const AppDataResolver& resolve) {
  // Text that is not UTF-8 would make a file that the next load moves aside.
  bool valid = paths::is_valid_utf8(identity.user_id) && paths::is_valid_utf8(identity.label);
  for (const auto& d : identity.devices)
    valid = valid && paths::is_valid_utf8(d.device_id) && paths::is_valid_utf8(d.device_name);
  // Decided before the path is resolved, so a refused identity neither creates the folder nor
  // touches the file.
  if (!valid) return std::unexpected(std::string("the identity holds text that is not valid UTF-8"));
  auto path = user_identity_path(resolve);
  if (!path) return std::unexpected(path.error());
  if (auto written = platform::replace_file(*path, identity.to_pretty_json()); !written)
    return std::unexpected(written.error());
  return {};
}

}  // namespace vorn::workspace
