/*
 * Command registration and name lookup sit side by side: one function calls the registrar of each
 * command group, the other answers from a fixed table of names. Neither is derived from the other,
 * so a command added to a registrar is recognised by the lookup only once its name is in the table
 * too. Restoring from the trash stands apart, with its body defined here and its name tested
 * separately.
 */
#include "commands/workspace.hpp"

#include <array>

#include "commands/common.hpp"
#include "trash.hpp"

namespace vorn::desktop {

namespace {

constexpr std::array kNames = {
    "read_file",
    "write_file",
    "create_directory",
    "path_exists",
    "list_directory",
    "get_home_dir",
    "list_roots",
    "copy_file",
    "delete_path",
    "rename_path",
    "create_file",
    "render_markdown",
    "create_folder_safe",
    "log_diagnostic",
    "list_spaces",
    "create_space",
    "init_workspace",
    "mount_space",
    "unmount_space",
    "get_space_files",
    "search_space_files",
    "update_space",
    "get_user_identity",
    "register_user_identity",
    "reset_user_identity",
    "update_user_identity_label",
    "trash_list",
    "trash_purge",
    "trash_empty",
    "trash_retention",
    "set_trash_retention",
    "watch_space",
    "unwatch_space",
    "fetch_jsonl_range",
    "invalidate_jsonl_cache",
    "apply_row_update",
    "rename_file_safe",
    "delete_file_safe",
    "rename_folder_safe",
    "delete_folder_safe",
    "list_conflicts",
    "resolve_conflict",
    "vnss_execute",
};

// Argument 0 is the space path and argument 1 the id; the result is whatever the awaited restore
// yields.
asio::awaitable<CommandResult> trash_restore_command(App&, Args args) {
  std::string space_path = args.str(0);
  std::string id = args.str(1);
  auto restoring = trash::trash_restore(std::move(space_path), std::move(id));
  auto restored = co_await std::move(restoring);
  co_return restored;
}

}  // namespace

void register_workspace_bodies() {
  register_body("trash_restore", AsyncBody(trash_restore_command));
  commands::register_file_bodies();
  commands::register_space_bodies();
  commands::register_trash_bodies();
  commands::register_safe_op_bodies();
  commands::register_conflict_bodies();
  commands::register_watch_bodies();
  commands::register_jsonl_bodies();
  commands::register_vnss_bodies();
}

// Compares whole names, case included: "trash_list" is found, "trash" is not.
bool is_workspace_command(std::string_view name) {
  if (name == "trash_restore") return true;
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace vorn::desktop
