#pragma once

// The bodies of the sync, peer, live-editing, board, space-path, extension and agent commands.

#include <string_view>
#include <vector>

namespace vorn::desktop {

// Installs every body of this group; called once with the other built-in bodies.
void register_sync_bodies();

// The names of this group, in table order.
const std::vector<std::string_view>& sync_body_names();

}  // namespace vorn::desktop
