// The active space's Trash: its listing, the retention setting, announcing what peers deleted,
// and restoring, deleting for good and emptying.
import { createEffect, createRoot, on } from "solid-js";
import { createStore, reconcile } from "solid-js/store";
import { call } from "../lib/commands";
import { diagnostic } from "../lib/diagnostics";
import { errorText } from "../lib/errors";
import { listen } from "../shell/core";
import { ask } from "./dialog";
import { showToast } from "./toast";
import { activeSpace } from "./spaces";

export interface TrashEntry {
  id: string;
  kind?: "file" | "folder";
  original?: string;
  cause?: string;
  by?: { label?: string; peer?: string };
  deleted_at?: number;
  size?: number;
}

export interface Retention {
  max_age_days: number;
  max_bytes: number;
}

export const GIB = 1024 * 1024 * 1024;
export const DEFAULT_RETENTION: Retention = { max_age_days: 30, max_bytes: GIB };
export const BATCH_MS = 1500;
export const AGE_CHOICES = [7, 14, 30, 90, 365];
export const SIZE_CHOICES: [string, number][] = [
  ["256 MB", 2 ** 28],
  ["512 MB", 2 ** 29],
  ["1 GB", 2 ** 30],
  ["5 GB", 5 * 2 ** 30],
  ["10 GB", 10 * 2 ** 30],
];

// ---- texts -----------------------------------------------------------------------------------

export const normalizeSpacePath = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "");
export const sameSpacePath = (a: string | null | undefined, b: string | null | undefined) =>
  a != null && b != null && normalizeSpacePath(a) === normalizeSpacePath(b);

export const entryName = (e: TrashEntry): string | null => (e.original ? e.original.slice(e.original.lastIndexOf("/") + 1) : null);

// The name the Network Radar shows for a peer id; the sync screens install it.
let peerName: (peer: string) => string | null = () => null;
export function setPeerNameLookup(fn: (peer: string) => string | null): void {
  peerName = fn;
}

function whoOf(e: TrashEntry): string {
  if (e.by?.label) return e.by.label;
  if (e.by?.peer) return peerName(e.by.peer) ?? "";
  return "";
}

