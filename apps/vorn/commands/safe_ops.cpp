// The file-tree actions inside a mounted space: renames and deletions that move or drop the
// manifest entries (and so the file identities) together with the disk.

#include "commands/safe_ops.hpp"

#include <functional>
#include <map>
#include <optional>
#include <span>

#include "commands/common.hpp"
#include "paths.hpp"
#include "sync/sync.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "workspace/manifest.hpp"
#include "workspace/operations.hpp"

namespace vorn::desktop::commands {

namespace {

using workspace::FileMeta;
using workspace::SpaceManifest;

// Under the manifest lock: load (or start) the manifest, let `change` edit it, make the change on
// disk with `on_disk`, then save. A watcher pass meets the manifest as it was until the disk has
// changed, never one that names a state the disk does not hold yet (a pass that found the entries
// moved before the files would take them for deleted and the files for new). When the save fails,
// `undo` puts the disk back. The error is the failing step's own text.
std::expected<void, std::string> disk_then_manifest(const fs::path& root, const std::string& space_id,
                                                    const std::function<void(SpaceManifest&)>& change,
                                                    const std::function<std::expected<void, std::string>()>& on_disk,
                                                    const std::function<void()>& undo) {
  if (auto made = paths::ensure_states_dir(root); !made) return std::unexpected(made.error().message);
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error().message);
  auto manifest = SpaceManifest::load_or_new(root, space_id);
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()).message);
  change(*manifest);
  if (auto moved = on_disk(); !moved) return moved;
  if (auto saved = manifest->save(root); !saved) {
    undo();
    return std::unexpected(saved.error().message);
  }
  return {};
}

fs::path blob_dir(const fs::path& root) { return paths::vorn_dir(root) / paths::kCrdtDir; }

void remove_blob(const fs::path& root, const std::string& key) {
  std::error_code ec;
  fs::remove(blob_dir(root) / workspace::crdt_blob_name(key), ec);
}

void move_blob(const fs::path& root, const std::string& from, const std::string& to) {
  std::error_code ec;
  const fs::path old_blob = blob_dir(root) / workspace::crdt_blob_name(from);
  if (fs::exists(fs::symlink_status(old_blob, ec)))
    fs::rename(old_blob, blob_dir(root) / workspace::crdt_blob_name(to), ec);
}

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool under(const std::string& key, const std::string& folder) {
  return key == folder || (key.size() > folder.size() && key.starts_with(folder) && key[folder.size()] == '/');
}

std::expected<void, std::string> rename_folder_in_space(FrontendEmitter& emitter, const std::string& space_path,
                                                        const std::string& space_id, const std::string& old_rel,
                                                        const std::string& new_rel) {
  const fs::path root(space_path);
  if (auto busy = workspace::refuse_name_in_flight(join_full(space_path, new_rel))) return std::unexpected(*busy);
  log::info("WORKSPACE", "folder_rename",
            "Attempting folder rename: space_root=" + space_path + ", old_rel_path=" + old_rel +
                ", new_rel_path=" + new_rel);
  auto old_full = resolve_beneath(root, old_rel, "rename");
  if (!old_full) return std::unexpected(old_full.error());
  auto new_full = resolve_beneath(root, new_rel, "rename to");
  if (!new_full) return std::unexpected(new_full.error());
  const bool exists = exists_nofollow(*old_full);
  log::info("WORKSPACE", "folder_rename_source",
            "old_full_path=" + old_full->string() + ", exists=" + (exists ? "true" : "false"));
  if (!exists) return std::unexpected("Source folder does not exist: " + old_rel);
  if (!is_real_dir(*old_full)) return std::unexpected("Source path is not a directory: " + old_rel);
  if (exists_nofollow(*new_full)) return std::unexpected("Target path already exists: " + new_rel);

  std::vector<std::pair<std::string, std::string>> moves;
  std::string disk_error;
  auto stepped = disk_then_manifest(
      root, space_id,
      [&](SpaceManifest& m) {
        moves = workspace::folder_rename_moves(m.files, old_rel, old_rel + "/", new_rel, new_rel + "/");
        const std::uint64_t now = workspace::unix_now();
        // Each file keeps its id under the new name, with the RenameRecord a peer that missed the
        // announcement learns the move from.
        for (const auto& [from, to] : moves) workspace::move_entry_recorded(m, from, to, now);
      },
      [&]() -> std::expected<void, std::string> {
        std::error_code ec;
        fs::rename(*old_full, *new_full, ec);
        if (ec) {
          disk_error = os_error(ec);
          return std::unexpected(disk_error);
        }
        for (const auto& [from, to] : moves) move_blob(root, from, to);
        return {};
      },
      [&] {
        for (const auto& [from, to] : moves) move_blob(root, to, from);
        std::error_code ec;
        fs::rename(*new_full, *old_full, ec);
      });
  if (!stepped) {
    if (!disk_error.empty()) return std::unexpected(disk_error);
    return std::unexpected("refusing to folder rename " + old_rel + ": " + stepped.error());
  }
  util::Json payload = util::Json::object();
  payload["oldPath"] = join_full(space_path, old_rel);
  payload["newPath"] = join_full(space_path, new_rel);
  emitter.emit("workspace-folder-renamed", payload);
  return {};
}

