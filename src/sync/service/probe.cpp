/*
 * Exchanges names between two devices over a short-lived connection, with code for both the
 * dialling and the answering side. The dialling side sends its payload and then reads the reply;
 * the answering side reads, replies, and then waits for the connection to close. What a side sends
 * depends on the trusted and explicitly disconnected tables. What it receives goes through one
 * parser and one recorder into the name tables, and a stored identity is announced through the
 * event sink. Waits on the peer are bounded by timeouts, and a failed exchange leaves the names
 * already held as they are.
 */
#include "sync/service/probe.hpp"

#include <string_view>

#include "crdt/device.hpp"
#include "peernet/address_lookup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "sync/session/pairing.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::sync {

namespace {

// An absent value becomes an explicit null, so the key is still written.
util::Json optional_text(const std::optional<std::string>& text) {
  return text ? util::Json(*text) : util::Json(nullptr);
}

// An optional text field of a payload object: absent or null give none; another type fails.
bool read_optional_text(const util::Json& object, const char* key, std::optional<std::string>& out) {
  // On an absent or null field `out` is not touched, so the caller has to pass in an empty
  // optional.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Returns a view into the argument, which must outlive it. For " a b " the first kept index is 1
// and the last is 3, so the length is 3 - 1 + 1 = 3 and the inner space stays.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Reads one finished stream of at most the limit; the library's error text on failure.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_payload(peernet::RecvStream& stream,
                                                                                    const ProbeContext& context) {
  auto reading = stream.read_to_end(context.read_limit);
  auto read = co_await runtime::timeout(context.idle, std::move(reading));
  // There are two layers of result: an empty outer one means the wait ran out, an inner error
  // means the stream itself failed.
  if (!read) co_return std::unexpected(std::string("no data within the idle time"));
  if (!*read) co_return std::unexpected(read->error().message);
  co_return std::move(**read);
}

// Opens a stream, writes the payload and finishes it; false when no stream could be opened.
// Failures of the write and the finish are ignored.
asio::awaitable<bool> send_payload(peernet::Connection& connection, const ProbePayload& payload,
                                   const ProbeContext& context) {
  auto opening = connection.open_uni();
  auto opened = co_await runtime::timeout(context.idle, std::move(opening));
  if (!opened || !*opened) co_return false;
  std::unique_ptr<peernet::SendStream> stream = std::move(**opened);
  // `bytes` only points into this string, which therefore has to stay alive in the coroutine until
  // the write has ended.
  const std::string text = probe_payload_json(payload);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto writing = stream->write_all(bytes);
  auto written = co_await runtime::timeout(context.idle, std::move(writing));
  // The stream is finished only after a complete write, so a payload that was cut short is not
  // marked as whole.
  if (written && *written) {
    auto finishing = stream->finish();
    (void)co_await runtime::timeout(context.idle, std::move(finishing));
  }
  co_return true;
}

// The `user_label` slot takes `peer_label`, which falls back to the device name, so the front end
// gets a label even from a peer that disclosed none.
DiscoveredPeer updated_peer(const std::string& peer_id, const ProbeIdentity& identity) {
  return DiscoveredPeer{
      peer_id,           short_peer_name(peer_id), identity.device_name, identity.peer_label, identity.user_handle,
      identity.user_name};
}

}  // namespace

util::Json discovered_peer_json(const DiscoveredPeer& peer) {
  util::Json json = util::Json::object();
  json["peer_id"] = peer.peer_id;
  json["short_name"] = peer.short_name;
  json["device_name"] = optional_text(peer.device_name);
  json["user_label"] = optional_text(peer.user_label);
  json["user_handle"] = optional_text(peer.user_handle);
  json["user_name"] = optional_text(peer.user_name);
  return json;
}

void emit_discovered_peer(const EventSink& sink, const std::string& event, const DiscoveredPeer& peer) {
  events::emit_sync_event(sink, event, discovered_peer_json(peer));
}

// A null `user_label` has a meaning for the receiver: `parse_probe_reply` takes it as an identity
// that was not disclosed.
std::string probe_payload_json(const ProbePayload& payload) {
  util::Json json = util::Json::object();
  json["device_name"] = payload.device_name;
  json["user_label"] = optional_text(payload.user_label);
  json["user_handle"] = optional_text(payload.user_handle);
  json["user_name"] = optional_text(payload.user_name);
  return util::write_json_compact(json);
}

// With no label set, the receiver parses this as undisclosed and keeps a name it already holds.
// Callers also compare a payload with this one to tell whether the identity was withheld.
ProbePayload withheld_probe_payload(const std::string& own_id) {
  return ProbePayload{short_peer_name(own_id), {}, {}, {}};
}

