/*
 * Carries sync messages over an open peer stream, one encoded message to a frame. The timed read
 * wraps the plain one, so a late, unreadable or undecodable message reaches the caller as the same
 * kind of error text, and an over-long frame also closes the connection.
 */
#include "sync/session/session_io.hpp"

#include <chrono>

#include "sync/session/file_io.hpp"
#include "util/log.hpp"

namespace vorn::sync {

namespace {

asio::awaitable<std::expected<SyncMessage, std::string>> read_message(peernet::RecvStream& recv, std::size_t max_len) {
  VORN_CO_TRY(auto frame, co_await read_frame(recv, max_len));
  auto decoded = decode_message(frame);
  if (!decoded) co_return std::unexpected(decoded.error());
  co_return std::move(decoded->message);  // a trace id on a negotiation message is ignored
}

}  // namespace

// The cast drops the fraction: 1500 ms shows as "1", and 900 ms as "0".
std::string seconds_text(runtime::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<std::expected<void, std::string>> send_message(peernet::SendStream& send, SyncMessage message) {
  const WireBytes bytes = encode_message(message);
  co_return co_await write_frame(send, bytes);
}

asio::awaitable<std::expected<SyncMessage, std::string>> read_message_within(PhaseRead at, runtime::Duration limit,
                                                                             std::string awaited) {
  auto read = read_message(at.recv, at.max_len);
  // Two results are nested here: the outer one fails when the limit passes, the inner one carries
  // the read's own message or error.
  auto outcome = co_await runtime::timeout(limit, std::move(read));
  if (!outcome) {
    co_return std::unexpected("Timed out waiting for " + awaited + " from the peer (" + seconds_text(limit) + " s)");
  }
  // The over-long case is recognised by how its error text begins, so putting anything in front of
  // that text on the way here would leave the connection open.
  if (!*outcome && outcome->error().starts_with(kMessageTooLarge)) {
    log::warn("SYNC", "peer_message_too_large",
              "closing the connection to " + at.peer + ": it sent a longer message than " + awaited + " can be (" +
                  outcome->error() + ", at most " + std::to_string(at.max_len) + ")",
              {{"peer", at.peer}, {"awaited", awaited}, {"limit", std::to_string(at.max_len)}});
    at.connection.close(0, "message too large");
  }
  co_return std::move(*outcome);
}

}  // namespace vorn::sync