std::expected<void, std::string> delete_folder_in_space(FrontendEmitter& emitter, const std::string& space_path,
                                                        const std::string& space_id, const std::string& rel,
                                                        const HeldHashes& held_hashes) {
  const fs::path root(space_path);
  log::info("WORKSPACE", "folder_delete", "Attempting folder delete: " + rel);
  auto full = resolve_beneath(root, rel, "delete");
  if (!full) return std::unexpected(full.error());
  if (!exists_nofollow(*full)) return std::unexpected("Folder does not exist: " + rel);
  if (!is_real_dir(*full)) return std::unexpected("Path is not a directory: " + rel);

  std::vector<std::string> going;
  std::string disk_error;
  auto stepped = disk_then_manifest(
      root, space_id,
      [&](SpaceManifest& m) {
        for (const auto& [key, meta] : m.files)
          if (under(key, rel)) going.push_back(key);
        // Each file the folder held leaves a deletion record with the hash of the text its actor
        // held, else the last hash this device knew, so that a peer that missed the deletion does
        // not send the file back.
        const std::uint64_t now = workspace::unix_now();
        for (const auto& key : going) {
          auto held = held_hashes.find(key);
          auto hash = util::from_hex(held != held_hashes.end() ? held->second : m.files.at(key).content_hash);
          if (hash && hash->size() == 32) {
            m.record_deletion(key, std::span<const std::uint8_t>(*hash), now);
          } else {
            m.record_deletion(key, std::nullopt, now);
          }
        }
      },
      [&]() -> std::expected<void, std::string> {
        auto moved = trash::move_to_trash(root, rel, trash::TrashCause::LocalFolderDelete);
        if (!moved) {
          disk_error = moved.error().display();
          return std::unexpected(disk_error);
        }
        for (const auto& key : going) remove_blob(root, key);
        return {};
      },
      [] {});
  if (!stepped) {
    if (!disk_error.empty()) return std::unexpected(disk_error);
    return std::unexpected("refusing to folder delete " + rel + ": " + stepped.error());
  }
  emitter.emit("workspace-folder-deleted", util::Json(join_full(space_path, rel)));
  return {};
}

// The rename of one file, with its events through the emitter.
std::expected<void, std::string> rename_file(FrontendEmitter& emitter, const std::string& space_path,
                                             const std::string& space_id, const std::string& old_rel,
                                             const std::string& new_rel) {
  events::EventSink sink = [&emitter](const std::string& name, const util::Json& payload) {
    emitter.emit(name, payload);
  };
  return workspace::rename_file_in_space(sink, space_path, space_id, old_rel, new_rel);
}

CommandResult as_result(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

}  // namespace

