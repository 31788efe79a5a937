/*
 * Encodes the chunk messages and runs the serving side of one exchange. handle_chunk_request reads
 * the length and the hash, looks the chunk up on the blocking pool, and passes the result to
 * write_chunk_response, which sends status, length and payload and then finishes the stream. Each
 * read, write and finish on the stream has its own idle limit, so the limit bounds a stall and not
 * the whole transfer. The steps must keep this order, since it is the order of the bytes on the
 * wire.
 */
#include "sync/blobs/chunk_protocol.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "util/log.hpp"

namespace vorn::sync::tier2 {

namespace {

// Most significant byte first, whatever the host's byte order: 32 is written as 00 00 00 20.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::string timed_out(runtime::Duration idle) {
  return "the peer sent nothing for " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()) + " ms";
}

// One read with the idle limit; the error text of the library or of the limit.
asio::awaitable<std::expected<void, std::string>> read_within(peernet::RecvStream& recv, std::span<std::uint8_t> buf,
                                                              runtime::Duration idle) {
  // The result has two layers: the outer one is missing when the time limit ran out, the inner one
  // holds the stream's own error. The outer must be tested before it is dereferenced.
  auto r = co_await runtime::timeout(idle, recv.read_exact(buf));
  if (!r) co_return std::unexpected(timed_out(idle));
  if (!*r) co_return std::unexpected(r->error().message);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> write_within(peernet::SendStream& send,
                                                               std::span<const std::uint8_t> data,
                                                               runtime::Duration idle) {
  // Layered as in read_within. The limit covers the whole of `data`, which is why large payloads
  // are split before they come here.
  auto r = co_await runtime::timeout(idle, send.write_all(data));
  if (!r)
    co_return std::unexpected("the peer took nothing for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()) +
                              " ms");
  if (!*r) co_return std::unexpected(r->error().message);
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::array<std::uint8_t, kChunkRequestSize> encode_chunk_request(const ChunkHash& hash) {
  std::array<std::uint8_t, kChunkRequestSize> out{};
  // The prefix counts the hash alone, not its own four bytes, so the message is 4 + 32 = 36 bytes.
  put_be32(out.data(), 32);
  std::copy(hash.begin(), hash.end(), out.begin() + 4);
  return out;
}

std::array<std::uint8_t, kChunkResponseHeaderSize> encode_chunk_response_header(std::uint8_t status,
                                                                                std::uint32_t length) {
  std::array<std::uint8_t, kChunkResponseHeaderSize> out{};
  out[0] = status;
  put_be32(out.data() + 1, length);
  return out;
}

std::uint32_t read_be32(std::span<const std::uint8_t, 4> b) {
  // Each byte is widened to 32 unsigned bits before the shift; a plain byte would be promoted to
  // int, and 0x80 or more shifted by 24 would reach the sign bit.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

asio::awaitable<std::expected<void, std::string>> write_chunk_response(peernet::SendStream& send, std::uint8_t status,
                                                                       std::span<const std::uint8_t> payload,
                                                                       ChunkIo io) {
  const auto header = encode_chunk_response_header(status, static_cast<std::uint32_t>(payload.size()));
  // Status and length are sent separately so that the error text can tell which of them failed.
  auto wrote = co_await write_within(send, std::span<const std::uint8_t>(header).first(1), io.idle);
  if (!wrote) co_return std::unexpected("write resp status: " + wrote.error());
  wrote = co_await write_within(send, std::span<const std::uint8_t>(header).subspan(1), io.idle);
  if (!wrote) co_return std::unexpected("write resp len: " + wrote.error());
  // A payload of 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB, each with a fresh idle limit, so
  // a slow peer that keeps taking data is not cut off. An empty payload skips the loop and the
  // response is the five header bytes.
  for (std::size_t at = 0; at < payload.size(); at += kPayloadPiece) {
    auto piece = payload.subspan(at, std::min(kPayloadPiece, payload.size() - at));
    wrote = co_await write_within(send, piece, io.idle);
    if (!wrote) co_return std::unexpected("write resp payload: " + wrote.error());
  }
  auto finished = co_await runtime::timeout(io.idle, send.finish());
  if (!finished) co_return std::unexpected("finish resp: " + timed_out(io.idle));
  if (!*finished) co_return std::unexpected("finish resp: " + finished->error().message);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> handle_chunk_request(std::unique_ptr<peernet::SendStream> send,
                                                                       std::unique_ptr<peernet::RecvStream> recv,
                                                                       StoreHandle store, ChunkIo io) {
  std::array<std::uint8_t, 4> len{};
  auto got = co_await read_within(*recv, len, io.idle);
  if (!got) co_return std::unexpected("read length header: " + got.error());
  const std::uint32_t length = read_be32(len);
  // The length is checked before the hash is read, because the buffer below takes exactly 32
  // bytes. The return counts as success, so the caller sees no error for it.
  if (length != 32) {
    log::warn("Tier2", "tier2_protocol_violation",
              "Protocol violation: ChunkRequest length=" + std::to_string(length) + ", expected 32");
    co_return std::expected<void, std::string>{};  // both halves dropped, nothing answered
  }
  ChunkHash hash{};
  got = co_await read_within(*recv, hash, io.idle);
  if (!got) co_return std::unexpected("read hash: " + got.error());
  // The job owns copies of all it uses, as it runs on another thread while this coroutine is
  // suspended. Both the permission test and the store read may block, hence the blocking pool.
  auto job = [store, key = chunk_key(hash), hash,
              may_serve = io.may_serve]() -> std::expected<util::Bytes, StoreError> {
    // An empty may_serve puts no limit on which hashes are served. The test comes before the read,
    // so a refused chunk is never loaded from the store.
    if (may_serve && !may_serve(hash)) {
      log::warn("Tier2", "tier2_chunk_refused",
                "refused chunk " + key + ": no chunk manifest of a space the peer shares names it");
      return std::unexpected(StoreError{"not named by a shared space", false});
    }
    return store.read(key);
  };
  // Neither the lookup nor the join is under the idle limit, which covers only the exchange with
  // the peer.
  auto reading = runtime::spawn_blocking(std::move(job));
  auto read = co_await reading.join();
  // Whatever the store's reason, the peer learns only that the chunk is not here.
  if (read && *read) co_return co_await write_chunk_response(*send, kChunkFound, **read, io);
  // A failed join, a refusal and a store error all end here, with status 1 and a zero length.
  co_return co_await write_chunk_response(*send, kChunkNotFound, {}, io);
}

}  // namespace vorn::sync::tier2
