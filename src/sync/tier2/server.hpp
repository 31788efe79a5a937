#pragma once

// The chunk server: one task per accepted "vorn/tier2/1" connection. A peer that was explicitly
// disconnected, or is not trusted, is refused before any stream is read; a trusted peer gets
// every chunk it asks for from this device's blob store, one detached task per stream.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/sync.hpp"
#include "sync/tier2/protocol.hpp"
#include "sync/tier2/storage.hpp"

namespace vorn::sync::tier2 {

// A set of endpoint ids (64 lower-case hex digits) owned by the sync service; read only here.
using PeerIdSet = runtime::Mutex<std::set<std::string>>;

struct ChunkServer {
  std::filesystem::path space_folder;
  std::shared_ptr<peernet::Connection> connection;
  std::shared_ptr<PeerIdSet> trusted;
  std::shared_ptr<PeerIdSet> disconnected;
  // The device's store; none when it could not be opened (every chunk is then not found).
  std::optional<StoreHandle> store;
  ChunkIo io;
};

asio::awaitable<void> serve_tier2_connection(ChunkServer server);

}  // namespace vorn::sync::tier2
