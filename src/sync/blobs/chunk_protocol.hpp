#pragma once

// The chunk protocol spoken on "vorn/tier2/1": one bidirectional stream per chunk. The client
// writes a ChunkRequest (a 4-byte big-endian length, always 32, then the 32-byte hash); the
// server answers a ChunkResponse (a status byte, 0 found or 1 not found, a 4-byte big-endian
// payload length, the payload) and finishes its half.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/clock.hpp"
#include "sync/blobs/storage.hpp"

namespace vorn::sync::tier2 {

inline constexpr std::size_t kChunkRequestSize = 36;
inline constexpr std::size_t kChunkResponseHeaderSize = 5;
inline constexpr std::uint8_t kChunkFound = 0;
inline constexpr std::uint8_t kChunkNotFound = 1;
// The largest payload a client reads; any chunk the chunker makes fits.
inline constexpr std::uint32_t kMaxChunkPayload = 16u * 1024 * 1024;
// Payloads travel in pieces of at most this size, each write or read with its own time limit.
inline constexpr std::size_t kPayloadPiece = 1024 * 1024;

std::array<std::uint8_t, kChunkRequestSize> encode_chunk_request(const ChunkHash& hash);
std::array<std::uint8_t, kChunkResponseHeaderSize> encode_chunk_response_header(std::uint8_t status,
                                                                                std::uint32_t length);
std::uint32_t read_be32(std::span<const std::uint8_t, 4> bytes);

// Time limits of one exchange: every read of a request and every piece of a payload.
struct ChunkIo {
  runtime::Duration idle = std::chrono::seconds(30);
  // Blocking. Whether the peer may have the chunk; one it may not is answered as not found.
  std::function<bool(const ChunkHash&)> may_serve{};
};

// Writes one ChunkResponse and finishes the stream. Errors: "write resp status: {error}",
// "write resp len: {error}", "write resp payload: {error}", "finish resp: {error}".
asio::awaitable<std::expected<void, std::string>> write_chunk_response(peernet::SendStream& send, std::uint8_t status,
                                                                       std::span<const std::uint8_t> payload,
                                                                       ChunkIo io = {});

// Answers one request from the store (read on the blocking pool). A length field other than 32
// is logged as a protocol violation and answered with nothing.
asio::awaitable<std::expected<void, std::string>> handle_chunk_request(std::unique_ptr<peernet::SendStream> send,
                                                                       std::unique_ptr<peernet::RecvStream> recv,
                                                                       StoreHandle store, ChunkIo io = {});

}  // namespace vorn::sync::tier2
