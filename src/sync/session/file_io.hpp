#pragma once

// Frames on a sync stream (a u32 big-endian length, then one encoded message of at most 64 MiB),
// the per-message size limit of outgoing files, and the manifest exchange that opens every
// handshake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/wire/protocol.hpp"

namespace vorn::sync {

// Refuses a message over kMaxFrameLen before writing anything ("Refusing to send a {n}-byte
// message; a peer accepts at most 67108864"); then "Failed to write message length: {error}" or
// "Failed to write message body: {error}".
asio::awaitable<std::expected<void, std::string>> write_frame(peernet::SendStream& send, WireView message);

// One frame's bytes. "Failed to read message length: {error}", "Message too large: {n} bytes"
// when the length is above `limit` (checked before any memory is taken), "Failed to read
// message body: {error}". The buffer grows with the bytes that arrive, by at most
// kFrameReadChunk ahead of them, so a length alone takes no memory.
asio::awaitable<std::expected<WireBytes, std::string>> read_frame(peernet::RecvStream& recv,
                                                                  std::size_t limit = kMaxFrameLen);
inline constexpr std::size_t kFrameReadChunk = 65'536;
// The start of the error text of a frame above the reader's limit.
inline constexpr std::string_view kMessageTooLarge = "Message too large: ";

// Limits of the frames a peer sends before it is trusted with more: the PIN messages (a
// PinChallenge is 37 bytes, a PinResponse 6) and the space negotiation (SpaceHello, GuestHello,
// SpaceHelloReply), with room for a trace envelope and long names.
inline constexpr std::size_t kPinFrameLimit = 256;
inline constexpr std::size_t kNegotiationFrameLimit = 8192;

// True when a message of `size` bytes may be sent. Above 64 MiB: ERROR file_too_large_to_send
// and "sync-file-error" with op "send" and "{MiB rounded up} MB is more than can be sent at once
// (the limit is 64 MB)".
bool refuse_oversized_file(std::uint64_t size, std::string_view relative_path, std::string_view peer_id,
                           std::string_view space_id, const EventSink& events);
// The reason text used by `refuse_oversized_file`.
std::string oversized_reason(std::uint64_t size);

// Sends our SpaceManifest message as one frame, without a trace envelope.
asio::awaitable<std::expected<void, std::string>> send_space_manifest(peernet::SendStream& send,
                                                                      const std::vector<FileManifestEntry>& files,
                                                                      const std::vector<DeletionEntry>& deletions,
                                                                      const std::vector<RenameEntry>& renames);

// Reads the peer's SpaceManifest ("Expected SpaceManifest, got {kind} ({n} bytes)" for any other
// message, see message_summary)
// and agrees file identities with it. A failed agreement is logged (file_id_reconcile_failed) and
// the handshake goes on with path matching.
// The ids that changed are added to `agreed` when given.
asio::awaitable<std::expected<SyncMessage::SpaceManifest, std::string>> agree_file_identities(
    peernet::RecvStream& recv, std::filesystem::path space_root,
    std::vector<std::pair<std::string, std::string>>* agreed = nullptr);

}  // namespace vorn::sync