// Each table is read under its own lock, which is released before the next is taken. The answer is
// a snapshot: a change of trust made after the read affects the next probe, not this one.
asio::awaitable<ProbePayload> probe_payload_for(const std::string& peer_id, const std::string& own_id,
                                                PeerTables& peers) {
  bool trusted = false;
  {
    auto set = co_await peers.trusted.lock();
    trusted = set->contains(peer_id);
  }
  bool disconnected = false;
  {
    auto set = co_await peers.explicitly_disconnected.lock();
    disconnected = set->contains(peer_id);
  }
  // Checked before trust, because `disconnect_peer` leaves the peer in the trusted set; without
  // this a peer that was sent away would still get the full names.
  if (disconnected) {
    log::info("SYNC", "probe_identity_withheld",
              "probe_payload_for: withholding identity from " + peer_id + " (explicitly disconnected)");
    co_return withheld_probe_payload(own_id);
  }
  if (!trusted) co_return withheld_probe_payload(own_id);
  std::string name;
  {
    auto held = co_await peers.device_name.lock();
    name = *held;
  }
  ProbePayload full;
  full.device_name = crdt::host_device_name();
  // With no name set, the label stays absent and only the host's device name goes out. The
  // receiver then sees an undisclosed identity, although the peer is trusted.
  if (!name.empty()) {
    full.user_label = name;
    full.user_name = name;
  }
  co_return full;
}

// Two forms are accepted. An object with device name "Laptop" and a null label gives "Laptop" as
// both device name and label, with `disclosed` false. The plain text " Laptop " gives "Laptop" as
// device name, label and user name, with `disclosed` true. Empty input, which
// `handle_probe_incoming` passes after a failed read, gives none.
std::optional<ProbeIdentity> parse_probe_reply(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto parsed = util::parse_json(raw);
  if (parsed && parsed->is_object()) {
    const util::Json& object = *parsed;
    auto name = object.find("device_name");
    ProbeIdentity identity;
    std::optional<std::string> label;
    // The device name must be a string; the other three may be missing or null. One field of
    // another type, such as a number as label, rejects the object form, and the bytes are then
    // read as plain text.
    if (name != object.end() && name->is_string() && read_optional_text(object, "user_label", label) &&
        read_optional_text(object, "user_handle", identity.user_handle) &&
        read_optional_text(object, "user_name", identity.user_name)) {
      identity.device_name = name->get<std::string>();
      identity.disclosed = label.has_value();
      identity.peer_label = label ? *label : identity.device_name;
      return identity;
    }
  }
  // `trimmed` is a view into this string, so the string has to be kept until the name has been
  // copied out.
  const std::string text = util::encode_utf8(util::decode_utf8(raw));
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  ProbeIdentity identity;
  identity.device_name = std::string(trimmed);
  identity.peer_label = identity.device_name;
  identity.user_name = identity.device_name;
  // Plain text has no way to say that something was withheld, so it counts as disclosed and may
  // replace a name already held.
  identity.disclosed = true;
  return identity;
}

// The result says whether the identity was stored, not whether it differs from before: storing the
// same names again also returns true, and the callers then emit an update.
asio::awaitable<bool> record_probe_identity(PeerTables& peers, const std::string& peer_id,
                                            const ProbeIdentity& identity) {
  if (!identity.disclosed) {
    bool held = false;
    {
      auto names = co_await peers.device_names.lock();
      held = names->contains(peer_id);
    }
    if (held) {
      log::debug("SYNC", "probe_identity_kept",
                 "record_probe_identity: keeping the name we hold for " + peer_id + "; this probe disclosed nothing");
      co_return false;
    }
  }
  {
    auto names = co_await peers.device_names.lock();
    (*names)[peer_id] = identity.device_name;
  }
  {
    auto labels = co_await peers.user_labels.lock();
    (*labels)[peer_id] = identity.peer_label;
  }
  co_return true;
}

// Copies what a probe needs, with shared ownership of the endpoint and the tables, so a detached
// probe does not refer back to the manager. Settings are read at this moment; later changes to
// them do not reach a context already made.
ProbeContext probe_context_for(const SpaceSyncManager& manager) {
  ProbeContext context;
  context.endpoint = manager.endpoint;
  context.peers = manager.peers;
  context.event_sink = manager.event_sink;
  context.dial_timeout = manager.settings.probe_dial_timeout;
  context.idle = manager.settings.peer_idle;
  context.read_limit = manager.settings.probe_read_limit;
  return context;
}

