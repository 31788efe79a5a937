#pragma once

// The handshake that brings two copies of a space into line after the session agreed on it:
// manifest exchange and identity agreement, then the initial file exchange (the host sends its
// files, the guest reads them and sends its own, each ending with the end-of-files marker),
// framed by the handshake guard and followed by the deletion retention pass.
//
// Entry points for the peer sessions, one per role:
//
//   HandshakeSpace space{root, space_id, manager_state, anti_loop, events};
//   auto done = co_await host_handshake(stream, space, our_file_manifest, peer_id);
//
// The host's manifest travels first, so the side that opened the stream should be the host or
// write before it reads. Everything runs in the calling task; the manager's state lock is held
// only for actor look-ups and changes, never across a frame or an actor's reply.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/manifest_exchange.hpp"
#include "sync/wire/protocol_core.hpp"
#include "util/crypto.hpp"
#include "workspace/anti_loop.hpp"
#include "workspace/ignore.hpp"
#include "workspace/names_in_flight.hpp"

namespace vorn::sync {

using workspace::AntiLoop;

// Tells each running actor of an agreed path its new id (under the actor table's lock).
asio::awaitable<void> tell_actors_agreed_ids(SharedManagerState& actors,
                                             const std::vector<std::pair<std::string, std::string>>& agreed);

enum class HandshakeRole { Host, Guest };
// "host" or "guest".
std::string_view role_name(HandshakeRole role);

// The space and the manager state a handshake works on; all borrowed for its length.
struct HandshakeSpace {
  std::filesystem::path root;
  std::string space_id;
  SharedManagerState& manager;  // the actor table
  AntiLoop& anti_loop;
  EventSink events;
  // The device's blob store: opaque files go out by their chunks; none: they are skipped.
  std::optional<tier2::BlobStore> blob_store{};
  // The change broadcast of the space's sessions: a history this exchange takes on is passed on
  // to the other peers. None: nothing is passed on.
  const DeltaSender* delta_tx = nullptr;
  SharedDeltaLog* delta_log = nullptr;
};

// The whole handshake of the side that announced the space: send our manifest (with our
// deletions and renames), read the peer's and agree identities, then the file exchange.
// `our_files` is the space's file manifest walk (build_file_manifest).
// `announced`, when given, receives the opaque files the peer announced by their chunk manifests,
// to be pulled once the handshake is over.
asio::awaitable<std::expected<void, std::string>> host_handshake(
    peernet::BiStream& stream, const HandshakeSpace& space, std::vector<FileManifestEntry> our_files,
    std::string peer_id, std::vector<SyncMessage::SyncOpaqueUpdate>* announced = nullptr);
// The guest's: read the host's manifest and agree identities, send ours, then the exchange.
asio::awaitable<std::expected<void, std::string>> guest_handshake(
    peernet::BiStream& stream, const HandshakeSpace& space, std::vector<FileManifestEntry> our_files,
    std::string peer_id, std::vector<SyncMessage::SyncOpaqueUpdate>* announced = nullptr);

// ---------------------------------------------------------------------------------------------
// What a peer may write here. The handshake and the live change stream apply these to every path
// and rename target that arrives.

// Refusal reasons besides the path guard's own.
inline constexpr std::string_view kHiddenNameRefusal = "a name beginning with \".\"";
inline constexpr std::string_view kIgnoredPathRefusal = "a path this space's \".vornignore\" leaves out";
inline constexpr std::string_view kFolderInTheWay = "a folder of that name is in the way";

// Where a peer path (already joined onto the root) really lies once every link on the way is
// followed: nothing when its folder is beneath the resolved root, neither inside ".vorn" nor
// inside a hidden folder, and the name itself is no link; else the reason. `real_root`, when
// given, is the root already resolved by the caller (for many paths in a row).
std::optional<std::string> incoming_link_refusal(const std::filesystem::path& root,
                                                 const std::filesystem::path& absolute,
                                                 const std::filesystem::path* real_root = nullptr);
// Whether `incoming_link_refusal` finds nothing.
bool stays_beneath(const std::filesystem::path& root, const std::filesystem::path& absolute);

// Every check on a path that a peer sends (a file, a folder, a rename target): the path guard; no
// component a name beginning with "." other than ".vornignore"; not left out by `ignore_rules`;
// then `incoming_link_refusal`. The path joined onto the root, or nullopt after ERROR
// peer_path_rejected {peer, path, reason}. `real_root` as for `incoming_link_refusal`.
std::optional<std::filesystem::path> accept_incoming_path(const std::filesystem::path& root, std::string_view peer_id,
                                                          std::string_view relative_path,
                                                          const std::vector<workspace::IgnoreRule>& ignore_rules,
                                                          bool is_folder,
                                                          const std::filesystem::path* real_root = nullptr);

// `accept_incoming_path` for the target of a peer's rename, which must not be an existing folder
// either (the rename would have to move it whole out of the way): reason `kFolderInTheWay`.
std::optional<std::filesystem::path> accept_incoming_rename_target(
    const std::filesystem::path& root, std::string_view peer_id, std::string_view relative_path,
    const std::vector<workspace::IgnoreRule>& ignore_rules);

// The bytes one exchange with a peer left at each relative path (their BLAKE3).
using ExchangeWrites = std::unordered_map<std::string, util::Digest32>;

// Makes way for a peer's file at `absolute`: nothing there, the same bytes, or bytes this exchange
// wrote there itself (`written`) are simply replaced; any other file goes to the space's trash
// first (INFO handshake_kept_local_copy). A folder in the way is the error `kFolderInTheWay`.
std::expected<void, std::string> keep_local_bytes(const std::filesystem::path& root, std::string_view peer_id,
                                                  const std::string& relative, const std::filesystem::path& absolute,
                                                  std::span<const std::uint8_t> incoming,
                                                  const ExchangeWrites& written);

// ---------------------------------------------------------------------------------------------
// The file exchange after the manifests.

struct HandshakeContext {
  peernet::SendStream& send;
  peernet::RecvStream& recv;
  const HandshakeSpace& space;
  std::vector<FileManifestEntry> our_entries;  // as sent in our SpaceManifest
  std::vector<FileManifestEntry> peer_entries;
  std::vector<DeletionEntry> peer_deletions;
  std::vector<RenameEntry> peer_renames;
  std::string peer_id;
  HandshakeRole role = HandshakeRole::Host;
  // Files this exchange received from the peer (so the peer holds their bytes).
  std::vector<std::string> received_files{};
  // What this exchange wrote where: a second copy of one path replaces the first.
  ExchangeWrites written_here;
  // The space's ignore rules, read on first use.
  mutable std::optional<std::vector<workspace::IgnoreRule>> ignore_rules;
  // Our manifest's file ids, read when the first peer id arrives, with the ids taken since; and
  // the ids the peer lists for more than one path.
  std::optional<FileIdHolders> our_id_holders;
  std::optional<std::unordered_set<std::string>> peer_ids_listed_twice;
  // Opaque files the peer announced by their chunk manifests, pulled after the handshake.
  std::vector<SyncMessage::SyncOpaqueUpdate> opaque_announced{};
};

// Guard, send, receive, retention pass, release (host); guard, receive, send, retention, release
// (guest). A sending or receiving error ends the handshake at once and skips the retention pass.
asio::awaitable<std::expected<void, std::string>> run_handshake_as_host(HandshakeContext& ctx);
asio::awaitable<std::expected<void, std::string>> run_handshake_as_guest(HandshakeContext& ctx);

// Plans and sends our initial files, then the end-of-files marker. Fails only on a frame write.
asio::awaitable<std::expected<void, std::string>> send_initial_files(HandshakeContext& ctx);
// Sends the file's whole CRDT history as one FileUpdate (nothing without an actor).
asio::awaitable<std::expected<void, std::string>> send_handshake_file(HandshakeContext& ctx,
                                                                      const std::string& relative_path);
// Reads the peer's initial files up to its end-of-files marker. Fails only when a frame cannot
// be read or decoded; the connection's idle time-out bounds the wait for each frame.
asio::awaitable<std::expected<void, std::string>> receive_initial_files(HandshakeContext& ctx);

// One step of the sending plan.
struct InitialSendAction {
  enum class Kind { SendFolder, SendNewFile, SendHistory, AdoptPeerRename, AdoptPeerDeletion };
  Kind kind = Kind::SendNewFile;
  std::string path;  // the folder (no trailing '/'), the file, or the rename's old path
  std::string to;    // AdoptPeerRename: the peer's path
  bool operator==(const InitialSendAction&) const = default;
};
// The plan for our manifest against the peer's (reads files only to test peer deletions).
std::vector<InitialSendAction> plan_initial_send(const HandshakeContext& ctx);

// Whether a peer path that passed the lexical guard stays in the space: the existing part of its
// parent, resolved, lies under the resolved root, and the name itself is no link.
bool peer_path_stays_beneath(const std::filesystem::path& root, const std::filesystem::path& absolute);

// ---------------------------------------------------------------------------------------------
// The handshake guard: while a handshake runs, the names the peer is bringing are busy.

using workspace::HandshakeGuard;
using workspace::in_flight_count;
using workspace::is_name_in_flight;

// Counts, under `path_match_key` of root + path, every peer entry we do not list ourselves.
HandshakeGuard acquire_handshake_guard(const std::filesystem::path& space_root,
                                       const std::vector<FileManifestEntry>& our_entries,
                                       const std::vector<FileManifestEntry>& peer_entries);

// ---------------------------------------------------------------------------------------------
// The deletion retention pass.

// A deletion record is forgotten once every member confirmed it and it is this old (seconds).
inline constexpr std::uint64_t kDeletionForgetAgeSecs = 604'800;

// Records which deletions the peer confirmed (it no longer lists their paths) and forgets those
// that every member confirmed and that are old enough. Never fails to its caller
// (WARN retention_pass_failed). The time comes from the runtime's clock.
void run_retention_pass(const std::filesystem::path& space_root, std::string_view space_id, std::string_view peer_id,
                        const std::vector<FileManifestEntry>& peer_entries);

}  // namespace vorn::sync
