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
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "sync/anti_loop.hpp"
#include "sync/crdt_actor.hpp"
#include "sync/protocol_core.hpp"

namespace vorn::sync {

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
};

// The whole handshake of the side that announced the space: send our manifest (with our
// deletions and renames), read the peer's and agree identities, then the file exchange.
// `our_files` is the space's file manifest walk (build_file_manifest).
asio::awaitable<std::expected<void, std::string>> host_handshake(peernet::BiStream& stream, const HandshakeSpace& space,
                                                                 std::vector<FileManifestEntry> our_files,
                                                                 std::string peer_id);
// The guest's: read the host's manifest and agree identities, send ours, then the exchange.
asio::awaitable<std::expected<void, std::string>> guest_handshake(peernet::BiStream& stream, const HandshakeSpace& space,
                                                                  std::vector<FileManifestEntry> our_files,
                                                                  std::string peer_id);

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

// ---------------------------------------------------------------------------------------------
// The handshake guard: while a handshake runs, the names the peer is bringing are busy.

class HandshakeGuard {
 public:
  HandshakeGuard() = default;
  explicit HandshakeGuard(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  HandshakeGuard(HandshakeGuard&& o) noexcept : keys_(std::move(o.keys_)) { o.keys_.clear(); }
  HandshakeGuard& operator=(HandshakeGuard&& o) noexcept;
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;
  ~HandshakeGuard() { release(); }

  // Takes the counts back; also what destruction does.
  void release();
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;
};

// Counts, under `path_match_key` of root + path, every peer entry we do not list ourselves.
HandshakeGuard acquire_handshake_guard(const std::filesystem::path& space_root,
                                       const std::vector<FileManifestEntry>& our_entries,
                                       const std::vector<FileManifestEntry>& peer_entries);

// Whether a running handshake is bringing a file or folder of this absolute path (compared by
// `path_match_key`).
bool is_name_in_flight(const std::filesystem::path& absolute_path);
// How many running handshakes count the key (0 when absent). For diagnostics and tests.
std::size_t in_flight_count(const std::string& key);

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