export function causeText(e: TrashEntry): string {
  switch (e.cause) {
    case "peer-delete":
    case "peer-folder-delete": {
      const who = whoOf(e);
      return who ? `Deleted on ${who}` : "Deleted on another device";
    }
    case "local-delete":
    case "local-folder-delete":
      return "Deleted here";
    case "cli-folder-delete":
      return "Deleted from the command line";
    case "conflict-resolved":
      return "Conflict copy you set aside";
    default:
      return "Its record cannot be read";
  }
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"} ago`;

export function ageText(deletedAt: number, now = Date.now()): string {
  const minutes = Math.floor((now - deletedAt) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return plural(minutes, "minute");
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return plural(hours, "hour");
  const days = Math.floor(hours / 24);
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  return new Date(deletedAt).toLocaleDateString();
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function retentionSizeText(bytes: number): string {
  const gib = bytes / GIB;
  if (gib >= 1) return `${Number.isInteger(gib) ? gib : gib.toFixed(1)} GB`;
  return `${Math.round(bytes / (1024 * 1024))} MB`;
}

export const retentionLine = (r: Retention) =>
  `Kept on this device only, for ${r.max_age_days} days or up to ${retentionSizeText(r.max_bytes)}.`;

export function detailLine(e: TrashEntry, now = Date.now()): string {
  const parts: string[] = [];
  if (e.original) {
    const slash = e.original.lastIndexOf("/");
    parts.push(slash < 0 ? "Top of the space" : e.original.slice(0, slash));
  }
  parts.push(causeText(e));
  if (typeof e.deleted_at === "number") parts.push(ageText(e.deleted_at, now));
  if (typeof e.size === "number") parts.push(sizeText(e.size));
  return parts.filter((p) => p !== "").join(" · ");
}

export function announcementText(entries: TrashEntry[]): string {
  const names = entries.map(whoOf);
  const who = names.length > 0 && names[0] !== "" && names.every((n) => n === names[0]) ? names[0] : "Another device";
  let what: string;
  if (entries.length === 1) what = `"${entryName(entries[0]) ?? "an item"}"`;
  else if (entries.every((e) => e.kind === "file")) what = `${entries.length} files`;
  else if (entries.every((e) => e.kind === "folder")) what = `${entries.length} folders`;
  else what = `${entries.length} items`;
  return `${who} deleted ${what} — moved to Trash`;
}

export const emptyQuestion = (count: number) =>
  (count === 1 ? "The item is" : `All ${count} items are`) + " deleted for good from this device. Your other devices keep their own Trash.";

// ---- the store -------------------------------------------------------------------------------

interface TrashState {
  entries: TrashEntry[];
  retention: Retention;
  panelOpen: boolean;
}

const [state, setState] = createStore<TrashState>({ entries: [], retention: { ...DEFAULT_RETENTION }, panelOpen: false });

let lastListedSpace: string | null = null;
let lastListedIds = new Set<string>();
let pending: { spacePath: string; entries: TrashEntry[] } | null = null;
let batchTimer: ReturnType<typeof setTimeout> | null = null;

const activePath = () => activeSpace()?.path ?? null;

function announcePending(): void {
  if (batchTimer) clearTimeout(batchTimer);
  batchTimer = null;
  const batch = pending;
  pending = null;
  if (!batch || batch.entries.length === 0) return;
  showToast("info", announcementText(batch.entries), 12000, {
    label: "Restore",
    run: () => {
      void (async () => {
        for (const e of batch.entries) await restoreFromTrash(batch.spacePath, e.id);
      })();
    },
  });
}

export async function listTrash(spacePath: string): Promise<void> {
  let answer: TrashEntry[];
  try {
    answer = await call<TrashEntry[]>("trash_list", { spacePath });
  } catch (e) {
    diagnostic("warn", "TRASH-LIST-FAILED", { spacePath, error: errorText(e, "unknown error") });
    return;
  }
  if (!Array.isArray(answer) || !sameSpacePath(activePath(), spacePath)) return;
  const fresh = lastListedSpace !== null && sameSpacePath(lastListedSpace, spacePath) ? answer.filter((e) => !lastListedIds.has(e.id)) : [];
  lastListedSpace = spacePath;
  lastListedIds = new Set(answer.map((e) => e.id));
  setState("entries", reconcile(answer, { key: "id" }));
  const byPeer = fresh.filter((e) => e.cause === "peer-delete" || e.cause === "peer-folder-delete");
  if (byPeer.length === 0) return;
  if (pending && !sameSpacePath(pending.spacePath, spacePath)) announcePending();
  if (!pending) pending = { spacePath, entries: [] };
  pending.entries.push(...byPeer);
  if (batchTimer) clearTimeout(batchTimer);
  batchTimer = setTimeout(announcePending, BATCH_MS);
}

export async function restoreFromTrash(spacePath: string, id: string): Promise<void> {
  try {
    const name = await call<string>("trash_restore", { spacePath, id });
    if (typeof name === "string" && name.includes("(restored")) showToast("info", `Restored as "${name}": the name was taken.`);
  } catch (e) {
    showToast("error", `Could not restore it: ${errorText(e, "unknown error")}`, 8000);
  }
}

// After the person moved `relPath` to the Trash here: a toast that says so, whose Undo puts the
// newest entry for that path back. Without a readable entry the toast has no Undo.
export async function offerUndoDelete(spacePath: string, relPath: string): Promise<void> {
  const name = relPath.slice(relPath.lastIndexOf("/") + 1);
  let entry: TrashEntry | undefined;
  try {
    const listed = await call<TrashEntry[]>("trash_list", { spacePath });
    entry = (Array.isArray(listed) ? listed : [])
      .filter((e) => e.original === relPath && (e.cause === "local-delete" || e.cause === "local-folder-delete"))
      .sort((a, b) => (b.deleted_at ?? 0) - (a.deleted_at ?? 0))[0];
  } catch (e) {
    diagnostic("warn", "TRASH-LIST-FAILED", { spacePath, error: errorText(e, "unknown error") });
  }
  const id = entry?.id;
  showToast("info", `"${name}" moved to Trash`, 8000, id ? { label: "Undo", run: () => void restoreFromTrash(spacePath, id) } : undefined);
}

export async function deleteFromTrashForever(spacePath: string, id: string): Promise<void> {
  const entry = state.entries.find((e) => e.id === id);
  const name = entry ? (entryName(entry) ?? "Unreadable entry") : "this item";
  const answer = await ask(`Delete "${name}" forever?`, "It leaves this device’s Trash and cannot be restored.", [
    { label: "Cancel", value: "cancel" },
    { label: "Delete forever", value: "delete", danger: true },
  ]);
  if (answer !== "delete") return;
  try {
    await call<null>("trash_purge", { spacePath, id });
  } catch (e) {
    showToast("error", `Could not delete it: ${errorText(e, "unknown error")}`, 8000);
  }
}

export async function emptyTrash(spacePath: string): Promise<void> {
  const answer = await ask("Empty the Trash?", emptyQuestion(state.entries.length), [
    { label: "Cancel", value: "cancel" },
    { label: "Empty Trash", value: "empty", danger: true },
  ]);
  if (answer !== "empty") return;
  try {
    await call<unknown>("trash_empty", { spacePath });
  } catch (e) {
    showToast("error", `Could not empty the Trash: ${errorText(e, "unknown error")}`, 8000);
  }
}

export async function setRetention(patch: Partial<Retention>): Promise<void> {
  try {
    const next = await call<Retention>("set_trash_retention", { retention: { ...state.retention, ...patch } });
    if (next && typeof next.max_age_days === "number" && typeof next.max_bytes === "number") setState("retention", next);
  } catch (e) {
    showToast("error", `The trash setting was not saved: ${errorText(e, "unknown error")}`, 8000);
  }
}

let stopAll: (() => void) | null = null;

// Listens for trash changes, asks the retention once and follows the active space.
export function startTrashStore(): void {
  if (stopAll) return;
  const unlisten = listen<{ spacePath?: string }>("workspace-trash-changed", (p) => {
    const path = p?.spacePath;
    if (typeof path === "string" && sameSpacePath(activePath(), path)) void listTrash(activePath()!);
  });
  call<Retention>("trash_retention")
    .then((r) => {
      if (r && typeof r.max_age_days === "number" && typeof r.max_bytes === "number") setState("retention", r);
    })
    .catch(() => {});
  const dispose = createRoot((dispose) => {
    createEffect(
      on(activePath, (path) => {
        announcePending();
        lastListedSpace = null;
        lastListedIds = new Set();
        setState("entries", []);
        if (path) void listTrash(path);
      }),
    );
    return dispose;
  });
  stopAll = () => {
    unlisten();
    dispose();
    if (batchTimer) clearTimeout(batchTimer);
    batchTimer = null;
    pending = null;
  };
}

export function stopTrashStore(): void {
  stopAll?.();
  stopAll = null;
}

export const setTrashPanelOpen = (open: boolean) => setState("panelOpen", open);

export const trashStore = {
  state,
  listTrash,
  restoreFromTrash,
  offerUndoDelete,
  deleteFromTrashForever,
  emptyTrash,
  setRetention,
  start: startTrashStore,
  stop: stopTrashStore,
  setPanelOpen: setTrashPanelOpen,
};
