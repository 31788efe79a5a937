#pragma once

// The process-wide own-writes channel and the routing of its records to a space.
//
// When a CRDT actor changes its document by itself (a merge follow-up, a resolved board item) it
// publishes an `OwnWrite` here; the forwarder of each running sync manager subscribes and passes
// the change on to the peers and the front-end. The channel is a broadcast channel of 256 items,
// created on first use; an item sent while nobody is subscribed is lost without error, and a
// subscriber that falls more than 256 items behind loses the oldest (it is told how many).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/broadcast.hpp"

namespace vorn::workspace {

struct OwnWrite {
  std::string path;                  // the file's absolute path as its actor holds it
  std::vector<std::uint8_t> update;  // an update the actor made by itself; may be empty
  bool item_conflicts_changed = false;
  bool operator==(const OwnWrite&) const = default;
};

inline constexpr std::size_t kOwnWritesCapacity = 256;

// The sender of the process's own-writes channel (created on the first call). Subscribe with
// `own_writes_channel().subscribe()`.
runtime::broadcast::Sender<OwnWrite> own_writes_channel();

// The path of `path` relative to `space_root`, with '/' separators, or nullopt when it does not
// lie strictly beneath the root. Both texts are normalised first (a leading "\\?\" dropped, '\'
// turned into '/', trailing '/' removed from the root). Letter case counts: on Linux two names
// that differ in case are two files. An empty root (a manager that serves no space) has nothing
// beneath it.
std::optional<std::string> own_write_relative_path(std::string_view space_root, std::string_view path);

}  // namespace vorn::workspace
