#pragma once

// The sync service as the rest of the program sees it: starting and stopping a space's sync, its
// status, the peers and their sessions, pairing, the relay, the blob store and the CRDT actors of
// the space's files. Code above src/sync (core, extensions, agents, the programs) includes this
// header, never the layers beneath it.

#include "sync/blobs/collector.hpp"
#include "sync/blobs/file_manifest.hpp"
#include "sync/blobs/storage.hpp"
#include "sync/service/folder_notify.hpp"
#include "sync/service/local_commands.hpp"
#include "sync/service/local_tree_changes.hpp"
#include "sync/service/peer_commands.hpp"
#include "sync/service/relay/test_connection.hpp"
#include "sync/service/relay_fetch.hpp"
#include "sync/service/relay_router.hpp"
#include "sync/service/start.hpp"
#include "sync/service/status.hpp"
#include "sync/session/actor_calls.hpp"
#include "sync/session/blocking.hpp"
#include "sync/session/crdt_actor.hpp"
#include "sync/session/delta_log.hpp"
#include "sync/session/folders.hpp"
#include "sync/session/helpers.hpp"
#include "sync/session/local_context.hpp"
#include "sync/session/local_outgoing.hpp"
#include "sync/session/pairing.hpp"
#include "sync/session/peer_content.hpp"
#include "sync/session/peer_session.hpp"
#include "sync/session/session_io.hpp"
#include "sync/session/space_sync_manager.hpp"
#include "sync/session/store_tier2.hpp"
#include "sync/session/stream_receive.hpp"
#include "sync/wire/protocol.hpp"
#include "sync/wire/protocol_core.hpp"
