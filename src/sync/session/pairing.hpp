#pragma once

// Pairing two devices by a six-digit PIN on "/vorn-sync/1".
//
// Pairing is a numeric comparison with a commitment, so that a device in the middle cannot steer
// the PIN: the initiator sends the SHA-256 commitment to a fresh random nonce (a `PinChallenge`),
// the responder answers with its own fresh nonce (a `PinChallenge`), and the initiator then
// reveals its nonce (one more `PinChallenge`), which the responder checks against the
// commitment. The PIN is HMAC-SHA256, keyed with the pairing label, over "lesser:greater" of the
// two endpoint ids followed by the initiator's and the responder's nonce; the first four bytes
// big-endian modulo 1,000,000, zero-padded to six digits. Both persons compare the PIN, then the
// initiator's `PinResponse` goes first and the responder's second.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "peernet/peernet.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/wire/protocol_core.hpp"

namespace vorn::sync {

using PinNonce = std::array<std::uint8_t, 32>;

// The PIN of one pairing; swapping the two ids changes nothing, the nonces are in role order.
std::string compute_pairing_pin(std::string_view own_id, std::string_view other_id, const PinNonce& initiator_nonce,
                                const PinNonce& responder_nonce, std::string_view pairing_label = kDefaultPairingLabel);

// The initiator's commitment to its nonce, bound to both ids in role order.
Hash32 pin_commitment(std::string_view initiator_id, std::string_view responder_id, const PinNonce& nonce);

// The first 8 characters of a peer id (the whole id when shorter).
std::string short_peer_name(std::string_view peer_id);

void emit_sync_pin_verify(const EventSink& sink, const std::string& peer_id, const std::string& short_name,
                          const std::string& pin);

// The dialling side's PIN flow on a stream it opens: true when both persons accepted, false when
// either rejected, else the error text.
asio::awaitable<std::expected<bool, std::string>> run_pin_initiator(SpaceSyncManager& manager,
                                                                    peernet::Connection& connection, std::string own_id,
                                                                    std::string remote_id);
// The accepting side's PIN flow on the stream the dialling side opens.
asio::awaitable<std::expected<bool, std::string>> run_pin_responder(SpaceSyncManager& manager,
                                                                    peernet::Connection& connection, std::string own_id,
                                                                    std::string peer_id);

// The person's answer to a PIN prompt (`manager` null: no sync runs). It goes to the waiting
// pairing flow, which trusts the peer only when both persons accepted; an answer after the wait
// ended fails with "PIN verification timed out".
asio::awaitable<std::expected<void, std::string>> respond_to_pin(std::shared_ptr<SpaceSyncManager> manager,
                                                                 std::string peer_id, bool accepted);

}  // namespace vorn::sync
