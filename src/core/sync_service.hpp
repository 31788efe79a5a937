#pragma once

// The sync service StartSync runs, built from the library's sync manager state, a QUIC endpoint
// keyed by this device's key and an accept loop that routes every incoming sync connection to
// the peer sessions (pairing, offers, the handshake). What this build's library does not yet have
// is not run: LAN discovery, the redial loop, the identity probe route and the relay router; a
// peer is dialled by id once it is in the manager's discovered table with an address.

#include <memory>

#include "core/transport.hpp"
#include "peernet/quic.hpp"

namespace vorn::core {

// A starter with the given endpoint settings (the default binds any address, any port).
SyncStarter make_quic_sync_starter(peernet::QuicConfig quic = {});

}  // namespace vorn::core
