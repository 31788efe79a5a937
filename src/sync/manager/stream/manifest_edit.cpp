/*
 * Runs a caller's change on a space manifest as load, change, save; the first step that fails ends
 * the edit and its message is returned. The locking variant prepares the states directory and
 * takes the lock, then delegates.
 */
#include "sync/manager/stream/manifest_edit.hpp"

#include "paths.hpp"

namespace vorn::sync {

std::expected<void, std::string> edit_manifest(const std::filesystem::path& root, std::string_view space_id,
                                               const std::function<void(workspace::SpaceManifest&)>& change) {
  if (auto ok = paths::ensure_states_dir(root); !ok) return std::unexpected(ok.error().message);
  // Stays in scope until the delegated edit has returned, so the save is still covered.
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error().message);
  return edit_locked_manifest(root, space_id, change);
}

std::expected<void, std::string> edit_locked_manifest(const std::filesystem::path& root, std::string_view space_id,
                                                      const std::function<void(workspace::SpaceManifest&)>& change) {
  auto manifest = workspace::SpaceManifest::load_or_new(root, space_id);
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()).message);
  change(*manifest);
  if (auto saved = manifest->save(root); !saved) return std::unexpected(saved.error().message);
  return {};
}

}  // namespace vorn::sync