// Takes its arguments by value because it runs as a detached task that can outlive the caller's
// variables. It dials, sends, reads, parses, records and announces in that order, and each failure
// returns before the recording step, so a failed probe changes no table.
asio::awaitable<void> probe_peer(ProbeContext context, std::string peer_id, peernet::EndpointKey key) {
  log::info("SYNC", "probe_started", "probe_peer: starting probe of " + peer_id);
  // Dialling has a time limit of its own; the later waits on the peer use the idle time.
  auto dialling = context.endpoint->dial(key, peernet::kProbeProtocol);
  auto dialled = co_await runtime::timeout(context.dial_timeout, std::move(dialling));
  if (!dialled) {
    log::warn("SYNC", "probe_timed_out", "probe_peer: timed out probing " + peer_id + " (keeping peer)");
    co_return;
  }
  if (!*dialled) {
    log::warn("SYNC", "probe_connect_failed",
              "probe_peer: connect error for " + peer_id + ": " + dialled->error().message + " (keeping peer)");
    co_return;
  }
  std::shared_ptr<peernet::Connection> connection = std::move(**dialled);
  log::info("SYNC", "probe_connected", "probe_peer: connected to " + peer_id);
  const std::string own_id = context.endpoint->id();
  const ProbePayload payload = co_await probe_payload_for(peer_id, own_id, *context.peers);
  // `probe_payload_for` returns only the payload, so whether it was withheld is found by
  // comparison. The result serves just the log line.
  const bool withheld = payload == withheld_probe_payload(own_id);
  log::info("SYNC", "probe_identity_sent",
            std::string("probe_peer: ") +
                (withheld ? "withholding our identity (not a trusted peer)" : "sending our identity") + " to " +
                peer_id);
  const bool sent = co_await send_payload(*connection, payload, context);
  if (!sent) {
    log::warn("SYNC", "probe_open_failed", "probe_peer: open_uni failed for " + peer_id);
    co_return;
  }
  // The answering side opens its stream only after it has read ours or given up on it, so this
  // wait also covers its reading time.
  auto accepting = connection->accept_uni();
  auto accepted = co_await runtime::timeout(context.idle, std::move(accepting));
  if (!accepted || !*accepted) {
    const std::string error = accepted ? accepted->error().message : std::string("no stream within the idle time");
    log::warn("SYNC", "probe_accept_failed",
              "probe_peer: accept_uni failed for " + peer_id + ": " + error + " (keeping the name we hold)");
    co_return;
  }
  std::unique_ptr<peernet::RecvStream> stream = std::move(**accepted);
  auto bytes = co_await read_payload(*stream, context);
  if (!bytes) {
    log::warn("SYNC", "probe_read_failed",
              "probe_peer: read failed for " + peer_id + ": " + bytes.error() + " (keeping the name we hold)");
    co_return;
  }
  const std::optional<ProbeIdentity> identity = parse_probe_reply(*bytes);
  if (!identity) {
    log::warn("SYNC", "probe_empty_payload",
              "probe_peer: " + peer_id + " sent an empty payload (keeping the name we hold)");
    co_return;
  }
  log::info("SYNC", "probe_identified",
            "probe_peer: " + peer_id + " identified as '" + identity->peer_label + "' (device: '" +
                identity->device_name + "', disclosed=" + (identity->disclosed ? "true" : "false") + ")");
  // An update is emitted only when something was stored; a withheld reply that left a held name
  // alone must not show the short name in the front end.
  const bool recorded = co_await record_probe_identity(*context.peers, peer_id, *identity);
  if (recorded) emit_discovered_peer(context.event_sink, "sync-peer-updated", updated_peer(peer_id, *identity));
}

// Decides whether a probe is worthwhile and leaves the exchange itself to `probe_peer`.
asio::awaitable<void> learn_peer_name(ProbeContext context, std::string peer_id, peernet::EndpointKey key) {
  {
    // The scope ends before the probe starts, because `record_probe_identity` locks this same
    // table again.
    auto names = co_await context.peers->device_names.lock();
    auto it = names->find(peer_id);
    // A name counts as known only when it is neither empty nor the short name derived from the id,
    // which is what a withheld probe leaves behind.
    if (it != names->end() && !it->second.empty() && it->second != short_peer_name(peer_id)) co_return;
  }
  auto lookup = context.endpoint->address_lookup();
  if (!lookup || lookup->resolve(key).empty()) {
    log::debug("SYNC", "probe_no_address",
               "learn_peer_name: no address of " + peer_id + " to probe; its own probe will name it");
    co_return;
  }
  co_await probe_peer(std::move(context), std::move(peer_id), key);
}

