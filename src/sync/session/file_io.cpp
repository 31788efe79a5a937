/*
 * Moves length-prefixed messages over peer streams and builds the manifest exchange on top of
 * them. Writing and reading enforce the same size ceiling, so an oversized message is turned down
 * before its body is sent or stored. The manifest sender encodes and writes one frame; its
 * counterpart reads one, decodes it and records the file identities agreed with the peer. Failures
 * travel back as error text, except a failed identity agreement, which is only logged. The
 * coroutines hold references to streams and lists, which must outlive the awaited call.
 */
#include "sync/session/file_io.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "sync/session/manifest_exchange.hpp"
#include "sync/session/peer_content.hpp"
#include "util/log.hpp"

namespace vorn::sync {

// What a received manifest may carry is what a sender puts into its own.
static_assert(kMaxManifestDeletions == kMaxWireDeletions);

asio::awaitable<std::expected<void, std::string>> write_frame(peernet::SendStream& send, WireView message) {
  // This check also makes the cast to 32 bits below lossless.
  if (message.size() > kMaxFrameLen) {
    co_return std::unexpected("Refusing to send a " + std::to_string(message.size()) +
                              "-byte message; a peer accepts at most " + std::to_string(kMaxFrameLen));
  }
  const auto n = static_cast<std::uint32_t>(message.size());
  // Most significant byte first: a message of 300 bytes gets the prefix 0, 0, 1, 44.
  const std::array<std::uint8_t, 4> length = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // Prefix and body go out in one call; the part index in the error tells which of them failed, 0
  // being the prefix.
  auto written = co_await send.write_all_parts(length, message);
  if (!written && written.error().part == 0)
    co_return std::unexpected("Failed to write message length: " + written.error().error.message);
  if (!written) co_return std::unexpected("Failed to write message body: " + written.error().error.message);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<WireBytes, std::string>> read_frame(peernet::RecvStream& recv, std::size_t limit) {
  std::array<std::uint8_t, 4> length{};
  auto head = co_await recv.read_exact(length);
  if (!head) co_return std::unexpected("Failed to read message length: " + head.error().message);
  const std::uint64_t n = (std::uint64_t(length[0]) << 24) | (std::uint64_t(length[1]) << 16) |
                          (std::uint64_t(length[2]) << 8) | std::uint64_t(length[3]);
  // The smaller bound wins, so a caller can tighten the limit but never raise it above
  // kMaxFrameLen.
  if (n > std::min(limit, kMaxFrameLen)) {
    co_return std::unexpected(std::string(kMessageTooLarge) + std::to_string(n) + " bytes");
  }
  // The declared length is only a claim: memory follows the bytes that really arrive, one
  // chunk at a time, and the capacity at most doubles per step (never beyond the length).
  const auto total = static_cast<std::size_t>(n);
  WireBytes buffer;
  buffer.reserve(std::min(total, kFrameReadChunk));
  // A frame of length 0 skips the loop and yields an empty buffer, which is not an error here.
  while (buffer.size() < total) {
    const std::size_t have = buffer.size();
    const std::size_t step = std::min(total - have, kFrameReadChunk);
    // For 200,000 bytes the requested capacity goes 65,536, then 131,072, then 200,000, where
    // doubling to 262,144 is cut to the total. Reserving first means the resize below does not
    // reallocate.
    if (have + step > buffer.capacity()) buffer.reserve(std::min(total, std::max(have + step, 2 * buffer.capacity())));
    buffer.resize(have + step);
    // The span is taken after the resize, since growing the buffer may move its storage. It stays
    // valid during the wait because nothing else touches this local buffer.
    auto body = co_await recv.read_exact(std::span<std::uint8_t>(buffer.data() + have, step));
    if (!body) co_return std::unexpected("Failed to read message body: " + body.error().message);
  }
  co_return buffer;
}

std::string oversized_reason(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1'048'576;
  // Rounds up through the remainder, so 67,108,865 bytes read as 65 MB rather than as the limit
  // itself, and sizes near the 64-bit maximum cannot overflow.
  const std::uint64_t mib = size / kMiB + (size % kMiB ? 1 : 0);
  return std::to_string(mib) + " MB is more than can be sent at once (the limit is " +
         std::to_string(kMaxFrameLen / kMiB) + " MB)";
}

bool refuse_oversized_file(std::uint64_t size, std::string_view relative_path, std::string_view peer_id,
                           std::string_view space_id, const EventSink& events) {
  // A size exactly at the limit passes. The check looks at the given size alone and leaves no room
  // for bytes that encoding adds.
  if (size <= kMaxFrameLen) return true;
  std::string reason = oversized_reason(size);
  log::error("SYNC", "file_too_large_to_send", "not sending " + std::string(relative_path) + ": " + reason,
             {{"peer", std::string(peer_id)}, {"path", std::string(relative_path)}, {"bytes", std::to_string(size)}});
  emit_sync_file_error(events, {std::string(space_id), std::string(relative_path), "send", std::move(reason)});
  return false;
}

asio::awaitable<std::expected<void, std::string>> send_space_manifest(peernet::SendStream& send,
                                                                      const std::vector<FileManifestEntry>& files,
                                                                      const std::vector<DeletionEntry>& deletions,
                                                                      const std::vector<RenameEntry>& renames) {
  // Kept in a named local because the frame writer works on a view of these bytes until its write
  // completes.
  const WireBytes bytes = encode_message(SyncMessage::SpaceManifest{files, deletions, renames});
  co_return co_await write_frame(send, bytes);
}

asio::awaitable<std::expected<SyncMessage::SpaceManifest, std::string>> agree_file_identities(
    peernet::RecvStream& recv, std::filesystem::path space_root,
    std::vector<std::pair<std::string, std::string>>* agreed_ids) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto decoded = decode_message(*frame);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto* manifest = decoded->message.get_if<SyncMessage::SpaceManifest>();
  if (!manifest)
    co_return std::unexpected("Expected SpaceManifest, got " + message_summary(decoded->message, frame->size()));
  // The outcome does not affect the returned manifest: on success the changed ids are appended
  // after whatever the caller's list already holds, on failure that list stays untouched.
  auto agreed = record_agreed_identities(space_root, manifest->file_manifest, false);
  if (agreed && agreed_ids) agreed_ids->insert(agreed_ids->end(), agreed->begin(), agreed->end());
  if (!agreed) {
    log::warn("SYNC", "file_id_reconcile_failed",
              "could not agree file identities with this peer; falling back to path matching: " + agreed.error(),
              {{"space", space_root.string()}});
  }
  // The pointer refers into `decoded`, which is still alive here, so the manifest can be moved out
  // instead of copied.
  co_return std::move(*manifest);
}

}  // namespace vorn::sync
