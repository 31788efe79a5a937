// The desktop commands the front-end uses, one function each. Every call made through `call`
// carries a trace id (a ULID) unless the caller set one.
import { inShell, invoke } from "../shell/core";
import { ulid } from "./ulid";

export function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const withTrace = "traceId" in args && args.traceId ? args : { ...args, traceId: ulid() };
  return invoke<T>(cmd, withTrace);
}

export interface ReadResult {
  content: string;
  line_ending: "crlf" | "lf" | null;
}
export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: number;
}
export interface SpaceSummary {
  id: string;
  name: string;
  icon: string;
  path: string;
  file_count: number;
  is_linked: boolean;
  paired_count: number;
  color?: string;
}
export interface DeviceEntry {
  device_name?: string;
  [key: string]: unknown;
}
export interface UserIdentity {
  user_id: string;
  label: string;
  is_anonymous: boolean;
  devices: DeviceEntry[];
}
export interface SyncStatus {
  active: boolean;
  peer_count: number;
  space_name?: string | null;
  [key: string]: unknown;
}
export interface TrashEntry {
  [key: string]: unknown;
}
export interface InstalledManifest {
  id: string;
  name: string;
  version: string;
  ui_entry?: string | null;
  icon_path?: string | null;
}
export interface StoreEntry {
  id: string;
  name: string;
  version: string;
  description?: string;
  icon?: string;
  tags?: string[];
  category?: string;
  updateAvailable?: boolean;
}
export interface StoreCatalogue {
  address: string;
  entries: StoreEntry[];
}

// Files and folders
export const readFile = (path: string) => call<ReadResult>("read_file", { path });
export const writeFile = (path: string, content: string) => call<null>("write_file", { path, content });
export const listDirectory = (path: string) => call<DirEntry[]>("list_directory", { path });
export const createFile = (path: string) => call<null>("create_file", { path });
export const createDirectory = (path: string) => call<null>("create_directory", { path });
export const createFolderSafe = (path: string) => call<null>("create_folder_safe", { path });
export const pathExists = (path: string) => call<boolean>("path_exists", { path });
export const getHomeDir = () => call<string>("get_home_dir");
export const copyFile = (src: string, dest: string) => call<null>("copy_file", { src, dest });
export const deletePath = (path: string) => call<null>("delete_path", { path });
export const renamePath = (oldPath: string, newPath: string) => call<null>("rename_path", { oldPath, newPath });
export function listRoots(): Promise<string[]> {
  if (!inShell()) return Promise.resolve(["C:\\"]);
  return call<string[]>("list_roots");
}