std::expected<void, std::string> delete_file_in_space(FrontendEmitter& emitter, const std::string& space_path,
                                                      const std::string& space_id, const std::string& relative,
                                                      const BlobStore* blob_store, trash::TrashCause cause,
                                                      const HeldHashes& held_hashes) {
  const fs::path root(space_path);
  log::info("WORKSPACE", "file_delete", "Attempting delete: " + relative);
  auto full = resolve_beneath(root, relative, "delete");
  if (!full) return std::unexpected(full.error());
  if (!exists_nofollow(*full)) return std::unexpected("File does not exist: " + relative);

  std::optional<FileMeta> taken;
  std::string disk_error;
  auto stepped = disk_then_manifest(
      root, space_id,
      [&](SpaceManifest& m) {
        if (auto node = m.files.extract(relative)) taken = std::move(node.mapped());
        // The hash of the text the file's actor held, when a sync session ended it for this
        // deletion: the deletion's notice sends it, so that a peer's newer edit is not taken for it.
        if (auto held = held_hashes.find(relative); held != held_hashes.end()) {
          if (auto hash = util::from_hex(held->second); hash && hash->size() == 32)
            m.record_deletion(relative, std::span<const std::uint8_t>(*hash), workspace::unix_now());
        }
      },
      [&]() -> std::expected<void, std::string> {
        trash::MoveDetails details;
        if (taken && !taken->crdt_id.empty()) details.file_id = taken->crdt_id;
        auto moved = trash::move_to_trash(root, relative, cause, details);
        if (!moved) {
          disk_error = moved.error().display();
          return std::unexpected(disk_error);
        }
        remove_blob(root, relative);
        return {};
      },
      [] {});
  if (!stepped) {
    if (!disk_error.empty()) return std::unexpected(disk_error);
    return std::unexpected("refusing to delete " + relative + ": " + stepped.error());
  }
  if (blob_store != nullptr) sync::tier2::trigger_collection(*blob_store);
  emitter.emit("workspace-file-deleted", util::Json(join_full(space_path, relative)));
  return {};
}

namespace {

// A command's change of the tree runs in the sync engine's order when a sync session runs for the
// space (see `sync::apply_local_tree_change`: the actors of the files follow, or end, with the
// disk), else on the blocking pool.
asio::awaitable<CommandResult> in_sync_order(App& app, const std::string& space_path, std::string from,
                                             std::optional<std::string> to, sync::LocalTreeJob job) {
  const sync::SyncState state = sync_state(app);
  auto manager = co_await sync::current_manager(state);
  std::error_code ec;
  if (manager && !manager->space_path.empty() && fs::equivalent(manager->space_path, space_path, ec)) {
    // Made before it is awaited: GCC 12 destroys a temporary of the awaited expression twice.
    auto changing = sync::apply_local_tree_change(sync::make_sync_context(*manager), std::move(from), std::move(to),
                                                  std::move(job));
    auto done = co_await std::move(changing);
    co_return as_result(done);
  }
  auto plain = [job = std::move(job)]() -> CommandResult { return as_result(job({})); };
  auto running = on_blocking_pool(std::move(plain));
  auto done = co_await std::move(running);
  co_return done;
}

}  // namespace

void register_safe_op_bodies() {
  register_body("rename_file_safe", AsyncBody([](App& app, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [&app, a](const HeldHashes&) {
                    return rename_file(app, a.str(0), a.str(1), a.str(2), a.str(3));
                  };
                  auto changing = in_sync_order(app, a.str(0), a.str(2), a.str(3), std::move(job));
                  auto done = co_await std::move(changing);
                  co_return done;
                }));
  register_body("delete_file_safe", AsyncBody([](App& app, Args a) -> asio::awaitable<CommandResult> {
                  auto blob = app.states().get<BlobStore>();
                  auto job = [&app, blob, a](const HeldHashes& held) {
                    return delete_file_in_space(app, a.str(0), a.str(1), a.str(2), blob.get(),
                                                trash::TrashCause::LocalDelete, held);
                  };
                  auto changing = in_sync_order(app, a.str(0), a.str(2), std::nullopt, std::move(job));
                  auto done = co_await std::move(changing);
                  co_return done;
                }));
  register_body("rename_folder_safe", AsyncBody([](App& app, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [&app, a](const HeldHashes&) {
                    return rename_folder_in_space(app, a.str(0), a.str(1), a.str(2), a.str(3));
                  };
                  auto changing = in_sync_order(app, a.str(0), a.str(2), a.str(3), std::move(job));
                  auto done = co_await std::move(changing);
                  co_return done;
                }));
  register_body("delete_folder_safe", AsyncBody([](App& app, Args a) -> asio::awaitable<CommandResult> {
                  auto job = [&app, a](const HeldHashes& held) {
                    return delete_folder_in_space(app, a.str(0), a.str(1), a.str(2), held);
                  };
                  auto changing = in_sync_order(app, a.str(0), a.str(2), std::nullopt, std::move(job));
                  auto done = co_await std::move(changing);
                  co_return done;
                }));
}

}  // namespace vorn::desktop::commands
