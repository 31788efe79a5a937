#pragma once

// The receiving half of a live session: after the handshake `stream_deltas` starts the session's
// writer, then applies the peer's messages strictly in arrival order (files, CRDT documents
// through their actors, the manifest and the trash), tells the front-end, and passes every change
// that took effect here on to the space's other sessions, until reading the stream fails.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/session/stream_subscription.hpp"
#include "sync/wire/protocol_core.hpp"

namespace vorn::sync {

struct StreamInputs {
  std::shared_ptr<SpaceSyncManager> manager;
  std::shared_ptr<peernet::Connection> connection;
  std::string peer_id;
  peernet::BiStream stream;
  DeltaSubscription subscription;
  std::filesystem::path space_root;  // the folder the session agreed on
  std::string space_id;
  std::optional<tier2::StoreHandle> blob_store;
  // Opaque files the peer announced during the handshake: pulled as the stream starts.
  std::vector<SyncMessage::SyncOpaqueUpdate> announced{};
};

// Runs until a frame cannot be read; the end is logged (stream_deltas_ended), never returned.
asio::awaitable<void> stream_deltas(StreamInputs inputs);

// One live session as the handlers see it.
struct LiveSession {
  std::shared_ptr<SpaceSyncManager> manager;
  std::string peer_id;
  peernet::EndpointKey peer_key;
  std::filesystem::path root;
  std::string space_id;
  std::optional<tier2::StoreHandle> blob_store;
  std::uint64_t deltas_recv = 0;

  // The message being handled: its frame as received and its trace id.
  const WireBytes* frame = nullptr;
  std::optional<std::string> trace_id;
  // Paths whose concurrent creation by the peer lost to ours: the peer's history that follows
  // its creation is not taken on.
  std::set<std::string> declined_histories;
  // Files the peer created that this device holds under another name (renamed here meanwhile):
  // the peer's path -> ours. The peer's history that follows its creation goes to ours.
  std::map<std::string, std::string> held_elsewhere;
  // Creations of a run of messages already read, looked at once before the run is handled: no
  // file at the path and no earlier message of the run about it. Path -> the id it is loaded with
  // (the peer's, or the one the manifest already gives the path) and whether the manifest had no
  // entry for the path, so that the id is recorded over one a watcher pass gives the new file.
  struct PreparedCreation {
    std::string id;
    bool new_entry = false;
  };
  std::map<std::string, PreparedCreation> prepared;
  // Prepared creations whose file, actor and history were made ahead, all at once, and whose ids
  // were recorded in one load-modify-save, before the run was handled: what the in-order handler
  // still has to report (path -> the write's error, if any).
  std::map<std::string, std::optional<std::string>> made_ahead;
  // The histories those new actors took on (they live in the run's messages): the FileUpdate that
  // follows a creation with the same history has nothing left to give.
  std::map<std::string, const WireBytes*> histories_taken;
  // This session among all of the process's: whose presence claims are whose.
  std::uint64_t session_serial = 0;

