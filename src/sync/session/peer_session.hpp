#pragma once

// Peer sessions on "/vorn-sync/1": dialling a peer (pairing it first when it is not trusted, see
// pairing.hpp), and the negotiation of host and guest roles and of the space (with an offer to the
// person when the space is new to this device), followed by the manifest exchange, the initial file
// exchange and the live stream.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "runtime/oneshot.hpp"
#include "sync/session/pairing.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/wire/protocol_core.hpp"

namespace vorn::sync {

// Dials a discovered peer by its id or a unique prefix of it, pairs it when it is not trusted,
// registers the connection and starts `run_outgoing_peer_session`. Returns once the session task
// runs; the session's own result never reaches the caller.
asio::awaitable<std::expected<void, std::string>> connect_to_peer(std::shared_ptr<SpaceSyncManager> manager,
                                                                  std::string typed_peer_id);

// The person's answer to a space offer; an accepted offer with a folder creates the folder and
// its ".vorn" folder first.
asio::awaitable<std::expected<void, std::string>> respond_to_space_offer(std::shared_ptr<SpaceSyncManager> manager,
                                                                         std::string peer_id, bool accepted,
                                                                         std::optional<std::string> target_path);

struct SpaceOffer {
  std::string peer_id;
  std::string short_name;
  std::string space_id;
  std::string space_name;
  std::uint32_t file_count = 0;
  std::uint64_t total_size = 0;
};
void emit_sync_space_offer(const EventSink& sink, const SpaceOffer& offer);

enum class OfferWait { Answered, TimedOut, Closed };
struct OfferWaitResult {
  OfferWait outcome = OfferWait::Closed;
  SpaceOfferAnswer answer;
};
// Waits up to `limit` (120 s in the manager's settings) for the person's answer.
asio::awaitable<OfferWaitResult> await_space_offer_answer(runtime::oneshot::Receiver<SpaceOfferAnswer>& receiver,
                                                          runtime::Duration limit);

// The folder an accepted offer lands in: the chosen target unless it is empty, else (accepting
// side) the session's own space folder, else <Documents>/Vorn/<space name>.
std::string default_offer_target_path(const std::optional<std::string>& target, const std::string& space_path,
                                      const std::filesystem::path& base_folder, const std::string& space_name);

// What every session gets.
struct SessionInputs {
  std::shared_ptr<SpaceSyncManager> manager;
  std::shared_ptr<peernet::Connection> connection;
  std::string peer_id;
  bool explicit_share = false;
};

// The dialling side of a session; success when the stream ends normally, otherwise the error.
asio::awaitable<std::expected<void, std::string>> handle_outgoing_peer(SessionInputs inputs);
// The accepting side of a session.
asio::awaitable<std::expected<void, std::string>> handle_incoming_peer(SessionInputs inputs);

// The task `connect_to_peer` starts: consent, the session, and the clean-up with its redial rule.
asio::awaitable<void> run_outgoing_peer_session(std::shared_ptr<SpaceSyncManager> manager,
                                                std::shared_ptr<peernet::Connection> connection, std::string peer_id,
                                                std::uint64_t generation);

// Session results the tasks compare exactly.
inline constexpr std::string_view kPeerRejectedOffer = "Peer rejected space offer";
inline constexpr std::string_view kOfferDeclined = "OFFER_DECLINED";
inline constexpr std::string_view kOfferSuppressed = "OFFER_SUPPRESSED";
inline constexpr std::string_view kNoSharedSpace = "NO_SHARED_SPACE";

}  // namespace vorn::sync
