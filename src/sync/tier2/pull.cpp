#include "sync/tier2/pull.hpp"

#include "util/log.hpp"

namespace vorn::sync::tier2 {

asio::awaitable<void> pull_opaque_file(OpaquePull pull) {
  // The chunk transfer is not part of this build: the file stays as it is here and the peer
  // offers it again with its next change or handshake.
  log::warn("Tier2", "opaque_pull_unavailable",
            "a peer stored " + pull.relative_path + " by content, but fetching chunks from peers is not available",
            {{"peer", pull.peer.to_hex()}, {"path", pull.relative_path},
             {"chunks", std::to_string(pull.chunks.size())}});
  co_return;
}

}  // namespace vorn::sync::tier2
