// Peers and pairing: the sync store fed by the program's sync events, scanning, sharing a space
// with a peer, the PIN and space-offer answers, and peers' file errors.
import { createEffect, createRoot, on } from "solid-js";
import { createStore, produce } from "solid-js/store";
import * as cmd from "../lib/commands";
import { diagnostic } from "../lib/diagnostics";
import { errorText } from "../lib/errors";
import { listen } from "../shell/core";
import { preferences } from "./preferences";
import { showToast } from "./toast";
import { activeSpace, mountSpace, spacesStore, startSyncForActiveSpace } from "./spaces";
import { onPeerAwareness, onPeerCrdtUpdate, type PeerAwareness } from "./live";
import { ui } from "./ui";

export interface PinRequest {
  peer_id: string;
  short_name: string;
  pin: string;
}
export interface SpaceOffer {
  peer_id: string;
  space_id: string;
  space_name: string;
  short_name: string;
  file_count: number;
  total_size: number;
}

export interface SyncStoreState {
  discoveredPeers: cmd.DiscoveredPeer[];
  pendingPin: PinRequest | null;
  pendingOffer: SpaceOffer | null;
  trustedPeers: string[];
  connectedPeers: string[];
  connectingPeers: string[];
  syncActive: boolean;
  scanning: boolean;
  panelOpen: boolean;
  deviceName: string | null;
  mode: "host" | "guest" | null;
  busy: "starting" | "stopping" | null;
  message: string | null;
}

const [state, setState] = createStore<SyncStoreState>({
  discoveredPeers: [],
  pendingPin: null,
  pendingOffer: null,
  trustedPeers: [],
  connectedPeers: [],
  connectingPeers: [],
  syncActive: false,
  scanning: false,
  panelOpen: false,
  deviceName: null,
  mode: null,
  busy: null,
  message: null,
});
export const syncStore = { state, setState };

const addId = (list: string[], id: string) => (list.includes(id) ? list : [...list, id]);
const dropId = (list: string[], id: string) => list.filter((x) => x !== id);

// The name shown for a peer, and the one in the Network Radar.
export const peerName = (p: Partial<cmd.DiscoveredPeer>) => p.user_name || p.user_label || p.device_name || p.short_name || "";
export const radarName = (p: Partial<cmd.DiscoveredPeer>) => p.user_label || p.device_name || p.short_name || "Unknown Peer";

export const RADAR_COLOURS = [
  "#f44336", "#e91e63", "#9c27b0", "#3f51b5", "#2196f3", "#03a9f4", "#009688", "#4caf50",
  "#ff9800", "#ff5722", "#795548", "#607d8b", "#673ab7", "#00bcd4", "#8bc34a",
];
export function radarColour(peerId: string): string {
  let h = 0;
  for (let i = 0; i < peerId.length; i++) {
    const s = (h | 0) << 5;
    h = peerId.charCodeAt(i) + s - h;
  }
  return RADAR_COLOURS[Math.abs(h) % RADAR_COLOURS.length];
}

