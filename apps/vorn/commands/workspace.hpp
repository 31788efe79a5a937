#pragma once

// The workspace commands of the desktop program: files and folders, spaces, the identity, the
// front-end's diagnostics, the trash, watching, paging of large line files, the safe operations
// inside a space, conflict copies and sheets.

#include <string_view>

namespace vorn::desktop {

// Installs every workspace command body (and `trash_restore`).
void register_workspace_bodies();

// True for the names `register_workspace_bodies` installs.
bool is_workspace_command(std::string_view name);

}  // namespace vorn::desktop