namespace {

// What the answering side records of the dialling side's payload.
asio::awaitable<void> record_incoming_identity(const ProbeContext& context, const std::string& peer_id,
                                               const std::optional<ProbeIdentity>& identity) {
  // No identity means that no stream came, that the read failed, or that the payload was empty;
  // the reply has gone out by then in each case.
  if (!identity) {
    log::info("SYNC", "probe_incoming_no_identity",
              "handle_probe_incoming: " + peer_id + " sent no identity; nothing to record");
    co_return;
  }
  // A peer discovery knows, or one this device paired with (which may have dialled us by an
  // address we were never told): the table holds no name of a stranger.
  bool known = false;
  {
    auto discovered = co_await context.peers->discovered.lock();
    known = discovered->contains(peer_id);
  }
  // The trusted set is consulted only when discovery does not know the peer, and the lock on the
  // discovered table is already released.
  if (!known) {
    auto trusted = co_await context.peers->trusted.lock();
    known = trusted->contains(peer_id);
  }
  if (!known) {
    log::info("SYNC", "probe_incoming_undiscovered",
              "handle_probe_incoming: peer " + peer_id + " not in our discovered list yet (they probed us first)");
    co_return;
  }
  const bool recorded = co_await record_probe_identity(*context.peers, peer_id, *identity);
  if (!recorded) co_return;
  emit_discovered_peer(context.event_sink, "sync-peer-updated", updated_peer(peer_id, *identity));
  log::info("SYNC", "probe_incoming_recorded",
            "handle_probe_incoming: updated peer " + peer_id + " in discovered list");
}

}  // namespace

// Answers even when the dialling side's payload could not be read: the bytes then stay empty, the
// parser yields none, and our own payload is still sent.
asio::awaitable<void> handle_probe_incoming(ProbeContext context, std::shared_ptr<peernet::Connection> connection,
                                            std::string own_id) {
  // The id comes from the connection's remote key and not from the payload, so what a peer writes
  // in its payload cannot choose which table entry is updated.
  const std::string peer_id = connection->remote_key().to_hex();
  log::info("SYNC", "probe_incoming", "handle_probe_incoming: got probe from " + peer_id);
  std::vector<std::uint8_t> bytes;
  auto accepting = connection->accept_uni();
  auto accepted = co_await runtime::timeout(context.idle, std::move(accepting));
  if (!accepted || !*accepted) {
    const std::string error = accepted ? accepted->error().message : std::string("no stream within the idle time");
    log::warn("SYNC", "probe_incoming_accept_failed", "handle_probe_incoming: accept_uni failed: " + error);
  } else {
    std::unique_ptr<peernet::RecvStream> stream = std::move(**accepted);
    auto read = co_await read_payload(*stream, context);
    if (read) bytes = std::move(*read);
  }
  const std::optional<ProbeIdentity> identity = parse_probe_reply(bytes);
  const ProbePayload payload = co_await probe_payload_for(peer_id, own_id, *context.peers);
  if (payload == withheld_probe_payload(own_id)) {
    log::info("SYNC", "probe_incoming_withheld",
              "handle_probe_incoming: withholding our identity from " + peer_id + " (not a trusted peer)");
  } else {
    log::info("SYNC", "probe_incoming_identity_sent",
              "handle_probe_incoming: " + peer_id + " is '" + (identity ? identity->peer_label : "<no reply>") +
                  "', sending our identity");
  }
  // The reply goes out before anything is recorded, so the dialling side does not wait for our
  // table locks.
  const bool sent = co_await send_payload(*connection, payload, context);
  if (!sent) log::warn("SYNC", "probe_incoming_open_failed", "handle_probe_incoming: open_uni failed for " + peer_id);
  co_await record_incoming_identity(context, peer_id, identity);
  // Letting go of the connection closes it, and a close can overtake the reply we just wrote:
  // the dialling side lets go once it has read it, so wait for that (within the idle time).
  if (sent) {
    // The result is ignored: whether the peer closed or the time ran out, the connection may now
    // be dropped.
    auto closing = connection->closed();
    (void)co_await runtime::timeout(context.idle, std::move(closing));
  }
}

// Both callbacks capture a context made at this call, so the manager's endpoint, tables, event
// sink and settings have to be in place before it.
void attach_probe_service(SpaceSyncManager& manager) {
  manager.start_probe = [context = probe_context_for(manager)](const std::string& peer_id,
                                                               const peernet::EndpointKey& key) {
    // The probe is spawned, so the caller does not wait for the network; the context is copied for
    // each probe, because the callback keeps its own for the next call.
    runtime::spawn(probe_peer(context, peer_id, key));
  };
  manager.learn_name = [context = probe_context_for(manager)](const std::string& peer_id,
                                                              const peernet::EndpointKey& key) {
    runtime::spawn(learn_peer_name(context, peer_id, key));
  };
}

}  // namespace vorn::sync
