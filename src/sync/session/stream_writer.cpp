/*
 * Carries the events of one subscription to one peer over a single send stream. run_delta_writer
 * owns the inputs and runs forward_deltas, which takes events one at a time and hands deltas and
 * repairs to Writer. Writer builds the bytes for each kind of key and passes them to send_checked,
 * which refuses oversized messages before write_frame_paced puts a length and the body on the
 * stream. An unnameable lag, a structural loss, a closed channel or a failed delivery ends the
 * loop, and the connection is then closed with a code that depends on the reason.
 */
#include "sync/session/stream_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "crdt/adopt.hpp"
#include "runtime/time.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/opaque.hpp"
#include "sync/wire/protocol.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace {

// Keys that start with one of these carry a message that is already encoded, so deliver sends its
// bytes unchanged. Awareness is absent because deliver has to wrap it first.
constexpr std::array<std::string_view, 8> kEncodedMarkers = {
    "__file_created__",   "__file_update__",    "__file_deleted__",   "__file_renamed__",
    "__folder_created__", "__folder_renamed__", "__folder_deleted__", "__opaque_update__",
};

bool is_encoded_key(std::string_view key) {
  if (key.starts_with("__relay__")) return true;
  return std::any_of(kEncodedMarkers.begin(), kEncodedMarkers.end(),
                     [&](std::string_view m) { return key.starts_with(m); });
}

