#pragma once

// One locked load-modify-save of a space's manifest, shared by the handlers that move, rename or
// re-identify files.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sync/session/crdt_actor.hpp"
#include "workspace/manifest.hpp"

namespace vorn::sync {

// Makes sure of ".vorn/states", takes the manifest lock (waiting for it), loads the manifest (a
// new one for `space_id` when there is none; an unreadable one is an error), applies `change`,
// saves it (also when nothing changed) and releases the lock on every way out. Blocking.
std::expected<void, std::string> edit_manifest(const std::filesystem::path& root, std::string_view space_id,
                                               const std::function<void(workspace::SpaceManifest&)>& change);

// `edit_manifest` for a caller that already holds the manifest lock.
std::expected<void, std::string> edit_locked_manifest(const std::filesystem::path& root, std::string_view space_id,
                                                      const std::function<void(workspace::SpaceManifest&)>& change);

// A file a peer's write has just put back where this device's watcher saw it missing: a pass that
// listed the folder in that moment dropped the file's entry and recorded its deletion, and the
// write's credit then takes the deletion for an echo (a peer's edit outlives a deletion it had not
// seen). With the file on disk and its actor in the table, the entry comes back under the actor's
// id, the deletion record goes and the document is saved again, so this device keeps the id its
// peers know (the actor's next save would otherwise give the file a new id of its own, for good).
// Nothing when the file is missing, has no actor, or its entry is as it should be.
asio::awaitable<void> keep_entry_of_rewritten_file(std::filesystem::path root, std::string space_id,
                                                   SharedManagerState& actors, std::string relative_path);

}  // namespace vorn::sync
