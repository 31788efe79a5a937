#pragma once

// What the pairing flow and the session negotiation share: messages over a stream they opened,
// reads under a time limit and a frame limit, blocking work on the blocking pool, and the look-up
// of a typed peer id.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/wire/protocol.hpp"
#include "util/expected.hpp"

namespace vorn::sync {

// Runs `fn(args...)` on the blocking pool (the arguments are copied into the job); the job's
// result, or the pool's text when the job could not run to its end.
template <typename F, typename... Args>
asio::awaitable<std::expected<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>, std::string>> blocking(
    F fn, Args... args) {
  using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  auto job = [fn = std::move(fn), ... args = std::move(args)]() mutable -> R { return std::invoke(fn, args...); };
  auto handle = runtime::spawn_blocking(std::move(job));
  auto result = co_await handle.join();
  if (!result) co_return std::unexpected(result.error().message);
  if constexpr (std::is_void_v<R>) {
    co_return std::expected<void, std::string>{};
  } else {
    co_return std::move(*result);
  }
}

// A duration in whole seconds, as the time-limit texts show it.
std::string seconds_text(runtime::Duration d);

asio::awaitable<std::expected<void, std::string>> send_message(peernet::SendStream& send, SyncMessage message);

// Where a read of the pairing or the negotiation happens: the connection, the peer it is with,
// and the largest frame this phase reads (kPinFrameLimit or kNegotiationFrameLimit).
struct PhaseRead {
  peernet::RecvStream& recv;
  peernet::Connection& connection;
  const std::string& peer;
  std::size_t max_len;
};

// A read from the peer under a time limit; the limit's text names what was awaited. A frame
// longer than the phase reads closes the whole connection: a peer that is not trusted with more
// gets no second try on another stream of it.
asio::awaitable<std::expected<SyncMessage, std::string>> read_message_within(PhaseRead at, runtime::Duration limit,
                                                                             std::string awaited);

// Resolution of a typed peer id among the keys of a table: the exact key, else the only key that
// starts with the text. nullopt with `count` 0 (none) or above 1 (ambiguous).
template <typename Map>
std::optional<std::string> resolve_peer_key(const Map& table, const std::string& typed, std::size_t& count) {
  count = 0;
  if (table.contains(typed)) {
    count = 1;
    return typed;
  }
  std::optional<std::string> found;
  for (const auto& [key, value] : table) {
    if (key.starts_with(typed)) {
      ++count;
      found = key;
    }
  }
  if (count == 1) return found;
  return std::nullopt;
}

}  // namespace vorn::sync
