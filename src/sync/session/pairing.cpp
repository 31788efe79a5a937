/*
 * Runs both ends of the PIN exchange over one stream and carries a person's answer to the flow
 * that waits for it. Each flow ends up with both nonces, derives the PIN from them, and parks in
 * await_person_answer, which leaves a one-shot sender in the manager's pending_pins map under the
 * peer's id. respond_to_pin, called from outside the flow, takes that sender out and sends the
 * answer through it. The expired_pins set remembers prompts that timed out, so that a late answer
 * gets a fitting error. Code that needs both locks takes pending_pins before expired_pins; the
 * reverse order could deadlock.
 */
#include "sync/session/pairing.hpp"

#include <cstdio>

#include "events/sink.hpp"
#include "platform/system.hpp"
#include "runtime/time.hpp"
#include "sync/session/file_io.hpp"
#include "sync/session/session_io.hpp"
#include "util/crypto.hpp"
#include "util/expected.hpp"
#include "util/log.hpp"

namespace vorn::sync {

using events::emit_sync_event;

namespace {

// Shows the PIN and suspends until respond_to_pin answers or pin_timeout runs out. A value is the
// person's choice, so a rejection is false and not an error; errors mean that no answer came.
asio::awaitable<std::expected<bool, std::string>> await_person_answer(SpaceSyncManager& manager,
                                                                      const std::string& peer_id,
                                                                      const std::string& pin) {
  auto [answer_tx, answer_rx] = runtime::oneshot::channel<bool>();
  {
    // The sender is registered before the prompt is announced, so even an immediate answer finds
    // it. The inner scope releases both locks before the wait; holding them would block
    // respond_to_pin.
    auto pins = co_await manager.peers->pending_pins.lock();
    (*pins)[peer_id] = std::move(answer_tx);  // an older flow's sender is dropped: it ends closed
    auto expired = co_await manager.peers->expired_pins.lock();
    // A new prompt clears the mark of an earlier timeout for this peer.
    expired->erase(peer_id);
  }
  emit_sync_pin_verify(manager.event_sink, peer_id, short_peer_name(peer_id), pin);
  auto wait = answer_rx.recv();
  auto answer = co_await runtime::timeout(manager.settings.pin_timeout, std::move(wait));
  if (!answer) {
    // The prompt is over: an answer given now must not reach this flow, nor trust the peer.
    { auto gone = std::move(answer_rx); }
    auto pins = co_await manager.peers->pending_pins.lock();
    // With our receiver destroyed, a closed sender under this id is a finished flow's and can go.
    // An open one belongs to a newer flow and stays, and then the peer is not marked expired
    // either.
    if (auto it = pins->find(peer_id); it != pins->end() && it->second.is_closed()) {
      pins->erase(it);  // ours (a newer flow's receiver would still be open)
      auto expired = co_await manager.peers->expired_pins.lock();
      expired->insert(peer_id);
    }
    co_return std::unexpected(std::string("PIN verification timed out"));
  }
  // The outer layer was the timeout, this one is the channel: it closes without a value when a
  // newer flow for the same peer overwrites the map entry.
  if (!*answer) co_return std::unexpected(std::string("PIN response channel closed"));
  co_return **answer;
}

PinNonce fresh_nonce() {
  PinNonce nonce{};
  platform::random_bytes(nonce);
  return nonce;
}

}  // namespace

// Both devices must get the same digits from mirrored arguments. The ids are sorted, so own and
// other may be swapped, but the nonces are not: each caller has to pass the initiator's first,
// whichever side it is on.
std::string compute_pairing_pin(std::string_view own_id, std::string_view other_id, const PinNonce& initiator_nonce,
                                const PinNonce& responder_nonce, std::string_view pairing_label) {
  std::string_view lesser = own_id, greater = other_id;
  if (greater < lesser) std::swap(lesser, greater);  // bytewise; a shorter prefix is the lesser
  std::string message;
  // One byte for the colon and 64 for the two 32-byte nonces.
  message.reserve(lesser.size() + 1 + greater.size() + 64);
  message.append(lesser).append(":").append(greater);
  message.append(reinterpret_cast<const char*>(initiator_nonce.data()), initiator_nonce.size());
  message.append(reinterpret_cast<const char*>(responder_nonce.data()), responder_nonce.size());
  const auto mac = util::hmac_sha256(util::as_bytes(pairing_label), util::as_bytes(message));
  // The casts come before the shifts so that a high first byte is not shifted into the sign bit of
  // an int. For example, bytes 00 0F 42 47 give 1,000,007, which leaves 7 and is shown as
  // "000007".
  const std::uint32_t n = (std::uint32_t(mac[0]) << 24) | (std::uint32_t(mac[1]) << 16) | (std::uint32_t(mac[2]) << 8) |
                          std::uint32_t(mac[3]);
  char pin[8];
  std::snprintf(pin, sizeof pin, "%06u", static_cast<unsigned>(n % 1'000'000u));
  return pin;
}

// Both sides must build the same bytes, so the responder passes the peer's id first when it checks
// the reveal. Swapped ids give another hash, unlike in compute_pairing_pin.
Hash32 pin_commitment(std::string_view initiator_id, std::string_view responder_id, const PinNonce& nonce) {
  std::string message = "vorn-pin-commitment:";
  message.append(initiator_id).append(":").append(responder_id).append(":");
  message.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return util::sha256(message);
}

std::string short_peer_name(std::string_view peer_id) { return std::string(peer_id.substr(0, 8)); }

void emit_sync_pin_verify(const EventSink& sink, const std::string& peer_id, const std::string& short_name,
                          const std::string& pin) {
  util::Json payload = util::Json::object();
  payload["peer_id"] = peer_id;
  payload["short_name"] = short_name;
  payload["pin"] = pin;
  emit_sync_event(sink, "sync-pin-verify", payload);
}

// The message order carries the protocol: commitment out, peer nonce in, own nonce out, then the
// two answers. A failure at any step ends the flow with an error text, which is distinct from a
// false result.
asio::awaitable<std::expected<bool, std::string>> run_pin_initiator(SpaceSyncManager& manager,
                                                                    peernet::Connection& connection, std::string own_id,
                                                                    std::string remote_id) {
  const runtime::Duration idle = manager.settings.peer_idle;
  auto opening = connection.open_bi();
  auto opened = co_await runtime::timeout(idle, std::move(opening));
  // Two layers can fail here: the outer one when the time ran out, the inner one when the
  // connection refused the stream.
  if (!opened) co_return std::unexpected("open_bi for PIN failed: no stream within " + seconds_text(idle) + " s");
  if (!*opened) co_return std::unexpected("open_bi for PIN failed: " + opened->error().message);
  peernet::BiStream stream = std::move(**opened);

  const PinNonce own_nonce = fresh_nonce();
  // The commitment leaves before the peer's nonce is read, which proves later that our nonce was
  // not picked to suit theirs.
  VORN_CO_TRY(
      co_await send_message(*stream.send, SyncMessage::PinChallenge{pin_commitment(own_id, remote_id, own_nonce)}));
  const PhaseRead pin_read{*stream.recv, connection, remote_id, kPinFrameLimit};
  VORN_CO_TRY(auto theirs, co_await read_message_within(pin_read, idle, "PinChallenge"));
  // PinChallenge serves for the commitment and for both nonces; only its position in the exchange
  // tells which one pin_hash holds.
  const auto* nonce_msg = theirs.get_if<SyncMessage::PinChallenge>();
  if (!nonce_msg) co_return std::unexpected(std::string("Expected PinChallenge"));
  const PinNonce peer_nonce = nonce_msg->pin_hash;
  VORN_CO_TRY(co_await send_message(*stream.send, SyncMessage::PinChallenge{own_nonce}));  // the reveal

  const std::string pin = compute_pairing_pin(own_id, remote_id, own_nonce, peer_nonce, manager.settings.pairing_label);
  VORN_CO_TRY(auto answer, co_await await_person_answer(manager, remote_id, pin));
  // A rejection is sent too, so the peer learns of it without waiting for its own timeout.
  VORN_CO_TRY(co_await send_message(*stream.send, SyncMessage::PinResponse{answer}));
  // The responder may still be waiting for its own person.
  VORN_CO_TRY(auto response,
              co_await read_message_within(pin_read, manager.settings.pin_timeout + idle, "PinResponse"));
  const auto* peer_answer = response.get_if<SyncMessage::PinResponse>();
  if (!peer_answer) co_return std::unexpected(std::string("Expected PinResponse"));
  // The responder's message already combines both answers; ours is applied again, so a peer that
  // reports true cannot override a local rejection.
  co_return peer_answer->accepted&& answer;
}

// Mirrors run_pin_initiator: each send here answers a read there. Its own nonce goes out only
// after the commitment has arrived, and no PIN is shown before the reveal has been checked.
asio::awaitable<std::expected<bool, std::string>> run_pin_responder(SpaceSyncManager& manager,
                                                                    peernet::Connection& connection, std::string own_id,
                                                                    std::string peer_id) {
  const runtime::Duration idle = manager.settings.peer_idle;
  auto accepting = connection.accept_bi();
  auto accepted = co_await runtime::timeout(idle, std::move(accepting));
  if (!accepted) co_return std::unexpected("accept_bi for PIN failed: no stream within " + seconds_text(idle) + " s");
  if (!*accepted) co_return std::unexpected("accept_bi for PIN failed: " + accepted->error().message);
  peernet::BiStream stream = std::move(**accepted);

  const PhaseRead pin_read{*stream.recv, connection, peer_id, kPinFrameLimit};
  VORN_CO_TRY(auto first, co_await read_message_within(pin_read, idle, "PinChallenge"));
  const auto* commitment = first.get_if<SyncMessage::PinChallenge>();
  if (!commitment) co_return std::unexpected(std::string("Expected PinChallenge"));
  // Kept aside for the comparison, since the next challenge brings the nonce itself.
  const Hash32 committed = commitment->pin_hash;
  const PinNonce own_nonce = fresh_nonce();
  VORN_CO_TRY(co_await send_message(*stream.send, SyncMessage::PinChallenge{own_nonce}));
  VORN_CO_TRY(auto reveal, co_await read_message_within(pin_read, idle, "PinChallenge"));
  const auto* revealed = reveal.get_if<SyncMessage::PinChallenge>();
  if (!revealed) co_return std::unexpected(std::string("Expected PinChallenge"));
  const PinNonce peer_nonce = revealed->pin_hash;
  // The peer is the initiator here, so its id comes first. A nonce other than the committed one
  // ends the flow before the person sees a prompt.
  if (pin_commitment(peer_id, own_id, peer_nonce) != committed) {
    co_return std::unexpected(std::string("PIN hash mismatch — peer computed a different PIN"));
  }

  // The peer's nonce takes the initiator's place and ours the responder's, the same order the
  // other side uses.
  const std::string pin = compute_pairing_pin(own_id, peer_id, peer_nonce, own_nonce, manager.settings.pairing_label);
  VORN_CO_TRY(auto answer, co_await await_person_answer(manager, peer_id, pin));
  // The initiator may still be waiting for its own person.
  VORN_CO_TRY(auto response,
              co_await read_message_within(pin_read, manager.settings.pin_timeout + idle, "PinResponse"));
  const auto* peer_answer = response.get_if<SyncMessage::PinResponse>();
  if (!peer_answer) co_return std::unexpected(std::string("Expected PinResponse"));
  // What goes back is the joint result, not just the local answer: if the initiator accepted and
  // our person refused, both sides end with false.
  const bool verdict = peer_answer->accepted && answer;
  VORN_CO_TRY(co_await send_message(*stream.send, SyncMessage::PinResponse{verdict}));
  // The verdict is settled by now, so a failure to finish the stream does not alter it.
  if (peer_answer->accepted) (void)co_await stream.send->finish();
  co_return verdict;
}

// Success means that the answer was handed over, not that the devices are paired; a rejection that
// is delivered also succeeds.
asio::awaitable<std::expected<void, std::string>> respond_to_pin(std::shared_ptr<SpaceSyncManager> manager,
                                                                 std::string typed, bool accepted) {
  if (!manager) co_return std::unexpected(std::string("No active sync session"));
  std::string peer_id;
  runtime::oneshot::Sender<bool> sender;
  {
    auto pins = co_await manager->peers->pending_pins.lock();
    // Filled in by the lookup; when nothing is found it separates no match from several.
    std::size_t count = 0;
    auto found = resolve_peer_key(*pins, typed, count);
    if (!found) {
      if (count == 0) {
        // An answer after the wait ended: the flow is over and nothing is trusted.
        auto expired = co_await manager->peers->expired_pins.lock();
        std::size_t late = 0;
        for (const auto& id : *expired) late += id.starts_with(typed) ? 1 : 0;
        // An exact id wins; otherwise the typed prefix must fit one expired id. With "abc1" and
        // "abd2" expired, "abc" counts 1 and reports the timeout, while "ab" counts 2 and falls
        // through to the error below.
        if (expired->contains(typed) || late == 1) {
          // With a single prefix match, the first id not less than the prefix is that match.
          // Erasing it means the timeout is reported once; a repeated answer finds no pending
          // request.
          expired->erase(expired->contains(typed) ? expired->find(typed) : expired->lower_bound(typed));
          co_return std::unexpected(std::string("PIN verification timed out"));
        }
        co_return std::unexpected("No pending PIN request for peer " + typed);
      }
      co_return std::unexpected("Ambiguous peer ID '" + typed + "' matches " + std::to_string(count) +
                                " pending requests. Use the full endpoint ID.");
    }
    peer_id = *found;
    auto it = pins->find(peer_id);
    if (it == pins->end()) co_return std::unexpected("No pending PIN request for peer " + typed);
    // Taking the sender and erasing the entry under one lock lets a prompt be answered only once.
    sender = std::move(it->second);
    pins->erase(it);
  }
  // Trust is granted by the flow itself, and only when the other side's person accepted too: a
  // device in the middle shows each side a different PIN, so one side's acceptance proves nothing.
  (void)sender.send(accepted);  // a flow that has ended already is ignored
  co_return Expected<>{};
}

}  // namespace vorn::sync
