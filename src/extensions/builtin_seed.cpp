/*
 * Reconciles the bundled extensions with the extensions folder, one table row at a time. For each
 * row, decide() weighs the marker left by an earlier seeding, the manifest in the folder and the
 * ledger of ids already seen. Unpacking and swapping are left to install_extension_archive, whose
 * failure becomes an outcome. The rows share one list of known ids, read before the first row and
 * saved after the last, so the ledger is written at most once per run.
 */
#include "extensions/builtin_seed.hpp"

#include <algorithm>

#include "extensions/installer.hpp"
#include "extensions/manager.hpp"
#include "extensions/manifest_probe.hpp"
#include "extensions/package_unpack.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace vorn::extensions {

namespace {

using Kind = BundledSeedOutcome::Kind;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Installed: return "Installed";
    case Kind::Updated: return "Updated";
    case Kind::Current: return "Current";
    case Kind::SeededByNewer: return "SeededByNewer";
    case Kind::UserOwned: return "UserOwned";
    case Kind::ReplacedOlder: return "ReplacedOlder";
    case Kind::Uninstalled: return "Uninstalled";
    case Kind::Failed: return "Failed";
  }
  return "Failed";
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a marker that is a dangling link still counts as
  // present; a status error counts as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

// The whole file, or the empty text when it cannot be read.
std::string read_or_empty(const fs::path& p) {
  auto text = platform::read_file(p);
  return text ? std::move(*text) : std::string();
}

BundledSeedOutcome outcome(Kind k, std::string_view id) { return {k, std::string(id), {}}; }

// Installs the archive; `success` on success, else Failed with the installer's text.
BundledSeedOutcome install(const BuiltinExtension& row, const fs::path& extensions, Kind success) {
  auto installed = install_extension_archive(row.id, row.archive, extensions);
  if (!installed) return {Kind::Failed, std::string(row.id), installed.error()};
  return outcome(success, row.id);
}

// The marker is tested first, since it tells a seeded copy from one that came another way. Ids are
// added to `known` here and saved later by seed_extensions.
BundledSeedOutcome decide(const BuiltinExtension& row, const fs::path& extensions, std::vector<std::string>& known) {
  const fs::path folder = extensions / std::string(row.id);
  const bool listed = std::find(known.begin(), known.end(), row.id) != known.end();
  if (entry_exists(folder / std::string(kBundledMarker))) {
    if (!listed) known.emplace_back(row.id);
    const std::string marker(trim(read_or_empty(folder / std::string(kBundledMarker))));
    if (marker == kVersion) return outcome(Kind::Current, row.id);
    // A copy seeded by a newer program is left alone, so starting an older program does not
    // downgrade it.
    if (version_is_newer(marker, kVersion)) return outcome(Kind::SeededByNewer, row.id);
    return install(row, extensions, Kind::Updated);
  }
  // Without a manifest the ledger decides: a listed id was removed and stays away, an unlisted one
  // is installed.
  if (!has_extension_manifest(folder)) {
    if (listed) return outcome(Kind::Uninstalled, row.id);
    auto result = install(row, extensions, Kind::Installed);
    // Only a successful first install is listed. Listing a failed one would make the next start
    // answer Uninstalled instead of trying again.
    if (result.kind == Kind::Installed) known.emplace_back(row.id);
    return result;
  }
  if (!listed) known.emplace_back(row.id);
  const auto builtin = archive_manifest_version(row.archive);
  const auto installed = installed_extension_version(folder);
  // An unmarked copy gives way only when both versions can be read and the bundled one is newer:
  // 1.3.0 over 1.2.0 gives ReplacedOlder, equal versions give UserOwned. The replacement carries
  // the marker, so the next start takes the first branch.
  if (builtin && installed && version_is_newer(*builtin, *installed)) {
    return install(row, extensions, Kind::ReplacedOlder);
  }
  return outcome(Kind::UserOwned, row.id);
}

}  // namespace

std::string debug_string(const BundledSeedOutcome& o) {
  std::string out(kind_name(o.kind));
  out += "(\"" + o.id + "\"";
  if (o.kind == Kind::Failed) out += ", \"" + o.error + "\"";
  out += ")";
  return out;
}

std::vector<std::string> parse_bundled_ledger(std::string_view text) {
  std::vector<std::string> ids;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline: find then gives npos, substr takes the rest, and the
    // emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) ids.emplace_back(line);
  }
  return ids;
}

std::optional<std::string> archive_manifest_version(std::string_view archive) {
  std::string error;
  auto z = open_package_memory(archive, error);
  if (!z) return std::nullopt;
  auto text = read_package_entry(z.get(), "manifest.json", 1u << 20);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return manifest_version(*text);
}

std::vector<BundledSeedOutcome> seed_extensions(const fs::path& extensions, std::span<const BuiltinExtension> table) {
  const fs::path ledger = extensions / std::string(kBundledLedger);
  std::vector<std::string> known;
  if (auto text = platform::read_file(ledger)) known = parse_bundled_ledger(*text);
  const std::vector<std::string> start = known;

  std::vector<BundledSeedOutcome> outcomes;
  outcomes.reserve(table.size());
  for (const auto& row : table) outcomes.push_back(decide(row, extensions, known));

  // Comparing with the list as it was read spares the write on a start that added no id.
  if (known != start) {
    std::error_code ec;
    fs::create_directories(extensions, ec);
    std::string text;
    for (const auto& id : known) text += id + "\n";
    (void)platform::atomic_write(ledger, text);
  }

  for (const auto& o : outcomes) {
    if (o.kind == Kind::Current) continue;
    if (o.kind == Kind::Failed) {
      log::warn("EXT", "bundled_extension_seed_failed",
                "could not install a bundled extension; it is retried on the next launch",
                {{"extension", o.id}, {"error", o.error}});
    } else {
      log::info("EXT", "bundled_extension_seed", "bundled extension reconciled", {{"outcome", debug_string(o)}});
    }
  }
  return outcomes;
}

}  // namespace vorn::extensions