// Six digits in pairs; any other length as it is.
export const formatPin = (pin: string) => (/^\d{6}$/.test(pin) ? `${pin.slice(0, 2)} · ${pin.slice(2, 4)} · ${pin.slice(4)}` : pin);

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${Number.isInteger(v) ? v : v.toFixed(1).replace(/\.0$/, "")} ${units[i]}`;
}

// Places a peer about the centre: index × 137.5°, 22 % of the view's width away.
// `clear` is the half width and half height that keep a peer's box off this device's box (the two
// boxes' half sizes added): along its direction a peer is moved out until the boxes no longer meet.
export const CLEAR_GAP = 8;
export function peerPlacement(index: number, width: number, clear?: { w: number; h: number }): { x: number; y: number } {
  const a = (index * 137.5 * Math.PI) / 180;
  const c = Math.abs(Math.cos(a));
  const sn = Math.abs(Math.sin(a));
  let r = 0.22 * width;
  if (clear) {
    const needed = Math.min(c > 1e-9 ? (clear.w + CLEAR_GAP) / c : Infinity, sn > 1e-9 ? (clear.h + CLEAR_GAP) / sn : Infinity);
    r = Math.max(r, needed);
  }
  return { x: Math.cos(a) * r, y: Math.sin(a) * r };
}

export const shareDisabled = () => !activeSpace() || ui.homeVisible;

function upsertPeer(p: cmd.DiscoveredPeer, merge: boolean): void {
  if (!p || typeof p.peer_id !== "string") return;
  const i = state.discoveredPeers.findIndex((x) => x.peer_id === p.peer_id);
  if (i < 0) setState("discoveredPeers", (l) => [...l, p]);
  else if (merge) setState("discoveredPeers", i, (old) => ({ ...old, ...p }));
}

export function clearDiscovered(): void {
  setState("discoveredPeers", []);
}

async function ensureSyncActive(): Promise<void> {
  let active = false;
  try {
    active = (await cmd.getSyncStatus()).active;
  } catch {
    active = false;
  }
  if (!active) await startSyncForActiveSpace();
  setState("syncActive", true);
}

export async function scan(): Promise<void> {
  setState({ busy: "starting", message: null });
  try {
    await ensureSyncActive();
    clearDiscovered();
    const [peers, connected] = await Promise.all([cmd.getDiscoveredPeers(), cmd.getConnectedPeers()]);
    for (const p of peers ?? []) upsertPeer(p, true);
    setState("connectedPeers", Array.isArray(connected) ? connected : []);
    setState({ mode: activeSpace() ? "host" : "guest", scanning: true });
  } catch (e) {
    setState("message", "Discovery failed: " + errorText(e, "unknown error"));
  } finally {
    setState("busy", null);
  }
}

export async function stop(): Promise<void> {
  setState({ busy: "stopping", message: null });
  try {
    await cmd.stopSync();
    setState({ scanning: false, syncActive: false });
    clearDiscovered();
  } catch (e) {
    setState("message", "Failed to stop: " + errorText(e, "unknown error"));
  } finally {
    setState("busy", null);
  }
}

export async function connect(peer: cmd.DiscoveredPeer): Promise<void> {
  const trusted = state.trustedPeers.includes(peer.peer_id);
  setState("connectingPeers", (l) => addId(l, peer.peer_id));
  setState("message", null);
  try {
    await ensureSyncActive();
    await cmd.connectToPeer(peer.peer_id, trusted);
  } catch (e) {
    const error = errorText(e, "unknown error");
    if (error.includes("stale network record")) setState("message", `Could not reach ${peerName(peer)}. They may have closed the app or disconnected.`);
    else if (error.includes("rejected")) setState("message", "Connection was rejected.");
    else setState("message", "Connection failed: " + error);
  } finally {
    setState("connectingPeers", (l) => dropId(l, peer.peer_id));
  }
}

export async function disconnect(peer: cmd.DiscoveredPeer): Promise<void> {
  try {
    await cmd.disconnectPeer(peer.peer_id);
  } catch (e) {
    console.error("[SYNC] could not disconnect", peer.peer_id, e);
  }
}

export async function answerPin(accepted: boolean): Promise<void> {
  const pin = state.pendingPin;
  if (!pin) return;
  setState("pendingPin", null);
  if (accepted) setState("trustedPeers", (l) => addId(l, pin.peer_id));
  try {
    await cmd.respondToPin(pin.peer_id, accepted);
  } catch (e) {
    console.error("[SYNC] could not answer the PIN:", e);
  }
}

export async function offerTargetPath(offer: SpaceOffer): Promise<string> {
  try {
    return await cmd.resolveSyncSpacePath(offer.space_id, offer.space_name, preferences.defaultSpaceLocation);
  } catch {
    return "";
  }
}

export async function acceptOffer(offer: SpaceOffer, targetPath: string): Promise<void> {
  try {
    await cmd.respondToSpaceOffer(offer.peer_id, true, targetPath || undefined);
    if (state.pendingOffer?.peer_id === offer.peer_id) setState("pendingOffer", null);
  } catch (e) {
    showToast("error", errorText(e, `Could not accept "${offer.space_name}".`), 8000);
  }
}

export async function declineOffer(offer: SpaceOffer): Promise<void> {
  try {
    await cmd.respondToSpaceOffer(offer.peer_id, false);
  } catch (e) {
    showToast("warning", errorText(e, "Declined, but the other device may not have been told."), 6000);
  } finally {
    if (state.pendingOffer?.peer_id === offer.peer_id) setState("pendingOffer", null);
  }
}

export async function onSpaceAcquired(spacePath: string): Promise<void> {
  try {
    await mountSpace(spacePath);
  } catch (e) {
    const error = errorText(e, "unknown error");
    diagnostic("error", "SPACE-JOIN-FAILED", { space_path: spacePath, error });
    showToast("error", `Joined a space in ${spacePath}, but it could not be opened: ${error}`, 10000);
  }
}

// Peers' file errors for the active space: one toast per operation and path within 10 s.
const FILE_ERROR_WINDOW_MS = 10000;
const lastFileError = new Map<string, number>();
const VERBS: Record<string, string> = {
  write: "save",
  rename: "rename",
  delete: "delete",
  "create folder": "create the folder",
  create_folder: "create the folder",
  "rename folder": "rename the folder",
  rename_folder: "rename the folder",
  "delete folder": "delete the folder",
  delete_folder: "delete the folder",
};
export function fileErrorText(op: string, path: string, error: string): string {
  if (op === "read" || op === "encode" || op === "send") return `Could not send "${path}" to a peer: ${error}`;
  return `Could not ${VERBS[op] ?? "apply a change to"} "${path}" from a peer: ${error}`;
}
export function onFileError(p: { space_id: string; relative_path: string; op: string; error: string }, now = Date.now()): void {
  if (!p || p.space_id !== spacesStore.state.activeSpaceId) return;
  const key = p.op + "\u0000" + p.relative_path;
  const last = lastFileError.get(key);
  if (last !== undefined && now - last < FILE_ERROR_WINDOW_MS) return;
  lastFileError.set(key, now);
  showToast("error", fileErrorText(p.op, p.relative_path, p.error), 10000);
}

// At start: the device name, then the peers and the status asked together.
export async function seedSyncStore(): Promise<void> {
  try {
    setState("deviceName", await cmd.getDeviceName());
  } catch (e) {
    diagnostic("warn", "DEVICE-NAME-FAILED", { error: errorText(e, "") });
    setState("deviceName", "Unknown Device");
  }
  try {
    const [peers, connected, status] = await Promise.all([cmd.getDiscoveredPeers(), cmd.getConnectedPeers(), cmd.getSyncStatus()]);
    for (const p of peers ?? []) upsertPeer(p, true);
    setState("connectedPeers", Array.isArray(connected) ? connected : []);
    setState("syncActive", !!status?.active);
  } catch (e) {
    diagnostic("warn", "SYNC-SEED-FAILED", { error: errorText(e, "") });
  }
}

// Fetches what other devices left at the relay for this one. Requests made while a fetch runs
// are served by one more fetch after it, so a peer's session that begins meanwhile is not missed.
let relayFetch: Promise<void> | null = null;
let sessionActive = false;
let relayFetchAgain = false;
export function fetchRelayBlobs(): Promise<void> {
  if (relayFetch) {
    relayFetchAgain = true;
    return relayFetch;
  }
  relayFetch = (async () => {
    do {
      relayFetchAgain = false;
      try {
        await cmd.syncFetchRelayBlobs(preferences.customRelayUrl);
      } catch (e) {
        diagnostic("warn", "SYNC-RELAY-FETCH-FAILED", { error: errorText(e, "unknown error") });
      }
    } while (relayFetchAgain);
  })().finally(() => {
    relayFetch = null;
  });
  return relayFetch;
}

export function startSyncHandlers(): void {
  // Switching spaces clears the discovered peers.
  createRoot(() => createEffect(on(() => spacesStore.state.activeSpaceId, clearDiscovered, { defer: true })));
  const onSync = <T>(event: string, fn: (p: T) => void) =>
    listen<T>(event, (p) => {
      console.debug("[SYNC] " + event, p);
      fn(p);
    });
  onSync<cmd.DiscoveredPeer>("sync-peer-discovered", (p) => upsertPeer(p, false));
  onSync<cmd.DiscoveredPeer>("sync-peer-updated", (p) => upsertPeer(p, true));
  onSync<{ peer_id: string }>("sync-peer-expired", (p) => setState("discoveredPeers", (l) => l.filter((x) => x.peer_id !== p?.peer_id)));
  onSync<PinRequest>("sync-pin-verify", (p) => setState("pendingPin", p));
  onSync<SpaceOffer>("sync-space-offer", (p) => setState("pendingOffer", p));
  onSync<{ peer_id: string }>("sync-peer-connected", (p) => {
    if (!p?.peer_id) return;
    setState("connectedPeers", (l) => addId(l, p.peer_id));
    void fetchRelayBlobs();
  });
  onSync<{ peer_id: string }>("sync-peer-disconnected", (p) => p?.peer_id && setState("connectedPeers", (l) => dropId(l, p.peer_id)));
  onSync<{ active: boolean }>("sync-status-changed", (p) => {
    // A session that starts fetches what was left for this device meanwhile.
    if (p?.active && !sessionActive) void fetchRelayBlobs();
    sessionActive = !!p?.active;
    setState(
      produce((s) => {
        s.syncActive = !!p?.active;
        if (!p?.active) s.scanning = false;
      }),
    );
  });
  onSync<{ space_path: string }>("sync-space-acquired", (p) => void onSpaceAcquired(p?.space_path ?? ""));
  onSync<{ space_id: string; relative_path: string; op: string; error: string }>("sync-file-error", (p) => onFileError(p));
  listen<{ space_id: string; relative_path: string; update: number[]; replaced_with: string | null }>("sync-crdt-update", (p) => void onPeerCrdtUpdate(p));
  listen<PeerAwareness>("sync-crdt-awareness", (p) => onPeerAwareness(p));
}
