/*
 * Installs the command bodies of the sync side by calling one registration function per group, and
 * separately provides a flat list of command names. Neither is derived from the other: a group
 * passes its names to register_body itself, while the list is written out by hand. A command that
 * is added, renamed or removed therefore has to be changed in both places. Reading the list
 * registers nothing. The trash commands and vnss_execute have registration functions of their own
 * and appear in neither.
 */
#include "sync_bodies.hpp"

#include "common.hpp"

namespace vorn::desktop {

// Each call covers a part of the list below. The first, for instance, supplies fourteen names,
// from start_space_sync to store_tier_2_file, which do not stand together there: get_device_name
// and others lie between them. Dropping a call would leave its names listed without a body from
// here.
void register_sync_bodies() {
  commands::register_sync_session_bodies();
  commands::register_notify_bodies();
  commands::register_crdt_state_bodies();
  commands::register_board_bodies();
  commands::register_space_path_bodies();
  commands::register_extension_bodies();
  commands::register_agent_bodies();
}

const std::vector<std::string_view>& sync_body_names() {
  // Built on the first call, which the language makes thread-safe for a local static, and shared
  // by later callers through the same reference. The views point at string literals, so they stay
  // valid for the whole run. The sequence is part of the contract, since the header promises table
  // order; put a new name where the table has it.
  static const std::vector<std::string_view> names = {"list_item_conflicts",
                                                      "resolve_item_conflict",
                                                      "start_space_sync",
                                                      "stop_sync",
                                                      "get_sync_status",
                                                      "get_discovered_peers",
                                                      "get_connected_peers",
                                                      "connect_to_peer",
                                                      "respond_to_pin",
                                                      "respond_to_space_offer",
                                                      "revoke_trusted_peer",
                                                      "disconnect_peer",
                                                      "test_relay_connection",
                                                      "set_custom_relay_url",
                                                      "get_device_name",
                                                      "get_default_space_path",
                                                      "resolve_sync_space_path",
                                                      "sync_notify_local_save",
                                                      "sync_notify_folder_created",
                                                      "sync_notify_folder_renamed",
                                                      "sync_notify_awareness",
                                                      "sync_notify_created",
                                                      "sync_notify_renamed",
                                                      "sync_notify_deleted",
                                                      "sync_notify_external_change",
                                                      "sync_notify_crdt_update",
                                                      "sync_get_crdt_state",
                                                      "save_offline_crdt_state",
                                                      "sync_fetch_relay_blobs",
                                                      "store_tier_2_file",
                                                      "list_installed",
                                                      "store_list",
                                                      "store_address",
                                                      "set_store_address",
                                                      "run_extension",
                                                      "fetch_registry",
                                                      "install_remote_extension",
                                                      "install_extension",
                                                      "store_install",
                                                      "uninstall_extension",
                                                      "detect_local_agents",
                                                      "install_agent_skill",
                                                      "remove_agent_skill"};
  return names;
}

}  // namespace vorn::desktop
