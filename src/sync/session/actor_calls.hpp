#pragma once

// The sync engine's round trips to a file's CRDT actor: send one request, await its answer, and
// turn every transport failure into a value. Plus the re-keying of an actor when its file moves.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "sync/session/crdt_actor.hpp"

namespace vorn::sync {

using TraceId = std::optional<std::string>;

// LoadFile {path, no crdt id, not from a peer}: the state vector. "CRDT actor thread has shut
// down" when the request cannot be sent, "Actor reply channel closed" when no answer comes.
asio::awaitable<std::expected<Bytes, std::string>> crdt_actor_request_1226(CrdtActorSender actor, std::string path,
                                                                           TraceId trace_id);
// The same request, under the name the handshake uses.
inline asio::awaitable<std::expected<Bytes, std::string>> load_file_into_actor(CrdtActorSender actor,
                                                                               std::string path) {
  return crdt_actor_request_1226(std::move(actor), std::move(path), std::nullopt);
}

// "CRDT actor shut down" / "Reply channel closed" for these three.
asio::awaitable<std::expected<Bytes, std::string>> get_crdt_state_vector(CrdtActorSender actor, TraceId trace_id);
asio::awaitable<std::expected<ApplyOutcome, std::string>> apply_crdt_update(CrdtActorSender actor, Bytes update,
                                                                            bool publish_follow_up, TraceId trace_id);
asio::awaitable<std::expected<Bytes, std::string>> encode_crdt_history(CrdtActorSender actor, TraceId trace_id);

// The content hash of the file's text as the actor holds it; nullopt when it holds no document,
// or cannot answer.
asio::awaitable<std::optional<util::Digest32>> get_crdt_text_hash(CrdtActorSender actor);

// The file's crdt id; nullopt when it has none, or the actor cannot answer.
asio::awaitable<std::optional<std::string>> get_crdt_id(CrdtActorSender actor, TraceId trace_id);

// With the actor table locked: moves the actor of `old_relative` to `new_relative` and tells it
// its new absolute path. An actor already under the new path is shut down. No actor: nothing.
// The move is remembered (the last kRememberedMoves of them) for `find_moved_actor`.
inline constexpr std::size_t kRememberedMoves = 1024;
void move_crdt_actor(ManagerState& locked, const std::string& old_relative, const std::filesystem::path& space_root,
                     const std::string& new_relative);

// With the actor table locked: the actor under `relative`, or else the one its file moved to
// lately (following a chain of moves), with the path it has now.
std::optional<std::pair<std::string, CrdtActorSender>> find_moved_actor(const ManagerState& locked,
                                                                        const std::string& relative);

}  // namespace vorn::sync
