#pragma once

// The extensions that come inside the desktop program: at every start they are reconciled with
// the extensions folder. A built-in extension that was never installed is installed, a copy an
// older program installed is updated, and one the user removed stays removed (the ledger
// ".vorn-bundled-ledger" remembers every id ever seeded).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::extensions {

namespace fs = std::filesystem;

inline constexpr std::string_view kBundledLedger = ".vorn-bundled-ledger";

// One row of the program's table: the extension id and the bytes of its package.
struct BuiltinExtension {
  std::string_view id;
  std::string_view archive;
};

struct BundledSeedOutcome {
  enum class Kind { Installed, Updated, Current, SeededByNewer, UserOwned, ReplacedOlder, Uninstalled, Failed };
  Kind kind;
  std::string id;
  std::string error;  // Failed only

  bool operator==(const BundledSeedOutcome&) const = default;
};

// `Installed("vorn--tavlo")`, `Failed("vorn--tavlo", "reason")`.
std::string debug_string(const BundledSeedOutcome& outcome);

// The ids of a ledger text: each line loses a trailing CR and surrounding blanks; empty lines
// are skipped.
std::vector<std::string> parse_bundled_ledger(std::string_view text);

// Reconciles `table` (in order) with the extensions folder, writes the ledger when it changed
// and logs one line per row. Nothing here stops start-up: every failure is an outcome.
std::vector<BundledSeedOutcome> seed_extensions(const fs::path& extensions, std::span<const BuiltinExtension> table);

// BUILTIN_EXTENSIONS, in seeding order: "vorn--tavlo", "vorn--project", "vorn--sheets". Defined
// by the library vorn_builtin_extensions, which embeds the packages built from extensions/.
std::span<const BuiltinExtension> builtin_extensions();
// The start-up step: `seed_extensions` over the program's own table.
void seed_builtin_extensions(const fs::path& extensions);

// The version text of the "manifest.json" entry of a package; none when the package cannot be
// read or has no such entry with a string "version".
std::optional<std::string> archive_manifest_version(std::string_view archive);

}  // namespace vorn::extensions
