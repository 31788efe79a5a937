#pragma once

// The sync service StartSync runs: the library's `SpaceSyncManager::start` and `stop`, with the
// endpoint settings given here. The manager's connection services that the library does not yet
// offer as task bodies (LAN discovery, redialling, the local watcher loop, the relay router) do
// not run; a peer is dialled by id once it is in the manager's discovered table with an address.

#include <memory>

#include "core/transport.hpp"
#include "peernet/quic.hpp"

namespace vorn::core {

// A starter whose QUIC endpoint uses these settings (the default binds any address, any port).
SyncStarter make_quic_sync_starter(peernet::QuicConfig quic = {});

}  // namespace vorn::core
