#pragma once

// Collecting what other members left at the relay for this device: one signed fetch of this
// device's mailbox in the space, then each record opened under the payload key of a current
// member, its path checked, and its document merged into the file's CRDT actor as a peer's
// change would be (the event to the front-end, the file written when its text changed).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "sync/service/relay/settings.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/wire/relay_format.hpp"

namespace vorn::sync::relay {

// What the records of one answer came to.
struct FetchReport {
  std::size_t applied = 0;
};

// Rejects only with "No active sync session" (no manager), "Failed to contact relay: ...",
// "Relay rejected fetch request: <status> <reason>" or "Failed to read response: ...".
// `relay_url` none: the default address of the settings (the router's address is not used).
asio::awaitable<std::expected<FetchReport, std::string>> sync_fetch_relay_blobs(
    std::shared_ptr<SpaceSyncManager> manager, std::optional<std::string> relay_url, RelaySettings settings = {});

}  // namespace vorn::sync::relay