std::string seconds_text(runtime::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Two results are nested here: the outer one is empty when the limit ran out, the inner one holds
// the outcome of the write itself. The outer one must be tested first.
asio::awaitable<std::expected<void, std::string>> write_piece(peernet::SendStream& send, WireView piece,
                                                              runtime::Duration limit) {
  auto writing = send.write_all(piece);
  auto written = co_await runtime::timeout(limit, std::move(writing));
  if (!written) co_return std::unexpected("Timed out writing to the peer (" + seconds_text(limit) + " s)");
  if (!*written) co_return std::unexpected(written->error().message);
  co_return std::expected<void, std::string>{};
}

// The lock is held only for the lookup. The caller gets a sender and can wait on the actor without
// blocking other users of the map.
asio::awaitable<std::optional<CrdtActorSender>> actor_of(SharedManagerState& actors, const std::string& path) {
  auto guard = co_await actors.lock();
  auto it = guard->actors.find(path);
  if (it == guard->actors.end()) co_return std::nullopt;
  co_return it->second.sender();
}

// Holds only a reference, so the inputs must outlive the writer and each coroutine started from
// it.
struct Writer {
  WriterInputs& in;

  asio::awaitable<SendOutcome> send(const WireBytes& bytes, const std::string& path) {
    co_return co_await send_checked(*in.send, bytes, path, in.peer_id, in.space_id, in.events, in.piece_limit);
  }

  // Relaxed order is enough because the counter guards no other data. Only written content changes
  // and repaired files are counted; ready-encoded messages and awareness are not.
  void count() { in.deltas_sent->fetch_add(1, std::memory_order_relaxed); }

  // false: the write failed and the writer ends.
  asio::awaitable<bool> deliver(SyncDelta& d) {
    // The peer's own change is not echoed back. Returning true skips it and keeps the writer
    // running.
    if (d.origin && *d.origin == in.peer_id) co_return true;
    // Gives the reference below something lasting to bind to when a delta has no message.
    static const std::vector<std::uint8_t> kNoBytes;
    const std::vector<std::uint8_t>& message = d.message ? *d.message : kNoBytes;
    if (is_encoded_key(d.key)) {
      std::string_view path = d.key;
      // 9 is the length of __relay__. For __relay____file_update__a.md this leaves
      // __file_update__a.md, and a marker of __file_update__ then leaves a.md. The path serves the
      // size check and its report; the bytes sent do not change.
      if (path.starts_with("__relay__")) path.remove_prefix(9);
      const std::string marker = message_marker(message);
      if (path.starts_with(marker)) path.remove_prefix(marker.size());
      const WireBytes bytes(message.begin(), message.end());
      const std::string relative(path);
      auto sent = co_await send(bytes, relative);
      // A message refused as too large also gives true, so one oversized file does not end the
      // session.
      co_return sent != SendOutcome::Failed;
    }
    if (d.key.starts_with("__awareness__")) {
      // 13 is the length of __awareness__; the rest of the key is the file's path.
      SyncMessage::Awareness awareness{d.key.substr(13), WireBytes(message.begin(), message.end())};
      const WireBytes bytes = encode_message(awareness, d.trace_id);
      auto sent = co_await send(bytes, awareness.relative_path);
      co_return sent != SendOutcome::Failed;
    }
    const std::string& path = d.key;
    // The file may have been renamed since the change was recorded: its actor, and so its id,
    // are found where it went, and the peer resolves the old name by that id.
    std::optional<CrdtActorSender> actor;
    {
      // The guard lives in its own block so that the lock is free again before the waits on the
      // actor below.
      auto guard = co_await in.actors->lock();
      if (auto found = find_moved_actor(*guard, path)) actor = std::move(found->second);
    }
    WireBytes bytes;
    // Such a file goes out as its full history and the recorded delta bytes are left unused.
    // Without an actor there is no history to ask for, so the plain delta is sent instead.
    if (actor && crdt::is_kept_whole(path)) {
      auto history = co_await encode_crdt_history(*actor, d.trace_id);
      if (!history) {
        log::warn("SYNC", "whole_file_history_unavailable", "a file kept whole was not sent live: " + history.error(),
                  {{"path", path}});
        // The file is skipped with a warning, but the writer goes on with later changes.
        co_return true;
      }
      SyncMessage::FileUpdate update{path, std::move(*history)};
      bytes = encode_message(update, d.trace_id);
    } else {
      // Stays empty when no actor was found; the delta then names the file by its path alone.
      std::optional<std::string> file_id;
      if (actor) file_id = co_await get_crdt_id(*actor, d.trace_id);
      SyncMessage::Delta delta{path, WireBytes(message.begin(), message.end()), std::move(file_id)};
      bytes = encode_message(delta, d.trace_id);
    }
    auto sent = co_await send(bytes, path);
    if (sent == SendOutcome::Written) count();
    co_return sent != SendOutcome::Failed;
  }

  // Sends each listed file in its present state, so one message replaces however many of its
  // changes were lost. The delta that revealed the lag follows afterwards, on the next turn of
  // forward_deltas.
  asio::awaitable<void> repair(const DeltaEvent::Repair& r) {
    log::warn(
        "SYNC", "delta_lagged_recoverable",
        "writer fell behind by " + std::to_string(r.skipped) + " message(s); nothing structural was lost, re-sending " +
            std::to_string(r.items.size()) + " file(s)",
        {{"peer", in.peer_id}, {"skipped", std::to_string(r.skipped)}, {"repairing", std::to_string(r.items.size())}});
    std::uint64_t unrepaired = 0;
    for (const auto& item : r.items) {
      WireBytes bytes;
      if (item.kind == ResendItem::Kind::OpaqueFile) {
        // An opaque file has no actor to ask; its update is built from the stored chunk manifest.
        auto hashes = tier2::read_chunk_manifest(in.space_root, item.relative_path);
        if (!hashes) {
          ++unrepaired;
          continue;
        }
        bytes = encode_message(opaque_update(in.space_root, item.relative_path, *hashes));
      } else {
        auto actor = co_await actor_of(*in.actors, item.relative_path);
        if (!actor) {
          ++unrepaired;
          continue;
        }
        auto history = co_await encode_crdt_history(*actor, std::nullopt);
        if (!history) {
          ++unrepaired;
          continue;
        }
        SyncMessage::FileUpdate update{item.relative_path, std::move(*history)};
        bytes = encode_message(update);
      }
      auto sent = co_await send(bytes, item.relative_path);
      if (sent == SendOutcome::Written) count();
      if (sent == SendOutcome::Failed) break;
    }
    // Counts only files with no manifest, actor or history; one refused for its size is not
    // included.
    if (unrepaired > 0) {
      log::warn(
          "SYNC", "delta_lag_repair_incomplete",
          std::to_string(unrepaired) +
              " of the lost file(s) had nothing here to send again (no history, or no stored chunk manifest); only "
              "the next handshake can repair them",
          {{"peer", in.peer_id}, {"unrepaired", std::to_string(unrepaired)}});
    }
  }
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> write_frame_paced(peernet::SendStream& send, WireView message,
                                                                    runtime::Duration piece_limit) {
  // Checked before the length goes out, so a refused message leaves nothing on the stream.
  if (message.size() > kMaxFrameLen) {
    co_return std::unexpected("Refusing to send a " + std::to_string(message.size()) +
                              "-byte message; a peer accepts at most " + std::to_string(kMaxFrameLen));
  }
  const auto n = static_cast<std::uint32_t>(message.size());
  // Most significant byte first: 70,000 is 0x00011170 and goes out as 00 01 11 70.
  const std::array<std::uint8_t, 4> length = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto head = co_await write_piece(send, length, piece_limit);
  if (!head) co_return std::unexpected("Failed to write message length: " + head.error());
  // A body of 2,500,000 bytes goes out as two pieces of 1,048,576 and one of 402,848. The limit
  // restarts for each piece, so a large message may take longer than the limit as long as it keeps
  // moving. An empty message sends only its length.
  for (std::size_t at = 0; at < message.size(); at += kFramePiece) {
    const std::size_t len = std::min(kFramePiece, message.size() - at);
    auto body = co_await write_piece(send, message.subspan(at, len), piece_limit);
    if (!body) co_return std::unexpected("Failed to write message body: " + body.error());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<SendOutcome> send_checked(peernet::SendStream& send, const WireBytes& message,
                                          const std::string& relative_path, const std::string& peer_id,
                                          const std::string& space_id, const EventSink& events,
                                          runtime::Duration piece_limit) {
  // The check returns false to refuse; nothing has been written by then.
  if (!refuse_oversized_file(message.size(), relative_path, peer_id, space_id, events)) co_return SendOutcome::TooLarge;
  auto written = co_await write_frame_paced(send, message, piece_limit);
  co_return written ? SendOutcome::Written : SendOutcome::Failed;
}

asio::awaitable<WriterEnd> forward_deltas(WriterInputs& in) {
  Writer w{in};
  for (;;) {
    DeltaEvent event = co_await next_delta_event(in.subscription);
    if (auto* d = std::get_if<DeltaEvent::Deliver>(&event.value)) {
      const bool ok = co_await w.deliver(d->delta);
      if (!ok) co_return WriterEnd::WriteFailed;
    } else if (auto* r = std::get_if<DeltaEvent::Repair>(&event.value)) {
      // No return here: after a repair the loop goes on and receives the pending delta.
      co_await w.repair(*r);
    } else if (auto* u = std::get_if<DeltaEvent::Unnameable>(&event.value)) {
      log::error("SYNC", "delta_lagged_unnameable",
                 "writer fell behind by " + std::to_string(u->skipped) +
                     " message(s), further back than this channel remembers; ending the session so the handshake "
                     "repairs it",
                 {{"peer", in.peer_id}, {"skipped", std::to_string(u->skipped)}});
      co_return WriterEnd::Unnameable;
    } else if (auto* s = std::get_if<DeltaEvent::StructuralLost>(&event.value)) {
      log::error(
          "SYNC", "structural_delta_lost",
          "dropped " + std::to_string(s->skipped) + " message(s) to " + in.peer_id + " and " +
              std::to_string(s->missed) +
              " of them announced a file or folder created, deleted or renamed. That cannot heal on its own, so "
              "this session is being ended to force a full re-exchange.",
          {{"peer", in.peer_id}, {"skipped", std::to_string(s->skipped)}, {"missed", std::to_string(s->missed)}});
      // Closed here with its own code, which is why run_delta_writer returns early for this
      // ending.
      in.connection->close(kStructuralLossCode, kStructuralLossReason);
      co_return WriterEnd::StructuralLost;
    } else {
      co_return WriterEnd::ChannelClosed;
    }
  }
}

// Takes the inputs by value so that they live in this coroutine's frame while forward_deltas and
// Writer refer to them.
asio::awaitable<void> run_delta_writer(WriterInputs in) {
  const WriterEnd end = co_await forward_deltas(in);
  if (end == WriterEnd::StructuralLost) co_return;
  // A session that receives but never sends would drift apart silently: end it on both sides.
  log::info("SYNC", "delta_writer_stopped", "the writer to this peer stopped; closing the session",
            {{"peer", in.peer_id},
             {"reason", end == WriterEnd::ChannelClosed ? "channel closed"
                        : end == WriterEnd::WriteFailed ? "write failed"
                                                        : "unnameable lag"}});
  in.connection->close(kWriterStoppedCode, kWriterStoppedReason);
}

}  // namespace vorn::sync
