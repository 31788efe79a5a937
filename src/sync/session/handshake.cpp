#include "sync/session/handshake.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "crdt/content_hash.hpp"
#include "crdt/state_file.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/runtime.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/local_changes.hpp"
#include "sync/session/manifest_edit.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "sync/session/opaque.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/peer_delete.hpp"
#include "sync/session/stream_receive.hpp"
#include "trash.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"
#include "workspace/file_kind.hpp"
#include "workspace/hasher.hpp"
#include "workspace/ignore.hpp"
#include "workspace/manifest.hpp"
#include "workspace/path_guard.hpp"

namespace vorn::sync {

namespace fs = std::filesystem;
using workspace::resolve_in_space;

std::string_view role_name(HandshakeRole role) { return role == HandshakeRole::Host ? "host" : "guest"; }

asio::awaitable<void> tell_actors_agreed_ids(SharedManagerState& actors,
                                             const std::vector<std::pair<std::string, std::string>>& agreed) {
  if (agreed.empty()) co_return;
  auto guard = co_await actors.lock();
  for (const auto& [path, id] : agreed) {
    auto it = guard->actors.find(path);
    if (it != guard->actors.end()) (void)send_to_crdt_actor(it->second.sender(), CrdtActorRequest::SetCrdtId{id});
  }
}

// ---------------------------------------------------------------------------------------------
// the handshake guard

HandshakeGuard acquire_handshake_guard(const fs::path& space_root, const std::vector<FileManifestEntry>& our_entries,
                                       const std::vector<FileManifestEntry>& peer_entries) {
  std::unordered_set<std::string> ours;
  for (const auto& e : our_entries) ours.insert(e.relative_path);
  std::vector<std::string> keys;
  for (const auto& e : peer_entries)
    if (!ours.contains(e.relative_path)) keys.push_back(workspace::in_flight_key(space_root, e.relative_path));
  return workspace::count_names_in_flight(std::move(keys));
}

// ---------------------------------------------------------------------------------------------
// retention

void run_retention_pass(const fs::path& space_root, std::string_view space_id, std::string_view peer_id,
                        const std::vector<FileManifestEntry>& peer_entries) {
  std::unordered_set<std::string> listed;
  for (const auto& e : peer_entries) listed.insert(e.relative_path);
  const bool peer_empty = peer_entries.empty();
  const std::set<std::string> members = read_space_members(space_root);
  const std::uint64_t now = runtime::current_clock().unix_secs();
  const bool clock_after_epoch = runtime::current_clock().wall_now() >= runtime::WallTime{};

  auto fail = [&](const std::string& error) {
    log::warn("SYNC", "retention_pass_failed",
              "could not update deletion retention after the handshake; the records stay, which is the safe "
              "direction: " +
                  error,
              {{"space", space_root.string()}, {"peer", std::string(peer_id)}});
  };
  std::size_t removed = 0;
  {
    auto lock = workspace::ManifestLock::acquire(space_root);
    if (!lock) return fail(lock.error().message);
    auto manifest = workspace::SpaceManifest::load_or_new(space_root, space_id);
    if (!manifest) return fail(workspace::manifest_read_error(manifest.error()).message);
    bool changed = false;
    if (!peer_empty) {
      for (auto& [path, record] : manifest->deleted) {
        if (listed.contains(path)) {
          changed |= record.confirmed_by.erase(std::string(peer_id)) > 0;
        } else {
          changed |= record.confirmed_by.insert(std::string(peer_id)).second;
        }
      }
    }
    if (!members.empty() && clock_after_epoch) {
      for (auto it = manifest->deleted.begin(); it != manifest->deleted.end();) {
        const auto& record = it->second;
        const std::uint64_t age = now > record.deleted_at ? now - record.deleted_at : 0;
        const bool all_confirmed = std::all_of(members.begin(), members.end(),
                                               [&](const std::string& m) { return record.confirmed_by.contains(m); });
        if (age >= kDeletionForgetAgeSecs && all_confirmed) {
          it = manifest->deleted.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    if (removed == 0 && !changed) return;
    if (auto saved = manifest->save(space_root); !saved) return fail(saved.error().message);
  }
  if (removed > 0) {
    log::info("SYNC", "deletions_forgotten",
              "every member has confirmed " + std::to_string(removed) + " deletion(s); no longer tracking them",
              {{"space", space_root.string()}, {"count", std::to_string(removed)}});
  }
}

// ---------------------------------------------------------------------------------------------
// what a peer may write here

namespace {

bool is_hidden_name(std::string_view piece) {
  return !piece.empty() && piece.front() == '.' && piece != "." && piece != paths::kIgnoreFile;
}

}  // namespace

std::optional<std::string> incoming_link_refusal(const fs::path& root, const fs::path& absolute,
                                                 const fs::path* resolved_root) {
  std::error_code ec;
  const fs::path real_root = resolved_root ? *resolved_root : fs::canonical(root, ec);
  if (ec) return std::string(trash::kOutsideThroughLink);
  const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return std::string(trash::kOutsideThroughLink);
  const fs::path rel = parent.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") return std::string(trash::kOutsideThroughLink);
  // A link inside the space may lead into ".vorn" or a hidden folder: the resolved path must pass
  // the same rules as the text.
  for (const auto& piece : rel) {
    const std::string name = piece.string();
    if (name == paths::kVornDir) return std::string(reason(PathRefusal::VornFolder));
    if (is_hidden_name(name)) return std::string(kHiddenNameRefusal);
  }
  auto st = fs::symlink_status(absolute, ec);
  if (!ec && st.type() == fs::file_type::symlink) return std::string(trash::kOutsideThroughLink);
  return std::nullopt;
}

bool stays_beneath(const fs::path& root, const fs::path& absolute) { return !incoming_link_refusal(root, absolute); }

std::optional<fs::path> accept_incoming_path(const fs::path& root, std::string_view peer_id,
                                             std::string_view relative_path,
                                             const std::vector<workspace::IgnoreRule>& ignore_rules, bool is_folder,
                                             const fs::path* real_root) {
  auto resolved = resolve_in_space(root, relative_path);
  if (!resolved) {
    report_rejected_peer_path(peer_id, relative_path, resolved.error());
    return std::nullopt;
  }
  std::string key(relative_path);
  std::replace(key.begin(), key.end(), '\\', '/');
  std::string_view rest = key;
  for (;;) {
    const auto slash = rest.find('/');
    if (is_hidden_name(rest.substr(0, slash))) {
      report_rejected_peer_path(peer_id, relative_path, kHiddenNameRefusal);
      return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view trimmed = key;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (workspace::is_ignored(ignore_rules, trimmed, is_folder)) {
    report_rejected_peer_path(peer_id, relative_path, kIgnoredPathRefusal);
    return std::nullopt;
  }
  if (auto refusal = incoming_link_refusal(root, *resolved, real_root)) {
    report_rejected_peer_path(peer_id, relative_path, *refusal);
    return std::nullopt;
  }
  return *resolved;
}

std::optional<fs::path> accept_incoming_rename_target(const fs::path& root, std::string_view peer_id,
                                                      std::string_view relative_path,
                                                      const std::vector<workspace::IgnoreRule>& ignore_rules) {
  auto target = accept_incoming_path(root, peer_id, relative_path, ignore_rules, false);
  if (!target) return std::nullopt;
  std::error_code ec;
  if (fs::symlink_status(*target, ec).type() == fs::file_type::directory) {
    report_rejected_peer_path(peer_id, relative_path, kFolderInTheWay);
    return std::nullopt;
  }
  return target;
}

std::expected<void, std::string> keep_local_bytes(const fs::path& root, std::string_view peer_id,
                                                  const std::string& relative, const fs::path& absolute,
                                                  std::span<const std::uint8_t> incoming,
                                                  const ExchangeWrites& written) {
  std::error_code ec;
  auto st = fs::symlink_status(absolute, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory) return std::unexpected(std::string(kFolderInTheWay));
  if (st.type() == fs::file_type::regular) {
    auto bytes = platform::read_file(absolute);
    if (bytes && bytes->size() == incoming.size() && std::equal(bytes->begin(), bytes->end(), incoming.begin()))
      return {};
    // What this exchange wrote itself is the peer's, not the person's: replaced, never trashed.
    auto ours = written.find(relative);
    if (bytes && ours != written.end() && util::blake3(std::string_view(*bytes)) == ours->second) return {};
  }
  trash::MoveDetails details;
  details.by = trash::DeletedBy{std::string(peer_id), std::nullopt};
  auto moved = trash::move_to_trash(root, relative, trash::TrashCause::PeerDelete, details);
  if (!moved && moved.error().kind != trash::TrashMoveError::Kind::NotThere)
    return std::unexpected(moved.error().display());
  if (moved) {
    log::info("SYNC", "handshake_kept_local_copy",
              "the peer sent a file where this device had an unsent one; ours went to the trash first",
              {{"peer", std::string(peer_id)}, {"path", relative}, {"trash_id", moved->id}});
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// shared helpers of the two halves

namespace {

void file_error(const HandshakeContext& ctx, const std::string& path, std::string op, const std::string& error) {
  emit_sync_file_error(ctx.space.events, {ctx.space.space_id, path, std::move(op), error});
}

void log_skipped(const HandshakeContext& ctx, const std::string& path, std::string_view stage,
                 const std::string& error) {
  log::error("SYNC", "handshake_file_skipped", "skipping one file during the handshake: " + error,
             {{"peer", ctx.peer_id}, {"path", path}, {"stage", std::string(stage)}});
  file_error(ctx, path, std::string(stage), error);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The space's ignore rules, read once per exchange.
const std::vector<workspace::IgnoreRule>& ignore_rules_of(const HandshakeContext& ctx) {
  if (!ctx.ignore_rules) ctx.ignore_rules = workspace::load_ignore_rules(ctx.space.root);
  return *ctx.ignore_rules;
}

// A peer path with every check applied (accept_incoming_path).
std::optional<fs::path> resolve_peer_path(const HandshakeContext& ctx, const std::string& relative_path, bool is_folder,
                                          const fs::path* real_root = nullptr) {
  return accept_incoming_path(ctx.space.root, ctx.peer_id, relative_path, ignore_rules_of(ctx), is_folder, real_root);
}

// A peer's rename target with every check applied (accept_incoming_rename_target).
std::optional<fs::path> accept_rename_target(const HandshakeContext& ctx, const std::string& relative_path) {
  return accept_incoming_rename_target(ctx.space.root, ctx.peer_id, relative_path, ignore_rules_of(ctx));
}

// The relative path as the actor table and the manifest key it: '\' turned into '/'.
std::string table_key(std::string relative_path) {
  std::replace(relative_path.begin(), relative_path.end(), '\\', '/');
  return relative_path;
}

asio::awaitable<std::optional<CrdtActorSender>> actor_for(const HandshakeSpace& space,
                                                          const std::string& relative_path) {
  auto guard = co_await space.manager.lock();
  auto it = guard->actors.find(relative_path);
  if (it == guard->actors.end()) co_return std::nullopt;
  co_return it->second.sender();
}

std::string last_component(const std::string& relative_path) {
  std::string_view p = relative_path;
  while (p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.find_last_of('/');
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  return name.empty() ? relative_path : name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// the sending half

std::vector<InitialSendAction> plan_initial_send(const HandshakeContext& ctx) {
  using K = InitialSendAction::Kind;
  // 1. Renames: the last entry of a file id counts.
  std::unordered_map<std::string, RenameEntry> our_renames, peer_renames;
  for (auto& r : renames_for_wire(ctx.space.root)) our_renames[r.file_id] = r;
  for (const auto& r : ctx.peer_renames) peer_renames[r.file_id] = r;
  // 2. The peer's entries by path, and its files by id.
  std::unordered_map<std::string, const FileManifestEntry*> peer_by_path, peer_by_id;
  for (const auto& e : ctx.peer_entries) {
    peer_by_path[e.relative_path] = &e;
    if (e.file_id && !e.relative_path.ends_with('/')) peer_by_id[*e.file_id] = &e;
  }
  std::unordered_map<std::string, const DeletionEntry*> peer_deleted;
  for (const auto& d : ctx.peer_deletions) peer_deleted[d.relative_path] = &d;

  // 3. A peer deletion still matches our copy when our manifest or our bytes hash to it.
  auto deletion_matches = [&](const FileManifestEntry& ours) {
    auto it = peer_deleted.find(ours.relative_path);
    if (it == peer_deleted.end() || !it->second->content_hash) return false;
    const Hash32& deleted = *it->second->content_hash;
    if (ours.content_hash == deleted) return true;
    auto bytes = platform::read_file(ctx.space.root / ours.relative_path);
    if (!bytes) return false;
    return crdt::compute_content_hash(*bytes) == deleted;
  };

  std::vector<InitialSendAction> plan;
  const bool host = ctx.role == HandshakeRole::Host;
  for (const auto& ours : ctx.our_entries) {
    const std::string& path = ours.relative_path;
    auto listed = peer_by_path.find(path);
    if (path.ends_with('/')) {
      if (listed != peer_by_path.end() || !host) continue;
      std::string folder = path;
      while (folder.ends_with('/')) folder.pop_back();
      plan.push_back({K::SendFolder, folder, {}});
      continue;
    }
    if (listed != peer_by_path.end()) {
      const auto& theirs = *listed->second;
      const bool content_differs = ours.content_hash != theirs.content_hash;
      const bool history_differs = ours.history_hash != theirs.history_hash;
      if (content_differs || (host && history_differs)) plan.push_back({K::SendHistory, path, {}});
      continue;
    }
    if (deletion_matches(ours)) {
      plan.push_back({K::AdoptPeerDeletion, path, {}});
      continue;
    }
    if (ours.file_id) {
      auto moved = peer_by_id.find(*ours.file_id);
      if (moved != peer_by_id.end() && moved->second->relative_path != path) {
        const std::string& their_path = moved->second->relative_path;
        std::uint64_t our_seq = 0, their_seq = 0;
        if (auto r = our_renames.find(*ours.file_id); r != our_renames.end() && r->second.to == path)
          our_seq = r->second.seq;
        if (auto r = peer_renames.find(*ours.file_id); r != peer_renames.end() && r->second.to == their_path)
          their_seq = r->second.seq;
        const bool adopt = !(our_seq == 0 && their_seq == 0) &&
                           (their_seq > our_seq || (their_seq == our_seq && their_path.compare(path) > 0));
        // The peer's name is a peer path like any other: it must pass every check.
        if (adopt && accept_rename_target(ctx, their_path)) {
          plan.push_back({K::AdoptPeerRename, path, their_path});
          plan.push_back({K::SendHistory, their_path, {}});
          continue;
        }
      }
    }
    plan.push_back({K::SendNewFile, path, {}});
  }
  return plan;
}

namespace {

// The FileUpdate of a history encoded by the file's actor.
asio::awaitable<Expected<>> send_encoded_history(HandshakeContext& ctx, const std::string& relative_path,
                                                 std::expected<Bytes, std::string> history) {
  if (!history) {
    log_skipped(ctx, relative_path, "encode", history.error());
    co_return Expected<>{};
  }
  const WireBytes bytes = encode_message(SyncMessage::FileUpdate{relative_path, std::move(*history)});
  if (!refuse_oversized_file(bytes.size(), relative_path, ctx.peer_id, ctx.space.space_id, ctx.space.events))
    co_return Expected<>{};
  co_return co_await write_frame(ctx.send, bytes);
}

}  // namespace

asio::awaitable<Expected<>> send_handshake_file(HandshakeContext& ctx, const std::string& relative_path) {
  auto actor = co_await actor_for(ctx.space, relative_path);
  if (!actor) co_return Expected<>{};
  auto history = co_await encode_crdt_history(*actor, std::nullopt);
  co_return co_await send_encoded_history(ctx, relative_path, std::move(history));
}

namespace {

// An opaque file goes by its chunk manifest: its chunks in our blob store (those there already
// are not written again), the manifest recorded, SyncOpaqueUpdate sent. The peer pulls the chunks
// it lacks from our chunk server once the handshake is over.
asio::awaitable<Expected<>> send_opaque_file(HandshakeContext& ctx, const std::string& relative_path) {
  const std::optional<tier2::BlobStore>& store = ctx.space.blob_store;
  if (!store || !store->store.valid() || !store->in_flight) {
    log_skipped(ctx, relative_path, "store", "this device has no blob store to send it by content");
    co_return Expected<>{};
  }
  const fs::path absolute = ctx.space.root / relative_path;
  auto stored = co_await tier2::store_file_chunks(*store, absolute);
  if (!stored) {
    log_skipped(ctx, relative_path, "store", stored.error());
    co_return Expected<>{};
  }
  tier2::HashList hashes = std::move(*stored);
  auto record = [root = ctx.space.root, relative_path, hashes] {
    auto before = tier2::read_chunk_manifest(root, relative_path);
    if (!before || *before != hashes) {
      if (before) record_lineage(root, hashes, *before);
      if (auto written = tier2::write_chunk_manifest(root, relative_path, hashes); !written) {
        log::warn("Tier 2", "tier2_manifest_not_stored",
                  "could not store the chunk manifest of " + relative_path + ": " + written.error().message,
                  {{"path", relative_path}});
      }
    }
    return opaque_update(root, relative_path, hashes);
  };
  SyncMessage::SyncOpaqueUpdate plain{relative_path, std::vector<Hash32>(hashes.begin(), hashes.end())};
  SyncMessage::SyncOpaqueUpdate update = co_await on_blocking_pool(std::move(record), std::move(plain));
  const WireBytes bytes = encode_message(update);
  auto written = co_await write_frame(ctx.send, bytes);
  co_await tier2::release_in_flight(*store, std::move(hashes));
  co_return written;
}

}  // namespace

namespace {

// A new file read, and its history asked of its actor, ahead of its turn: the actors encode
// while the files before it go out. Its checks and reports still come at its turn.
struct ReadAhead {
  std::optional<std::string> size_error;
  std::uint64_t size = 0;
  std::optional<std::expected<std::string, std::string>> bytes;  // read when within the size limit
  bool has_actor = false;
  std::optional<std::string> ask_error;  // the request could not be sent
  runtime::oneshot::Receiver<Bytes> history;
};

// At most this many files, or this many bytes of theirs, are read ahead.
constexpr std::size_t kReadAheadFiles = 64;
constexpr std::size_t kReadAheadBytes = 32u << 20;

asio::awaitable<ReadAhead> read_ahead(HandshakeContext& ctx, const std::string& relative_path) {
  ReadAhead out;
  const fs::path absolute = ctx.space.root / relative_path;
  std::error_code ec;
  out.size = fs::file_size(absolute, ec);
  if (ec) {
    out.size_error = ec.message();
    co_return out;
  }
  if (out.size > kMaxFrameLen) co_return out;
  auto bytes = platform::read_file(absolute);
  if (bytes) out.bytes.emplace(std::move(*bytes));
  else out.bytes.emplace(std::unexpected(bytes.error().message));
  if (!*out.bytes) co_return out;
  auto actor = co_await actor_for(ctx.space, relative_path);
  if (!actor) co_return out;
  out.has_actor = true;
  auto [tx, rx] = runtime::oneshot::channel<Bytes>();
  if (!send_to_crdt_actor(*actor, CrdtActorRequest::EncodeHistory{std::move(tx)}))
    out.ask_error = "CRDT actor shut down";
  out.history = std::move(rx);
  co_return out;
}

// FileCreated {path, bytes, id, no history}, then the history, each within the size limit.
asio::awaitable<Expected<>> send_created(HandshakeContext& ctx, const FileManifestEntry& ours, std::string bytes) {
  SyncMessage::FileCreated created;
  created.relative_path = ours.relative_path;
  created.content.assign(bytes.begin(), bytes.end());
  bytes.clear();
  created.file_id = ours.file_id;
  const WireBytes encoded = encode_message(created);
  if (!refuse_oversized_file(encoded.size(), ours.relative_path, ctx.peer_id, ctx.space.space_id, ctx.space.events))
    co_return Expected<>{};
  co_return co_await write_frame(ctx.send, encoded);
}

asio::awaitable<Expected<>> send_as_new(HandshakeContext& ctx, const FileManifestEntry& ours, std::string bytes) {
  auto written = co_await send_created(ctx, ours, std::move(bytes));
  if (!written) co_return written;
  co_return co_await send_handshake_file(ctx, ours.relative_path);
}

// `send_new_file` with what was read ahead.
asio::awaitable<Expected<>> send_read_ahead(HandshakeContext& ctx, const FileManifestEntry& ours, ReadAhead ahead) {
  if (ahead.size_error) {
    log_skipped(ctx, ours.relative_path, "read", *ahead.size_error);
    co_return Expected<>{};
  }
  if (!refuse_oversized_file(ahead.size, ours.relative_path, ctx.peer_id, ctx.space.space_id, ctx.space.events))
    co_return Expected<>{};
  if (!*ahead.bytes) {
    log_skipped(ctx, ours.relative_path, "read", ahead.bytes->error());
    co_return Expected<>{};
  }
  auto written = co_await send_created(ctx, ours, std::move(**ahead.bytes));
  if (!written || !ahead.has_actor) co_return written;
  std::expected<Bytes, std::string> history = std::unexpected(ahead.ask_error.value_or(""));
  if (!ahead.ask_error) {
    auto reply = co_await ahead.history.recv();
    if (reply) history = std::move(*reply);
    else history = std::unexpected(std::string("Reply channel closed"));
  }
  co_return co_await send_encoded_history(ctx, ours.relative_path, std::move(history));
}

asio::awaitable<Expected<>> send_new_file(HandshakeContext& ctx, const FileManifestEntry& ours) {
  const fs::path absolute = ctx.space.root / ours.relative_path;
  std::error_code ec;
  const auto size = fs::file_size(absolute, ec);
  if (ec) {
    log_skipped(ctx, ours.relative_path, "read", ec.message());
    co_return Expected<>{};
  }
  if (!refuse_oversized_file(size, ours.relative_path, ctx.peer_id, ctx.space.space_id, ctx.space.events))
    co_return Expected<>{};
  auto bytes = platform::read_file(absolute);
  if (!bytes) {
    log_skipped(ctx, ours.relative_path, "read", bytes.error().message);
    co_return Expected<>{};
  }
  co_return co_await send_as_new(ctx, ours, std::move(*bytes));
}

// Moves the manifest entry of `from` to `to` under the manifest lock.
std::expected<void, std::string> move_manifest_entry(const HandshakeSpace& space, const std::string& from,
                                                     const std::string& to) {
  auto lock = workspace::ManifestLock::acquire(space.root);
  if (!lock) return std::unexpected(lock.error().message);
  auto manifest = workspace::SpaceManifest::load_or_new(space.root, space.space_id);
  if (!manifest) return std::unexpected(workspace::manifest_read_error(manifest.error()).message);
  auto node = manifest->files.extract(from);
  if (!node.empty()) manifest->files.insert_or_assign(to, std::move(node.mapped()));
  if (auto saved = manifest->save(space.root); !saved) return std::unexpected(saved.error().message);
  return {};
}

// Renames our file to the peer's name; false when the rename was refused or failed and our name
// stays.
asio::awaitable<bool> adopt_peer_rename(HandshakeContext& ctx, const std::string& from, const std::string& peer_path) {
  const HandshakeSpace& space = ctx.space;
  const std::string to = table_key(peer_path);
  const fs::path old_abs = space.root / from;
  // Checked again before any folder is made (the disk may have changed since the plan), so that
  // a link inside the space cannot lead the new folders elsewhere.
  const auto checked = accept_rename_target(ctx, peer_path);
  if (!checked) co_return false;
  const fs::path new_abs = *checked;
  std::error_code ec;
  fs::create_directories(new_abs.parent_path(), ec);  // a failure shows in the rename
  anti_loop_expect_write(space.anti_loop, old_abs.string());
  anti_loop_expect_write(space.anti_loop, new_abs.string());
  // A file already at the new name is replaced only when the peer sent it in this exchange;
  // any other bytes there go to the trash first.
  std::string error;
  if (exists_no_follow(new_abs) &&
      std::find(ctx.received_files.begin(), ctx.received_files.end(), to) == ctx.received_files.end()) {
    trash::MoveDetails details;
    details.by = trash::DeletedBy{ctx.peer_id, std::nullopt};
    auto kept = trash::move_to_trash(space.root, to, trash::TrashCause::PeerDelete, details);
    if (!kept && kept.error().kind != trash::TrashMoveError::Kind::NotThere) error = kept.error().display();
  }
  if (error.empty()) {
    fs::rename(old_abs, new_abs, ec);
    if (ec) error = ec.message();
  }
  if (!error.empty()) {
    anti_loop_withdraw(space.anti_loop, old_abs.string());
    anti_loop_withdraw(space.anti_loop, new_abs.string());
    log::warn("SYNC", "adopt_peer_rename_failed", "could not adopt the peer's rename; keeping our name: " + error,
              {{"peer", ctx.peer_id}, {"from", from}, {"to", to}});
    co_return false;
  }
  {
    auto guard = co_await space.manager.lock();
    move_crdt_actor(*guard, from, space.root, to);
  }
  if (auto moved = move_manifest_entry(space, from, to); !moved) {
    log::warn("SYNC", "adopt_rename_manifest_failed",
              "adopted the peer's rename but could not move the manifest entry: " + moved.error(),
              {{"from", from}, {"to", to}});
  }
  auto existing = co_await actor_for(space, to);
  if (!existing) {
    std::string error;
    auto handle = spawn_crdt_actor();
    if (!handle) {
      error = handle.error();
    } else {
      auto loaded = co_await load_file_into_actor(handle->sender(), new_abs.string());
      if (loaded) {
        auto guard = co_await space.manager.lock();
        if (!guard->actors.contains(to)) guard->actors.insert_or_assign(to, std::move(*handle));
      } else {
        error = loaded.error();
      }
    }
    if (!error.empty()) {
      log::warn("SYNC", "adopt_rename_actor_failed",
                "adopted the peer's rename but could not open the file to send our history; our edits stay on this "
                "device: " +
                    error,
                {{"path", to}});
    }
  }
  log::info("SYNC", "adopted_peer_rename",
            "the peer renamed this file; renaming ours to match instead of sending it back as a second file",
            {{"peer", ctx.peer_id}, {"from", from}, {"to", to}});
  emit_sync_file_renamed(space.events, space.space_id, from, to);
  co_return true;
}

asio::awaitable<Expected<>> adopt_peer_deletion(HandshakeContext& ctx, const FileManifestEntry& ours) {
  const std::string& path = ours.relative_path;
  const fs::path absolute = ctx.space.root / path;
  WireBytes expected_hash;
  for (const auto& d : ctx.peer_deletions)
    if (d.relative_path == path)
      expected_hash = d.content_hash ? WireBytes(d.content_hash->begin(), d.content_hash->end()) : WireBytes{};
  PeerDelete request{trash::DeletedBy{ctx.peer_id, std::nullopt},
                     ctx.space.root,
                     ctx.space.space_id,
                     path,
                     absolute.string(),
                     std::move(expected_hash)};
  auto outcome = co_await apply_peer_delete(std::move(request), ctx.space.anti_loop, ctx.space.manager);
  switch (outcome.kind) {
    case PeerDeleteOutcome::Kind::Deleted:
      log::info("SYNC", "adopted_peer_deletion",
                "the peer deleted " + path + " and our copy still matched it; removing ours instead of sending it back",
                {{"peer", ctx.peer_id}, {"path", path}});
      emit_sync_file_deleted(ctx.space.events, ctx.space.space_id, absolute.string(), path);
      co_return Expected<>{};
    case PeerDeleteOutcome::Kind::NothingToDelete: co_return Expected<>{};
    case PeerDeleteOutcome::Kind::Refused:
      log::warn("SYNC", "adopt_deletion_refused",
                "not adopting the peer's deletion of " + path +
                    ": our copy changed after the manifest was built, so sending it instead",
                {{"peer", ctx.peer_id}, {"path", path}});
      co_return co_await send_as_new(ctx, ours, std::move(outcome.current_bytes));
    case PeerDeleteOutcome::Kind::Failed:
      anti_loop_withdraw(ctx.space.anti_loop, absolute.string());
      log::error("SYNC", "adopt_deletion_failed",
                 "could not adopt the peer's deletion of " + path +
                     "; it stays here and will be reconsidered next handshake: " + outcome.error,
                 {{"peer", ctx.peer_id}, {"path", path}});
      file_error(ctx, path, "delete", outcome.error);
      co_return Expected<>{};
  }
  co_return Expected<>{};
}

}  // namespace

asio::awaitable<Expected<>> send_initial_files(HandshakeContext& ctx) {
  using K = InitialSendAction::Kind;
  const std::vector<InitialSendAction> plan = plan_initial_send(ctx);
  std::unordered_map<std::string, const FileManifestEntry*> ours;
  for (const auto& e : ctx.our_entries) ours[e.relative_path] = &e;
  std::unordered_map<std::string, const FileManifestEntry*> theirs;
  for (const auto& e : ctx.peer_entries) theirs[e.relative_path] = &e;
  // Opaque files go by their chunk manifests, and only when their content differs (they have no
  // history to send). Decided once, up front, without reading any of them whole.
  std::unordered_set<std::string> opaque;
  for (const auto& step : plan) {
    if (step.kind != K::SendNewFile && step.kind != K::SendHistory && step.kind != K::AdoptPeerRename) continue;
    if (workspace::is_opaque_file(ctx.space.root / step.path)) opaque.insert(step.path);
  }
  auto same_content = [&](const std::string& path) {
    auto o = ours.find(path);
    auto t = theirs.find(path);
    return o != ours.end() && t != theirs.end() && o->second->content_hash == t->second->content_hash;
  };
  // New files are read and their histories asked for a little ahead of their turn.
  std::map<std::size_t, ReadAhead> ahead;
  std::size_t ahead_next = 0, ahead_bytes = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const InitialSendAction& step = plan[i];
    ahead_next = std::max(ahead_next, i);
    while (ahead_next < plan.size() && ahead.size() < kReadAheadFiles && ahead_bytes < kReadAheadBytes) {
      if (plan[ahead_next].kind == K::SendNewFile && !opaque.contains(plan[ahead_next].path)) {
        ReadAhead read = co_await read_ahead(ctx, plan[ahead_next].path);
        ahead_bytes += read.bytes && *read.bytes ? (*read.bytes)->size() : 0;
        ahead.emplace(ahead_next, std::move(read));
      }
      ++ahead_next;
    }
    Expected<> r{};
    if (auto found = ahead.find(i); found != ahead.end()) {
      ReadAhead read = std::move(found->second);
      ahead.erase(found);
      ahead_bytes -= read.bytes && *read.bytes ? (*read.bytes)->size() : 0;
      r = co_await send_read_ahead(ctx, *ours.at(step.path), std::move(read));
      if (!r) co_return r;
      continue;
    }
    switch (step.kind) {
      case K::SendFolder: {
        const WireBytes folder = encode_message(SyncMessage::FolderCreated{step.path});
        r = co_await write_frame(ctx.send, folder);
        break;
      }
      case K::SendNewFile:
        if (opaque.contains(step.path)) r = co_await send_opaque_file(ctx, step.path);
        else r = co_await send_new_file(ctx, *ours.at(step.path));
        break;
      case K::SendHistory:
        if (opaque.contains(step.path)) {
          if (!same_content(step.path)) r = co_await send_opaque_file(ctx, step.path);
        } else {
          r = co_await send_handshake_file(ctx, step.path);
        }
        break;
      case K::AdoptPeerRename: {
        const bool adopted = co_await adopt_peer_rename(ctx, step.path, step.to);
        if (!adopted) {
          // Our name stays: the file goes as new, as for a rename refused in the plan, in place
          // of the history under the peer's name.
          if (i + 1 < plan.size() && plan[i + 1].kind == K::SendHistory && plan[i + 1].path == step.to) ++i;
          if (opaque.contains(step.path)) r = co_await send_opaque_file(ctx, step.path);
          else r = co_await send_new_file(ctx, *ours.at(step.path));
        }
        break;
      }
      case K::AdoptPeerDeletion: r = co_await adopt_peer_deletion(ctx, *ours.at(step.path)); break;
    }
    if (!r) co_return r;
  }
  // The end-of-files marker: an empty path and an empty hash.
  const WireBytes marker = encode_message(SyncMessage::FileDeleted{"", {}});
  co_return co_await write_frame(ctx.send, marker);
}

// ---------------------------------------------------------------------------------------------
// the receiving half

namespace {

// A history taken on here goes on to this device's other peers, as a live session relays one:
// a device between two others that takes its neighbour's copy of a file at a reconnection would
// otherwise leave the far side with the copy it replaced.
void pass_on_history(const HandshakeContext& ctx, const std::string& relative, const WireBytes& history) {
  if (!ctx.space.delta_tx || !ctx.space.delta_log) return;
  auto message =
      std::make_shared<const std::vector<std::uint8_t>>(encode_message(SyncMessage::FileUpdate{relative, history}));
  SyncDelta delta{
      "__relay__" + message_marker(*message) + relative, std::move(message), std::nullopt, ctx.peer_id, 0, 0};
  (void)record_and_send_delta(*ctx.space.delta_tx, *ctx.space.delta_log, std::move(delta));
}

asio::awaitable<void> receive_file_update(HandshakeContext& ctx, SyncMessage::FileUpdate& m) {
  const std::string relative = table_key(m.relative_path);
  auto actor = co_await actor_for(ctx.space, relative);
  if (!actor) {
    log::warn("SYNC", "file_update_no_actor",
              "history for a file with no CRDT actor during the handshake; it has the peer's identity but not the "
              "peer's history, so it will not converge",
              {{"peer", ctx.peer_id}, {"path", paths::lossy_utf8(m.relative_path)}});
    co_return;
  }
  auto absolute = resolve_peer_path(ctx, m.relative_path, false);
  if (!absolute) co_return;
  auto adopted = co_await adopt_peer_history(*actor, m.update, std::nullopt);
  if (!adopted) {
    log_skipped(ctx, relative, "merge", adopted.error());
    co_return;
  }
  auto& [text, outcome] = *adopted;
  if (outcome == crdt::AdoptOutcome::Keep) co_return;
  std::optional<std::string> replaced_with;
  if (outcome != crdt::AdoptOutcome::Merge) replaced_with = text;
  emit_sync_crdt_update(ctx.space.events, SyncCrdtUpdate{ctx.space.space_id, relative, m.update, replaced_with});
  pass_on_history(ctx, relative, m.update);
  // The actor wrote the text: settled, never written again over an edit made since.
  auto written =
      settle_peer_write(ctx.space.space_id, relative, ctx.space.anti_loop, absolute->string(), text, ctx.space.events);
  if (!written) {
    log_skipped(ctx, relative, "write", written.error());
  } else if (ctx.written_here.contains(relative)) {
    // A file this exchange created: what lies there now is still the peer's.
    if (auto bytes = platform::read_file(*absolute))
      ctx.written_here[relative] = util::blake3(std::string_view(*bytes));
  }
}

// The peer's id for a file it sends, when it may be taken: shaped like the ids we mint, listed by
// the peer for this one path only, and held by no other path of ours (two files with one id
// would share one state file, and loading one would replace the other's history).
std::optional<std::string> accept_created_file_id(HandshakeContext& ctx, const std::string& relative,
                                                  const std::optional<std::string>& id) {
  if (!id || id->empty()) return std::nullopt;
  if (!accept_peer_file_id(relative, *id)) return std::nullopt;
  if (!ctx.peer_ids_listed_twice) {
    std::unordered_map<std::string, std::string> first_path;
    std::unordered_set<std::string> twice;
    for (const auto& e : ctx.peer_entries) {
      if (e.relative_path.ends_with('/') || !e.file_id || e.file_id->empty()) continue;
      auto [it, fresh] = first_path.try_emplace(*e.file_id, e.relative_path);
      if (!fresh && it->second != e.relative_path) twice.insert(*e.file_id);
    }
    ctx.peer_ids_listed_twice = std::move(twice);
  }
  if (ctx.peer_ids_listed_twice->contains(*id)) {
    refuse_peer_file_id(relative, *id, "the peer lists it for more than one path");
    return std::nullopt;
  }
  if (!ctx.our_id_holders) {
    auto loaded = workspace::SpaceManifest::load(ctx.space.root);
    if (!loaded) {
      refuse_peer_file_id(relative, *id, "this space's manifest cannot be read to check it");
      return std::nullopt;
    }
    ctx.our_id_holders = *loaded ? file_id_holders(**loaded) : FileIdHolders{};
  }
  if (held_by_another_path(*ctx.our_id_holders, *id, relative)) {
    refuse_peer_file_id(relative, *id, "another file here holds it");
    return std::nullopt;
  }
  return id;
}

// `accepted`: the id already taken for it (refusals logged), when the caller looked at it.
asio::awaitable<void> receive_file_created(HandshakeContext& ctx, SyncMessage::FileCreated& m,
                                           std::vector<std::string>& written,
                                           const std::optional<std::string>* accepted = nullptr) {
  auto resolved = resolve_peer_path(ctx, m.relative_path, false);
  if (!resolved) co_return;
  const fs::path absolute = *resolved;
  const std::string relative = table_key(m.relative_path);
  std::error_code ec;
  fs::create_directories(absolute.parent_path(), ec);  // a failure shows in the write
  anti_loop_expect_write(ctx.space.anti_loop, absolute.string());
  const std::string_view content(reinterpret_cast<const char*>(m.content.data()), m.content.size());
  std::expected<void, std::string> ok =
      keep_local_bytes(ctx.space.root, ctx.peer_id, relative, absolute, m.content, ctx.written_here);
  if (ok) ok = platform::atomic_write(absolute, content);
  if (ok) ctx.written_here[relative] = util::blake3(content);
  if (!ok) {
    anti_loop_withdraw(ctx.space.anti_loop, absolute.string());
    log::error("SYNC", "handshake_write_failed", "could not write file during handshake: " + ok.error(),
               {{"peer", ctx.peer_id}, {"path", relative}});
    file_error(ctx, relative, "write", ok.error());
    co_return;
  }
  // A refused id: the file is loaded without it and gets one of ours.
  const std::optional<std::string> crdt_id = accepted ? *accepted : accept_created_file_id(ctx, relative, m.file_id);
  std::string error;
  auto handle = spawn_crdt_actor();
  if (!handle) {
    error = handle.error();
  } else {
    auto loaded = co_await load_file_for_peer(handle->sender(), absolute.string(), crdt_id, std::nullopt);
    if (!loaded) error = loaded.error();
  }
  if (!error.empty()) {
    log_skipped(ctx, relative, "load", error);
    co_return;
  }
  {
    auto guard = co_await ctx.space.manager.lock();
    guard->actors.insert_or_assign(relative, std::move(*handle));
  }
  if (crdt_id && ctx.our_id_holders && !accepted) (*ctx.our_id_holders)[*crdt_id].push_back(relative);
  written.push_back(relative);
  ctx.received_files.push_back(relative);
  const std::string text =
      paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(m.content.data()), m.content.size()));
  emit_sync_file_updated(ctx.space.events, ctx.space.space_id, relative, text);
  emit_sync_file_created(ctx.space.events, ctx.space.space_id, relative, last_component(relative));
}

// A peer's new file waiting in a batch, with the history that followed it.
struct PendingCreation {
  SyncMessage::FileCreated created;
  std::optional<WireBytes> history;
};

// A batch ends at this many files or bytes of content. Each batch records its files in one
// load-modify-save of the manifest, whose cost grows with the files already there: past the
// first batches a batch holds a quarter as many files as arrived before it, so that the
// manifest work per file stays the same however large the space.
constexpr std::size_t kBatchFiles = 512;
constexpr std::size_t kBatchGrowth = 4;
std::size_t batch_file_limit(std::size_t arrived) { return std::max(kBatchFiles, arrived / kBatchGrowth); }
constexpr std::size_t kBatchBytes = 32u << 20;
constexpr std::size_t kBatchAtLeast = 4;

bool exists_no_follow_here(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// A new file of a batch, written, loaded and given its history together with the others.
struct BatchFile {
  PendingCreation* pending = nullptr;
  std::string relative;
  fs::path absolute;
  std::string id;
  std::optional<std::string> write_error;
  std::optional<CrdtActorHandle> actor;
  std::string load_error;
  std::optional<std::expected<AdoptAnswer, std::string>> adopted;
};

// Blocking: the files of `batch` from `from` to `to`, each written whole under a credit and
// without a flush (the batch is flushed once).
void write_batch_files(AntiLoop& anti_loop, std::vector<BatchFile>& batch, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    BatchFile& f = batch[i];
    std::error_code ec;
    fs::create_directories(f.absolute.parent_path(), ec);  // a failure shows in the write
    const std::string key = f.absolute.string();
    anti_loop_expect_write(anti_loop, key);
    const WireBytes& content = f.pending->created.content;
    auto ok = platform::write_unflushed(
        f.absolute, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    if (!ok) {
      if (!exists_no_follow_here(f.absolute)) anti_loop_withdraw(anti_loop, key);
      f.write_error = ok.error();
      continue;
    }
    anti_loop.record_written_hash(key, workspace::fast_hash(content.size(), content));
  }
}

asio::awaitable<void> load_one_batch_file(BatchFile* f, bool recorded) {
  auto handle = spawn_crdt_actor();
  if (!handle) {
    f->load_error = handle.error();
    co_return;
  }
  if (recorded) {
    auto loaded = co_await load_batch_file(handle->sender(), f->absolute.string(), f->id, f->pending->history);
    if (!loaded) {
      f->load_error = loaded.error();
      co_return;
    }
    if (*loaded) f->adopted = std::move(**loaded);
  } else {
    auto loaded = co_await load_file_for_peer(handle->sender(), f->absolute.string(), f->id, std::nullopt);
    if (!loaded) {
      f->load_error = loaded.error();
      co_return;
    }
    if (f->pending->history) {
      std::optional<std::string> no_trace;
      auto adopted = co_await adopt_peer_history(handle->sender(), *f->pending->history, no_trace);
      f->adopted = std::move(adopted);
    }
  }
  f->actor = std::move(*handle);
}

// The part of a FileUpdate after the adopt: the event and the write-back of a changed text.
// `written` is what this exchange has just put in the file, when it did: a text equal to it needs
// no write-back.
void report_adopted(HandshakeContext& ctx, const std::string& relative, const fs::path& absolute,
                    const WireBytes& update, const std::expected<AdoptAnswer, std::string>& adopted,
                    std::optional<std::string_view> written = std::nullopt) {
  if (!adopted) {
    log_skipped(ctx, relative, "merge", adopted.error());
    return;
  }
  const auto& [text, outcome] = *adopted;
  if (outcome == crdt::AdoptOutcome::Keep) return;
  std::optional<std::string> replaced_with;
  if (outcome != crdt::AdoptOutcome::Merge) replaced_with = text;
  emit_sync_crdt_update(ctx.space.events, SyncCrdtUpdate{ctx.space.space_id, relative, update, replaced_with});
  if (written && *written == text) return;
  // The actor wrote the text: settled, never written again over an edit made since.
  auto wrote =
      settle_peer_write(ctx.space.space_id, relative, ctx.space.anti_loop, absolute.string(), text, ctx.space.events);
  if (!wrote) {
    log_skipped(ctx, relative, "write", wrote.error());
  } else if (ctx.written_here.contains(relative)) {
    // A file this exchange created: what lies there now is still the peer's.
    if (auto bytes = platform::read_file(absolute)) ctx.written_here[relative] = util::blake3(std::string_view(*bytes));
  }
}

// The new files of a batch: all written, flushed once, their ids recorded in one locked
// load-modify-save (only now that the files are there: recorded before, a watcher pass in between
// would take each entry for a file deleted here), then loaded and given their histories at once
// with their state files flushed once more. Paths that are there already, or repeat in the
// batch, or whose id is refused, take the one-by-one road after the others.
asio::awaitable<void> receive_created_batch(HandshakeContext& ctx, std::vector<PendingCreation>& pending,
                                            std::vector<std::string>& written) {
  std::vector<BatchFile> batch;
  std::vector<std::pair<PendingCreation*, std::optional<std::string>>> one_by_one;
  std::set<std::string> paths;
  // The root is resolved once for the batch (each resolution reads every link on its way).
  std::error_code root_ec;
  const fs::path real_root = fs::canonical(ctx.space.root, root_ec);
  const fs::path* resolved_root = root_ec ? nullptr : &real_root;
  for (auto& p : pending) {
    const std::string relative = table_key(p.created.relative_path);
    auto absolute = resolve_peer_path(ctx, p.created.relative_path, false, resolved_root);
    if (!absolute) {
      if (p.history) {
        SyncMessage::FileUpdate update{p.created.relative_path, std::move(*p.history)};
        co_await receive_file_update(ctx, update);
      }
      continue;
    }
    if (!paths.insert(relative).second || ctx.written_here.contains(relative) || exists_no_follow_here(*absolute)) {
      one_by_one.emplace_back(&p, accept_created_file_id(ctx, relative, p.created.file_id));
      continue;
    }
    auto id = accept_created_file_id(ctx, relative, p.created.file_id);
    if (!id) {
      one_by_one.emplace_back(&p, std::nullopt);
      continue;
    }
    if (ctx.our_id_holders) (*ctx.our_id_holders)[*id].push_back(relative);
    batch.push_back(BatchFile{&p, relative, *absolute, *id, {}, {}, {}, {}});
  }
  // A few files go one by one: a flush of the whole file system costs more than theirs.
  if (batch.size() < kBatchAtLeast) {
    std::vector<std::pair<PendingCreation*, std::optional<std::string>>> all;
    for (auto& f : batch) all.emplace_back(f.pending, f.id);
    for (auto& o : one_by_one) all.push_back(std::move(o));
    one_by_one = std::move(all);
    batch.clear();
  }
  if (!batch.empty()) {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    };
    const Clock::time_point started = Clock::now();
    // 1. Written on a few threads, then flushed together.
    constexpr std::size_t kWriters = 4;
    const std::size_t per = (batch.size() + kWriters - 1) / kWriters;
    std::vector<runtime::JoinHandle<void>> writing;
    for (std::size_t from = 0; from < batch.size(); from += per) {
      const std::size_t to = std::min(batch.size(), from + per);
      writing.push_back(runtime::spawn_blocking(
          [&anti_loop = ctx.space.anti_loop, &batch, from, to] { write_batch_files(anti_loop, batch, from, to); }));
    }
    for (auto& w : writing) (void)co_await w.join();
    const Clock::time_point wrote = Clock::now();
    std::vector<CreatedFileId> ids;
    for (const auto& f : batch)
      if (!f.write_error) ids.push_back(CreatedFileId{f.relative, f.id, true, true});
    auto record_job = [root = ctx.space.root, space_id = ctx.space.space_id,
                       &ids]() -> std::expected<void, std::string> {
      if (ids.empty()) return {};
      if (auto flushed = platform::sync_file_system(root); !flushed) return flushed;
      return record_created_files(root, space_id, ids);
    };
    std::expected<void, std::string> not_run = std::unexpected(std::string("the update did not run"));
    auto recorded = co_await on_blocking_pool(std::move(record_job), std::move(not_run));
    const Clock::time_point was_recorded = Clock::now();
    if (!recorded) {
      log::warn("SYNC", "handshake_ids_not_recorded",
                "wrote the peer's files but could not record their ids at once; each is recorded on its own: " +
                    recorded.error(),
                {{"files", std::to_string(ids.size())}});
    }
    // 2. Loaded with their ids and given their histories, the state files flushed once.
    {
      std::vector<runtime::JoinHandle<void>> loading;
      for (auto& f : batch)
        if (!f.write_error) loading.push_back(runtime::spawn(load_one_batch_file(&f, recorded.has_value())));
      for (auto& l : loading) (void)co_await l.join();
    }
    const Clock::time_point loaded = Clock::now();
    auto flush_job = [root = ctx.space.root]() -> std::expected<void, std::string> {
      return platform::sync_file_system(root);
    };
    std::expected<void, std::string> flush_not_run{};
    auto flushed = co_await on_blocking_pool(std::move(flush_job), std::move(flush_not_run));
    if (!flushed) {
      log::warn("SYNC", "handshake_states_not_flushed",
                "could not flush the state files of the peer's files; they are rebuilt from the files if lost: " +
                    flushed.error(),
                {{"files", std::to_string(batch.size())}});
    }
    const Clock::time_point was_flushed = Clock::now();
    {
      auto guard = co_await ctx.space.manager.lock();
      for (auto& f : batch)
        if (f.actor) guard->actors.insert_or_assign(f.relative, std::move(*f.actor));
    }
    const Clock::time_point held = Clock::now();
    // 3. What each would have reported on its own, in arrival order.
    for (auto& f : batch) {
      const SyncMessage::FileCreated& m = f.pending->created;
      if (f.write_error) {
        log::error("SYNC", "handshake_write_failed", "could not write file during handshake: " + *f.write_error,
                   {{"peer", ctx.peer_id}, {"path", f.relative}});
        file_error(ctx, f.relative, "write", *f.write_error);
        continue;
      }
      ctx.written_here[f.relative] =
          util::blake3(std::string_view(reinterpret_cast<const char*>(m.content.data()), m.content.size()));
      if (!f.load_error.empty()) {
        log_skipped(ctx, f.relative, "load", f.load_error);
        continue;
      }
      written.push_back(f.relative);
      ctx.received_files.push_back(f.relative);
      const std::string text =
          paths::lossy_utf8(std::string_view(reinterpret_cast<const char*>(m.content.data()), m.content.size()));
      emit_sync_file_updated(ctx.space.events, ctx.space.space_id, f.relative, text);
      emit_sync_file_created(ctx.space.events, ctx.space.space_id, f.relative, last_component(f.relative));
      const std::string_view content(reinterpret_cast<const char*>(m.content.data()), m.content.size());
      if (f.adopted) report_adopted(ctx, f.relative, f.absolute, *f.pending->history, *f.adopted, content);
    }
    log::info("SYNC", "handshake_batch_received", "took a batch of the peer's new files",
              {{"peer", ctx.peer_id},
               {"files", std::to_string(batch.size())},
               {"write_ms", ms(started, wrote)},
               {"record_ms", ms(wrote, was_recorded)},
               {"load_ms", ms(was_recorded, loaded)},
               {"flush_ms", ms(loaded, was_flushed)},
               {"hold_ms", ms(was_flushed, held)},
               {"report_ms", ms(held, Clock::now())}});
  }
  for (auto& [p, id] : one_by_one) {
    co_await receive_file_created(ctx, p->created, written, &id);
    if (p->history) {
      SyncMessage::FileUpdate update{p->created.relative_path, std::move(*p->history)};
      co_await receive_file_update(ctx, update);
    }
  }
  pending.clear();
}

void receive_folder_created(HandshakeContext& ctx, const SyncMessage::FolderCreated& m) {
  auto resolved = resolve_peer_path(ctx, m.relative_path, true);
  if (!resolved) return;
  const std::string relative = table_key(m.relative_path);
  anti_loop_expect_write(ctx.space.anti_loop, resolved->string());
  std::error_code ec;
  fs::create_directories(*resolved, ec);
  if (ec) {
    anti_loop_withdraw(ctx.space.anti_loop, resolved->string());
    log::error("SYNC", "handshake_create_folder_failed", "could not create a folder during handshake: " + ec.message(),
               {{"peer", ctx.peer_id}, {"path", relative}});
    file_error(ctx, relative, "create folder", ec.message());
  }
}

}  // namespace

namespace {

// What the receive loop read up to the end of a batch: its new files, each with the history that
// followed it, then what ended it: the first new file that did not fit (`carry`, the start of
// the next batch), a message of another kind (`next`), or the error of the read.
struct ReadBatch {
  std::vector<PendingCreation> pending;
  std::size_t pending_bytes = 0;
  std::size_t file_limit = kBatchFiles;
  std::optional<PendingCreation> carry;
  std::optional<SyncMessage> next;
  std::optional<std::string> error;
};

// Reads messages into `into` until its batch ends. Reads nothing after the message that ends it,
// so it never reads past the end-of-files marker.
asio::awaitable<void> read_batch(HandshakeContext& ctx, ReadBatch& into) {
  for (;;) {
    auto frame = co_await read_frame(ctx.recv);
    if (!frame) {
      into.error = std::move(frame.error());
      co_return;
    }
    auto decoded = decode_message(*frame);
    if (!decoded) {
      into.error = std::move(decoded.error());
      co_return;
    }
    SyncMessage& message = decoded->message;
    if (auto* m = message.get_if<SyncMessage::FileCreated>()) {
      if (into.pending.size() >= into.file_limit || into.pending_bytes >= kBatchBytes) {
        into.carry.emplace(PendingCreation{std::move(*m), std::nullopt});
        co_return;
      }
      into.pending_bytes += m->content.size();
      into.pending.push_back(PendingCreation{std::move(*m), std::nullopt});
      continue;
    }
    if (auto* m = message.get_if<SyncMessage::FileUpdate>();
        m && !into.pending.empty() && !into.pending.back().history &&
        table_key(into.pending.back().created.relative_path) == table_key(m->relative_path)) {
      into.pending.back().history = std::move(m->update);
      continue;
    }
    into.next.emplace(std::move(message));
    co_return;
  }
}

// A batch that ended because it was full: taken in while the next one is read, so that the
// peer's frames keep coming while the files are written, recorded and loaded. Both run on this
// task's strand, and the reader touches nothing but the stream and its own batch; what either
// reports keeps the order of the messages.
asio::awaitable<void> take_batch_reading_next(HandshakeContext& ctx, ReadBatch& full, ReadBatch& following,
                                              std::vector<std::string>& written) {
  using namespace asio::experimental::awaitable_operators;
  auto take = receive_created_batch(ctx, full.pending, written);
  auto read = read_batch(ctx, following);
  auto both = std::move(take) && std::move(read);
  co_await std::move(both);
}

}  // namespace

asio::awaitable<Expected<>> receive_initial_files(HandshakeContext& ctx) {
  std::vector<std::string> written;
  // New files are taken in batches: a FileCreated waits with the FileUpdate that follows it for
  // the same path, and the batch goes when a message of another kind arrives or it is full.
  ReadBatch batch;
  co_await read_batch(ctx, batch);
  for (;;) {
    if (batch.carry) {
      ReadBatch following;
      following.file_limit = batch_file_limit(written.size() + batch.pending.size());
      following.pending_bytes = batch.carry->created.content.size();
      following.pending.push_back(std::move(*batch.carry));
      co_await take_batch_reading_next(ctx, batch, following, written);
      batch = std::move(following);
      continue;
    }
    co_await receive_created_batch(ctx, batch.pending, written);
    if (batch.error) co_return std::unexpected(std::move(*batch.error));
    SyncMessage message = std::move(*batch.next);
    batch = ReadBatch{};
    batch.file_limit = batch_file_limit(written.size());
    if (auto* m = message.get_if<SyncMessage::FileUpdate>()) {
      co_await receive_file_update(ctx, *m);
    } else if (auto* m = message.get_if<SyncMessage::FolderCreated>()) {
      receive_folder_created(ctx, *m);
    } else if (auto* m = message.get_if<SyncMessage::SyncOpaqueUpdate>()) {
      if (resolve_peer_path(ctx, m->relative_path, false)) ctx.opaque_announced.push_back(std::move(*m));
    } else if (auto* m = message.get_if<SyncMessage::FileDeleted>(); m && m->relative_path.empty()) {
      clear_deletion_records(ctx.space.root, ctx.space.space_id, written);
      if (!written.empty()) {
        std::unordered_set<std::string> arrived(written.begin(), written.end());
        std::vector<FileManifestEntry> theirs;
        for (const auto& e : ctx.peer_entries)
          if (arrived.contains(e.relative_path)) theirs.push_back(e);
        auto agreed = record_agreed_identities(ctx.space.root, theirs, true);
        if (!agreed) {
          log::warn("SYNC", "file_id_adopt_failed",
                    "received files but could not take the peer's identity for them: " + agreed.error());
        } else {
          co_await tell_actors_agreed_ids(ctx.space.manager, *agreed);
        }
      }
      co_return Expected<>{};
    } else {
      log::warn("", "unexpected_initial_sync_message",
                "Unexpected message during " + std::string(role_name(ctx.role)) + " initial sync");
    }
    co_await read_batch(ctx, batch);
  }
}

// ---------------------------------------------------------------------------------------------
// entry points

asio::awaitable<Expected<>> run_handshake_as_host(HandshakeContext& ctx) {
  ctx.role = HandshakeRole::Host;
  HandshakeGuard guard = acquire_handshake_guard(ctx.space.root, ctx.our_entries, ctx.peer_entries);
  auto sent = co_await send_initial_files(ctx);
  if (!sent) co_return sent;
  auto received = co_await receive_initial_files(ctx);
  if (!received) co_return received;
  run_retention_pass(ctx.space.root, ctx.space.space_id, ctx.peer_id, ctx.peer_entries);
  co_return Expected<>{};
}

asio::awaitable<Expected<>> run_handshake_as_guest(HandshakeContext& ctx) {
  ctx.role = HandshakeRole::Guest;
  HandshakeGuard guard = acquire_handshake_guard(ctx.space.root, ctx.our_entries, ctx.peer_entries);
  auto received = co_await receive_initial_files(ctx);
  if (!received) co_return received;
  auto sent = co_await send_initial_files(ctx);
  if (!sent) co_return sent;
  run_retention_pass(ctx.space.root, ctx.space.space_id, ctx.peer_id, ctx.peer_entries);
  co_return Expected<>{};
}

namespace {

// Our manifest with the space's deletion and rename records.
asio::awaitable<Expected<>> send_our_manifest(peernet::SendStream& send, const HandshakeSpace& space,
                                              const std::vector<FileManifestEntry>& our_files) {
  const auto deletions = deletions_for_wire(space.root);
  const auto renames = renames_for_wire(space.root);
  co_return co_await send_space_manifest(send, our_files, deletions, renames);
}

HandshakeContext make_context(peernet::BiStream& stream, const HandshakeSpace& space,
                              std::vector<FileManifestEntry> our_files, SyncMessage::SpaceManifest& peer,
                              std::string peer_id, HandshakeRole role) {
  return HandshakeContext{*stream.send,
                          *stream.recv,
                          space,
                          std::move(our_files),
                          std::move(peer.file_manifest),
                          std::move(peer.deletions),
                          std::move(peer.renames),
                          std::move(peer_id),
                          role,
                          {},
                          {},
                          {},
                          {},
                          {},
                          {}};
}

}  // namespace

asio::awaitable<Expected<>> host_handshake(peernet::BiStream& stream, const HandshakeSpace& space,
                                           std::vector<FileManifestEntry> our_files, std::string peer_id,
                                           std::vector<SyncMessage::SyncOpaqueUpdate>* announced) {
  auto sent = co_await send_our_manifest(*stream.send, space, our_files);
  if (!sent) co_return sent;
  AgreedIdentities agreed;
  auto peer = co_await agree_file_identities(*stream.recv, space.root, &agreed);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_await tell_actors_agreed_ids(space.manager, agreed);
  HandshakeContext ctx =
      make_context(stream, space, std::move(our_files), *peer, std::move(peer_id), HandshakeRole::Host);
  auto done = co_await run_handshake_as_host(ctx);
  if (announced) *announced = std::move(ctx.opaque_announced);
  co_return done;
}

asio::awaitable<Expected<>> guest_handshake(peernet::BiStream& stream, const HandshakeSpace& space,
                                            std::vector<FileManifestEntry> our_files, std::string peer_id,
                                            std::vector<SyncMessage::SyncOpaqueUpdate>* announced) {
  AgreedIdentities agreed;
  auto peer = co_await agree_file_identities(*stream.recv, space.root, &agreed);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_await tell_actors_agreed_ids(space.manager, agreed);
  auto sent = co_await send_our_manifest(*stream.send, space, our_files);
  if (!sent) co_return sent;
  HandshakeContext ctx =
      make_context(stream, space, std::move(our_files), *peer, std::move(peer_id), HandshakeRole::Guest);
  auto done = co_await run_handshake_as_guest(ctx);
  if (announced) *announced = std::move(ctx.opaque_announced);
  co_return done;
}

bool peer_path_stays_beneath(const fs::path& root, const fs::path& absolute) { return stays_beneath(root, absolute); }

}  // namespace vorn::sync
