#pragma once

// Landing a file that a peer stores by content: connect to the peer on "vorn/tier2/1", fetch the
// chunks the blob store lacks and write the file under an anti-loop credit. Started by the live
// stream as a task nobody awaits; it reports its own failures.

#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "workspace/anti_loop.hpp"
#include "sync/crdt_actor.hpp"
#include "sync/tier2/storage.hpp"

namespace vorn::sync::tier2 {

struct OpaquePull {
  std::shared_ptr<peernet::Endpoint> endpoint;
  peernet::EndpointKey peer;
  std::optional<StoreHandle> blob_store;  // none when the device's store could not be opened
  EventSink events;
  std::filesystem::path space_root;
  std::string space_id;
  std::shared_ptr<workspace::AntiLoop> anti_loop;
  HashList chunks;
  std::string relative_path;
};

asio::awaitable<void> pull_opaque_file(OpaquePull pull);

}  // namespace vorn::sync::tier2