// Markdown: the browser fallback escapes the text first, then applies a few simple patterns.
export function renderMarkdownFallback(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/^### (.*)$/gm, "<h3>$1</h3>")
    .replace(/^## (.*)$/gm, "<h2>$1</h2>")
    .replace(/^# (.*)$/gm, "<h1>$1</h1>")
    .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
    .replace(/\*(.+?)\*/g, "<em>$1</em>")
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\n/g, "<br>");
}
export function renderMarkdown(content: string): Promise<string> {
  if (!inShell()) return Promise.resolve(renderMarkdownFallback(content));
  return call<string>("render_markdown", { content });
}

// Spaces
export const listSpaces = () => call<SpaceSummary[]>("list_spaces");
export const createSpace = (parentPath: string, name: string) => call<SpaceSummary>("create_space", { parentPath, name });
export const initWorkspace = (folderPath: string, name: string) => call<unknown>("init_workspace", { folderPath, name });
export const mountSpace = (folderPath: string) => call<SpaceSummary>("mount_space", { folderPath });
export const unmountSpace = (spaceId: string) => call<null>("unmount_space", { spaceId });
export const getSpaceFiles = (spaceId: string) => call<DirEntry[]>("get_space_files", { spaceId });
export const searchSpaceFiles = (spaceId: string, query: string) =>
  call<DirEntry[]>("search_space_files", { spaceId, query });
export const updateSpace = (args: {
  spaceId: string;
  name?: string;
  icon?: string;
  description?: string;
  color?: string;
}) => call<SpaceSummary>("update_space", args);

// Watching
export const watchSpace = (spacePath: string, spaceId: string) => call<null>("watch_space", { spacePath, spaceId });
export const unwatchSpace = (spaceId: string) => call<null>("unwatch_space", { spaceId });

// Safe operations inside a space
export const renameFileSafe = (spacePath: string, spaceId: string, oldRelPath: string, newRelPath: string) =>
  call<null>("rename_file_safe", { spacePath, spaceId, oldRelPath, newRelPath });
export const deleteFileSafe = (spacePath: string, spaceId: string, relPath: string) =>
  call<null>("delete_file_safe", { spacePath, spaceId, relPath });
export const renameFolderSafe = (spacePath: string, spaceId: string, oldRelPath: string, newRelPath: string) =>
  call<null>("rename_folder_safe", { spacePath, spaceId, oldRelPath, newRelPath });
export const deleteFolderSafe = (spacePath: string, spaceId: string, relPath: string) =>
  call<null>("delete_folder_safe", { spacePath, spaceId, relPath });

// Trash
export const trashList = (spacePath: string) => call<TrashEntry[]>("trash_list", { spacePath });

// Sync
export const getSyncStatus = () => call<SyncStatus>("get_sync_status");
export const stopSync = () => call<null>("stop_sync");
export const startSpaceSync = (a: {
  spaceId: string | null;
  spaceName: string | null;
  spacePath: string | null;
  relayUrl: string | null;
}) => call<null>("start_space_sync", a);
export const syncNotifyLocalSave = (relativePath: string, newContent: string) =>
  call<null>("sync_notify_local_save", { relativePath, newContent });
export const syncNotifyCreated = (relativePath: string, absPath: string) =>
  call<null>("sync_notify_created", { relativePath, absPath });
export const syncNotifyDeleted = (relativePath: string, isFolder: boolean) =>
  call<null>("sync_notify_deleted", { relativePath, isFolder });
export const syncNotifyRenamed = (oldRelativePath: string, newRelativePath: string) =>
  call<null>("sync_notify_renamed", { oldRelativePath, newRelativePath });
export const syncNotifyExternalChange = (relativePath: string) =>
  call<null>("sync_notify_external_change", { relativePath });
export const syncNotifyFolderCreated = (relativePath: string) =>
  call<null>("sync_notify_folder_created", { relativePath });
export const syncNotifyFolderRenamed = (oldRelativePath: string, newRelativePath: string) =>
  call<null>("sync_notify_folder_renamed", { oldRelativePath, newRelativePath });
export interface CrdtStateReply {
  state: number[];
  folded_from: string | null;
  from_actor: boolean;
}
export const syncGetCrdtState = (spacePath: string, relativePath: string) =>
  call<CrdtStateReply | null>("sync_get_crdt_state", { spacePath, relativePath });
export const syncNotifyCrdtUpdate = (relativePath: string, update: number[]) =>
  call<null>("sync_notify_crdt_update", { relativePath, update });
export const saveOfflineCrdtState = (spacePath: string, relativePath: string, update: number[]) =>
  invoke<null>("save_offline_crdt_state", { spacePath, relativePath, update });
export const syncNotifyAwareness = (relativePath: string, update: number[]) =>
  invoke<null>("sync_notify_awareness", { relativePath, update });
export interface DiscoveredPeer {
  peer_id: string;
  short_name: string;
  device_name: string | null;
  user_label: string | null;
  user_handle?: string | null;
  user_name?: string | null;
}
export const getDeviceName = () => call<string>("get_device_name");
export const getDiscoveredPeers = () => call<DiscoveredPeer[]>("get_discovered_peers");
export const getConnectedPeers = () => call<string[]>("get_connected_peers");
export const connectToPeer = (peerId: string, isTrusted: boolean) => call<null>("connect_to_peer", { peerId, isTrusted });
export const disconnectPeer = (peerId: string) => call<null>("disconnect_peer", { peerId });
export const respondToPin = (peerId: string, accepted: boolean) => call<null>("respond_to_pin", { peerId, accepted });
export const respondToSpaceOffer = (peerId: string, accepted: boolean, targetPath?: string) =>
  call<null>("respond_to_space_offer", targetPath ? { peerId, accepted, targetPath } : { peerId, accepted });
export const resolveSyncSpacePath = (spaceId: string, spaceName: string, preferredBasePath: string | null) =>
  call<string>("resolve_sync_space_path", { spaceId, spaceName, preferredBasePath });
// What other devices left at the relay for this device while it was away (null: the default relay).
export const syncFetchRelayBlobs = (relayUrl: string | null) => call<null>("sync_fetch_relay_blobs", { relayUrl });
export const storeTier2File = (relativePath: string, absPath: string) =>
  call<null>("store_tier_2_file", { relativePath, absPath });

// Extensions (listing and uninstalling go without the wrapper)
export const storeList = () => call<StoreCatalogue>("store_list");
export const storeInstall = (id: string) => call<unknown>("store_install", { id });
export const setStoreAddress = (address: string | null) => call<null>("set_store_address", { address });
export const runExtension = (name: string, action: string, args: unknown[]) =>
  call<string>("run_extension", { name, action, args });
export const listInstalled = () => invoke<InstalledManifest[]>("list_installed");
export const uninstallExtension = (id: string) => invoke<null>("uninstall_extension", { id });
export const vnssExecute = (verb: string, filepath: string, args: Record<string, unknown>) =>
  invoke<unknown>("vnss_execute", { verb, filepath, args });

// Identity (without the wrapper)
export const getUserIdentity = () => invoke<UserIdentity | null>("get_user_identity");
export const registerUserIdentity = (input: string | null) => invoke<UserIdentity>("register_user_identity", { input });
export const resetUserIdentity = () => invoke<null>("reset_user_identity");
export const updateUserIdentityLabel = (label: string) => invoke<UserIdentity>("update_user_identity_label", { label });
