#pragma once

// Identity probes: a short exchange of names on a "/vorn-probe/1" connection of its own. Each side
// sends one payload on a finished unidirectional stream (the dialling side first) and records what
// the other side told it; a peer that is not trusted, or was disconnected by the person, gets only
// the short name.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "events/sink.hpp"
#include "peernet/peernet.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "util/json.hpp"

namespace vorn::sync {

// A peer as the front-end sees it; written as six keys in this order, absent values as null.
struct DiscoveredPeer {
  std::string peer_id;
  std::string short_name;
  std::optional<std::string> device_name;
  std::optional<std::string> user_label;
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
};
util::Json discovered_peer_json(const DiscoveredPeer& peer);
void emit_discovered_peer(const EventSink& sink, const std::string& event, const DiscoveredPeer& peer);

// What one side tells the other about itself.
struct ProbePayload {
  std::string device_name;
  std::optional<std::string> user_label;
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
  friend bool operator==(const ProbePayload&, const ProbePayload&) = default;
};
// Compact JSON, the four keys in order, absent values as null.
std::string probe_payload_json(const ProbePayload& payload);
// The short name of the own id and nothing else.
ProbePayload withheld_probe_payload(const std::string& own_id);

// What one side learned about the other.
struct ProbeIdentity {
  std::string device_name;
  std::string peer_label;  // the received label, else the device name
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
  bool disclosed = false;  // whether a label came
  friend bool operator==(const ProbeIdentity&, const ProbeIdentity&) = default;
};

// The payload this device sends to the peer: full to a trusted peer that is not explicitly
// disconnected, withheld otherwise.
asio::awaitable<ProbePayload> probe_payload_for(const std::string& peer_id, const std::string& own_id,
                                                PeerTables& peers);

// A payload object, else the bytes as trimmed lossy UTF-8 text; none for empty text.
std::optional<ProbeIdentity> parse_probe_reply(std::span<const std::uint8_t> bytes);

// Stores the identity's names for the peer, except that an undisclosed identity leaves a name
// already held; whether anything was stored.
asio::awaitable<bool> record_probe_identity(PeerTables& peers, const std::string& peer_id,
                                            const ProbeIdentity& identity);

// What the probe tasks need of the manager. Each wait on the peer is bounded by `idle`.
struct ProbeContext {
  std::shared_ptr<peernet::Endpoint> endpoint;
  std::shared_ptr<PeerTables> peers;
  EventSink event_sink;
  runtime::Duration dial_timeout = 8s;
  runtime::Duration idle = 30s;
  std::size_t read_limit = 512;
};
ProbeContext probe_context_for(const SpaceSyncManager& manager);

// The dialling side for peer `peer_id` with key `key`.
asio::awaitable<void> probe_peer(ProbeContext context, std::string peer_id, peernet::EndpointKey key);

// Probes a peer whose session has just started unless its name is held already (one it disclosed,
// not the short name an undisclosed probe left): a peer dialled by a listed address, or paired
// after its first probe, is otherwise never named. Does nothing while no address of the peer is
// known (it dialled us; its own probe of us tells us its name).
asio::awaitable<void> learn_peer_name(ProbeContext context, std::string peer_id, peernet::EndpointKey key);

// The answering side on a probe connection whose handshake completed.
asio::awaitable<void> handle_probe_incoming(ProbeContext context, std::shared_ptr<peernet::Connection> connection,
                                            std::string own_id);

// Makes `grant_trust` start a probe of a newly trusted peer, and a starting delta stream learn
// its peer's name.
void attach_probe_service(SpaceSyncManager& manager);

}  // namespace vorn::sync