  SharedManagerState& actors() const { return *manager->crdt_actors; }
  AntiLoop& anti_loop() const { return *manager->anti_loop; }
  const EventSink& events() const { return manager->event_sink; }
};

// Handles one decoded message completely (disk work, actor requests, events, relay).
asio::awaitable<void> handle_stream_message(LiveSession& s, SyncMessage& message);

// ---- steps the handlers share --------------------------------------------------------------

// The ignore check (rules read anew), the lexical guard, then the link check: the absolute path,
// or nullopt after the line that says why.
std::optional<std::filesystem::path> admit_peer_path(const LiveSession& s, const std::string& relative_path);

// Passes the frame being handled on to the other sessions, keyed "__relay__" + marker + path.
void relay_change(const LiveSession& s, const std::string& relative_path);

// The relative path as the actor table and the manifest key it ('\' turned into '/').
std::string stream_table_key(std::string relative_path);

// The last component of a relative path (the whole path when there is none).
std::string last_path_component(const std::string& relative_path);

// Whether a rename has nothing left to do: same paths, or the old one gone and the new one there.
bool is_rename_applied(const std::string& old_relative, const std::string& new_relative,
                       const std::filesystem::path& old_absolute, const std::filesystem::path& new_absolute);

// Announces our copy of a file to every session again, with its id and history (FileCreated,
// then FileUpdate): the peer takes it instead of what it holds for that path.
asio::awaitable<void> announce_our_copy(const LiveSession& s, const std::string& relative, std::string bytes);

// A path the manifest still lists while the disk no longer holds it is a local deletion or rename
// the watcher has not reported yet. Waits, a few settle windows at most, until that report has
// reached the manifest, so that a peer's deletion or rename of the path meets this device's own
// change as a finished one (its deletion record or its RenameRecord) instead of a missing file.
asio::awaitable<void> await_unreported_local_change(const LiveSession& s, const std::string& relative_path);

// A peer's rename is about to move these actors' files: each finishes the work it took in
// before the table was locked (a round trip through its queue), so that no write of it lands
// under the old name once the file has moved. With the actor table locked.
asio::awaitable<void> let_actors_finish(const ManagerState& locked, const std::vector<std::string>& relative_paths);

// After a peer's rename moved these files: an edit made here just before the move, which the
// watcher will report under the old name (too late) or not at all (the move's credit covers the
// new one), is taken into each actor from the disk now and sent, as the watcher would have. With
// the actor table unlocked.
asio::awaitable<void> take_in_edits_made_before_the_move(const LiveSession& s, const std::vector<std::string>& moved);

// True when `key` equals `folder` or lies beneath it.
bool is_same_or_under(const std::string& key, const std::string& folder);

// The manifest path recording this file id; none without a manifest, an entry or an id.
std::optional<std::string> find_path_by_file_id(const std::filesystem::path& space_root, const std::string& file_id);

// Takes a peer's whole history through an existing actor: changed, or the request's error.
asio::awaitable<std::expected<bool, std::string>> adopt_remote_history(const LiveSession& s, CrdtActorSender actor,
                                                                       const WireBytes& history,
                                                                       const std::string& relative_path,
                                                                       const std::filesystem::path& absolute_path);

// Moves different local bytes at `absolute` to the trash before a peer's content or rename
// replaces them (kept_local_copy); equal bytes and a missing file need nothing. Blocking.
std::expected<void, std::string> keep_replaced_bytes(const LiveSession& s, const std::string& relative,
                                                     const std::filesystem::path& absolute,
                                                     const std::optional<WireBytes>& incoming);

// Whether a peer path passes the ignore check, the lexical guard and the link check, without the
// lines `admit_peer_path` logs: its absolute path, or nullopt.
std::optional<std::filesystem::path> admissible_peer_path(const std::filesystem::path& root,
                                                          const std::string& relative_path);

// The fresh creations in `created` (no file at the path yet, a plain id, not a file this device
// holds under another name), looked at once before they are handled: each one's id into
// `prepared`. Reads the manifest, changes nothing.
asio::awaitable<void> prepare_peer_creations(LiveSession& s,
                                             const std::vector<const SyncMessage::FileCreated*>& created);
// The prepared creations of a run (no file and no actor at the path, no earlier message of the
// run about it, an admissible path) written, loaded into new actors and given their histories
// all at once while the actor table is held, then their ids recorded and their deletion records
// dropped in one load-modify-save; each one's handler then only reports it, in order.
struct RunCreation {
  const SyncMessage::FileCreated* message;
  std::optional<std::string> trace_id;
};
asio::awaitable<void> make_peer_creations_ahead(LiveSession& s, const std::vector<RunCreation>& creations);

// A file a peer created, written here: its id, whether it replaces an id the manifest holds for
// the path, and whether that id is one a watcher pass gave the new file before the id was
// recorded (its state file goes).
struct CreatedFileId {
  std::string relative;
  std::string id;
  bool replace = false;
  bool replaced_is_the_pass_id = false;
};
// One locked load-modify-save: each file's id recorded under its path (an id the path already has
// stays unless `replace`) and its deletion record dropped. Blocking.
std::expected<void, std::string> record_created_files(const std::filesystem::path& root, std::string_view space_id,
                                                      const std::vector<CreatedFileId>& files);

// The handlers, one per message kind.
asio::awaitable<void> apply_peer_delta(LiveSession& s, SyncMessage::Delta& m);
asio::awaitable<void> apply_peer_file_update(LiveSession& s, SyncMessage::FileUpdate& m);
asio::awaitable<void> apply_peer_file_created(LiveSession& s, SyncMessage::FileCreated& m);
asio::awaitable<void> apply_peer_file_deleted(LiveSession& s, SyncMessage::FileDeleted& m);
asio::awaitable<void> apply_peer_file_renamed(LiveSession& s, SyncMessage::FileRenamed& m);
asio::awaitable<void> apply_peer_folder_created(LiveSession& s, SyncMessage::FolderCreated& m);
asio::awaitable<void> apply_peer_folder_renamed(LiveSession& s, SyncMessage::FolderRenamed& m);
asio::awaitable<void> apply_peer_folder_deleted(LiveSession& s, SyncMessage::FolderDeleted& m);

// ---- the rename and folder events ------------------------------------------------------------

// "sync-folder-created" {space_id, relative_path, foldername}.
void emit_sync_folder_created(const EventSink& events, std::string_view space_id, std::string_view relative_path,
                              std::string_view folder_name);
// "sync-folder-deleted" {space_id, relative_path}.
void emit_sync_folder_deleted(const EventSink& events, std::string_view space_id, std::string_view relative_path);
// "sync-folder-renamed" {space_id, old_relative_path, new_relative_path}.
void emit_sync_folder_renamed(const EventSink& events, std::string_view space_id, std::string_view old_relative_path,
                              std::string_view new_relative_path);

}  // namespace vorn::sync
