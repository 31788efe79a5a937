#pragma once

// The writer of a live session: carries the change broadcast to one peer. Messages encoded once
// for everybody go out as they are; content changes are wrapped per file with this device's file
// id (a file kept whole goes as its whole history); after a lag the lost content is sent again
// as whole files. The writer never ends alone: whenever it stops by itself it closes the
// connection, so the session ends on both sides and the next handshake brings them into line.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/clock.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/session/stream_subscription.hpp"
#include "sync/wire/protocol_core.hpp"

namespace vorn::sync {

// Application close codes of a session whose writer stopped.
inline constexpr std::uint64_t kStructuralLossCode = 1;
inline constexpr std::string_view kStructuralLossReason = "structural delta lost";
inline constexpr std::uint64_t kWriterStoppedCode = 2;
inline constexpr std::string_view kWriterStoppedReason = "delta writer stopped";

// Frames are written in pieces of at most this size, each accepted within the piece limit.
inline constexpr std::size_t kFramePiece = 1'048'576;

struct WriterInputs {
  std::string peer_id;
  std::string space_id;
  std::filesystem::path space_root;
  std::shared_ptr<peernet::Connection> connection;  // only to close it
  std::unique_ptr<peernet::SendStream> send;
  DeltaSubscription subscription;
  std::shared_ptr<SharedManagerState> actors;
  EventSink events;
  std::shared_ptr<std::atomic<std::uint64_t>> deltas_sent;
  runtime::Duration piece_limit;  // the peer's idle limit
};

enum class WriterEnd { ChannelClosed, WriteFailed, Unnameable, StructuralLost };

// The writer's loop; ends on the first of: channel closed, failed write, unnameable lag,
// structural loss (the connection is then closed with code 1).
asio::awaitable<WriterEnd> forward_deltas(WriterInputs& in);

// The writer task: `forward_deltas`, then the close of the connection when it ended by itself
// for any other reason than a structural loss (code 2 "delta writer stopped").
asio::awaitable<void> run_delta_writer(WriterInputs in);

enum class SendOutcome { Written, TooLarge, Failed };

// A frame in pieces of at most 1 MiB, each accepted within `piece_limit`; the texts of a failure
// are those of `write_frame`, or "Timed out writing to the peer ({n} s)".
asio::awaitable<std::expected<void, std::string>> write_frame_paced(peernet::SendStream& send, WireView message,
                                                                    runtime::Duration piece_limit);

// The size check (refuse_oversized_file), then the paced frame write.
asio::awaitable<SendOutcome> send_checked(peernet::SendStream& send, const WireBytes& message,
                                          const std::string& relative_path, const std::string& peer_id,
                                          const std::string& space_id, const EventSink& events,
                                          runtime::Duration piece_limit);

}  // namespace vorn::sync
