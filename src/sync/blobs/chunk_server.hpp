#pragma once

// The chunk server: one task per accepted "vorn/tier2/1" connection. A peer that was explicitly
// disconnected, or is not trusted, is refused before any stream is read. With a scope (what the
// sync service always gives) a peer must also be a member of the space, and it gets only the
// chunks that space's chunk manifests name: the blob store is the device's, shared by all its
// spaces, and trust may come through another space. One detached task per stream.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/sync.hpp"
#include "sync/blobs/chunk_protocol.hpp"
#include "sync/blobs/storage.hpp"

namespace vorn::sync::tier2 {

// A set of endpoint ids (64 lower-case hex digits) owned by the sync service; read only here.
using PeerIdSet = runtime::Mutex<std::set<std::string>>;

// The space a chunk connection serves: its members and the chunks its manifests name.
class ChunkScope {
 public:
  explicit ChunkScope(std::filesystem::path space_folder) : space_(std::move(space_folder)) {}
  // Blocking. The peer (endpoint id, hex) is in the sync membership of the space's configuration.
  bool member(const std::string& peer) const;
  // Blocking. A chunk manifest under the space's ".vorn/states" names the hash; the manifests
  // are read again when it is not among those read before (a file stored since).
  bool names(const ChunkHash& hash);

 private:
  std::filesystem::path space_;
  std::mutex mu_;
  std::set<ChunkHash> named_;
};

struct ChunkServer {
  std::filesystem::path space_folder;
  std::shared_ptr<peernet::Connection> connection;
  std::shared_ptr<PeerIdSet> trusted;
  std::shared_ptr<PeerIdSet> disconnected;
  // The device's store; none when it could not be opened (every chunk is then not found).
  std::optional<StoreHandle> store;
  ChunkIo io;
  // None: every trusted peer gets any chunk of the store (tests of the protocol alone).
  std::shared_ptr<ChunkScope> scope{};
};

asio::awaitable<void> serve_tier2_connection(ChunkServer server);

}  // namespace vorn::sync::tier2
