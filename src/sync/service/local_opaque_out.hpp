#pragma once

// A local file that is stored by content (an opaque file, see workspace/file_kind.hpp) going
// out: its chunks go to the device's blob store, its chunk list becomes its chunk manifest and
// is announced to the peers as a SyncOpaqueUpdate on the change broadcast, as the desktop's
// tier-2 store command does. The peers fetch only the chunks their stores lack. Deletions and
// renames of such files go out as for any file (outgoing.hpp).

#include <string>

#include <asio/awaitable.hpp>

#include "sync/session/local_context.hpp"
#include "sync/session/local_outgoing.hpp"

namespace vorn::sync {

// Blocking. Whether the file takes the road of opaque files; a file that cannot be read does not
// (the text road reports why).
bool takes_opaque_road(const std::string& absolute_path);
// `takes_opaque_road` on the blocking pool.
asio::awaitable<bool> takes_opaque_road_async(std::string absolute_path);

// The file's chunks stored, its chunk manifest written and SyncOpaqueUpdate broadcast; its
// deletion record cleared; `created`: "sync-file-created" too. A chunk list equal to the recorded
// one (a peer's version that landed here, a touched file) sends nothing. A text file that became
// opaque leaves the CRDT road: its actor ends, and its state file stays where it is, untouched,
// so the history it holds is there again if the file becomes text once more. Errors: "this
// device has no blob store", the chunking's and the store's.
asio::awaitable<LocalResult> broadcast_local_opaque(TraceId trace_id, SyncContext ctx, std::string relative_path,
                                                    std::string absolute_path, bool created);

}  // namespace vorn::sync
