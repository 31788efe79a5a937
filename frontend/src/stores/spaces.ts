// The spaces list, the active space and switching.
import { createStore, reconcile } from "solid-js/store";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import { diagnostic } from "../lib/diagnostics";
import { basename } from "../lib/paths";
import { readJson, remove, write } from "../lib/storage";
import { inShell } from "../shell/core";
import { preferences } from "./preferences";
import { setUi } from "./ui";
import { fileStore } from "./files";

export interface Space extends cmd.SpaceSummary {
  description: string;
  color?: string;
}

interface SpacesState {
  spaces: Space[];
  activeSpaceId: string | null;
  loading: boolean;
  switching: boolean;
}

const [state, setState] = createStore<SpacesState>({ spaces: [], activeSpaceId: null, loading: true, switching: false });

export const LAST_SPACE_KEY = "vorn-last-space";
const DESC_KEY = "vorn-space-desc";

function extend(s: cmd.SpaceSummary): Space {
  const desc = readJson<Record<string, string>>(DESC_KEY, {});
  const color = s.color ?? (s.icon?.startsWith("#") ? s.icon : undefined);
  return { ...s, description: typeof desc?.[s.id] === "string" ? desc[s.id] : "", color };
}

export async function loadSpaces(): Promise<void> {
  if (!inShell()) {
    setState("loading", false);
    return;
  }
  try {
    const list = await cmd.listSpaces();
    // Entries keep their objects across listings (by id), so what shows them is not drawn anew.
    setState("spaces", reconcile(list.map(extend), { key: "id" }));
  } catch (e) {
    console.error("could not list the spaces:", e);
  } finally {
    setState("loading", false);
  }
}
export const refreshSpaces = loadSpaces;

export const activeSpace = (): Space | null => state.spaces.find((s) => s.id === state.activeSpaceId) ?? null;

export function setActiveSpace(id: string | null): void {
  setState("activeSpaceId", id);
}

export function triggerFileListRefresh(): void {
  setUi("fileListRefresh", (n) => n + 1);
}

async function syncActive(): Promise<boolean> {
  try {
    return (await cmd.getSyncStatus()).active;
  } catch {
    return false;
  }
}

export async function startSyncForActiveSpace(): Promise<void> {
  const s = activeSpace();
  try {
    await cmd.startSpaceSync({
      spaceId: s?.id ?? null,
      spaceName: s?.name ?? null,
      spacePath: s?.path ?? null,
      relayUrl: preferences.customRelayUrl,
    });
  } catch (e) {
    console.error("[SYNC] Failed to start sync for the space:", e);
  }
}

// At launch: a space recorded as synced with paired devices takes up sync again, as switching to
// it would (its session redials the paired devices).
export async function resumeSyncForActiveSpace(): Promise<void> {
  const s = activeSpace();
  if (!s || s.paired_count === 0 || (await syncActive())) return;
  await startSyncForActiveSpace();
}

export async function switchSpace(id: string | null): Promise<void> {
  if (state.switching) return;
  setState("switching", true);
  let restartSync = false;
  try {
    const old = activeSpace();
    if (old) {
      fileStore.saveLayout(old.id);
      await cmd.unwatchSpace(old.id).catch((e) => diagnostic("warn", "UNWATCH-FAILED", { spaceId: old.id, error: errorText(e, "") }));
    }
    if (await syncActive()) {
      await cmd.stopSync().catch(() => {});
      restartSync = true;
    }
    fileStore.clearAll();
    setState("activeSpaceId", id);
    const next = activeSpace();
    if (next) await cmd.watchSpace(next.path, next.id).catch((e) => console.error("could not watch the space:", e));
    await fileStore.restoreLayout(id);
    // The space's folder in a folder-browser tab, active only when nothing else is open.
    if (next && preferences.autoOpenFolderBrowser) fileStore.openFolderTab(next.path, false);
    write(LAST_SPACE_KEY, id ?? "general");
    setUi("homeVisible", false);
  } finally {
    setState("switching", false);
  }
  const next = activeSpace();
  if (restartSync || (next && next.paired_count > 0 && !(await syncActive()))) await startSyncForActiveSpace();
}

export async function closeSpace(): Promise<void> {
  const s = activeSpace();
  if (!s) return;
  fileStore.saveSession(s.id);
  await cmd.unwatchSpace(s.id).catch((e) => diagnostic("warn", "UNWATCH-FAILED", { spaceId: s.id, error: errorText(e, "") }));
  fileStore.closeBelow(s.path);
  setState("activeSpaceId", null);
  remove(LAST_SPACE_KEY);
}

export async function createSpace(location: string, typedName: string, folderName: string): Promise<void> {
  void typedName;
  const created = await cmd.createSpace(location, folderName);
  await refreshSpaces();
  await switchSpace(created.id);
}

export async function mountSpace(folder: string): Promise<Space> {
  const s = await cmd.mountSpace(folder);
  await refreshSpaces();
  await switchSpace(s.id);
  return extend(s);
}

// Adopt a folder: mount it, else make it a space first and mount it then.
export async function initAndMountSpace(folder: string): Promise<Space> {
  try {
    return await mountSpace(folder);
  } catch (mountError) {
    const mountText = errorText(mountError, "");
    diagnostic("debug", "SPACE-MOUNT-PROBE-FAILED", { folderPath: folder, error: mountText });
    try {
      await cmd.initWorkspace(folder, basename(folder) || "Space");
    } catch (initError) {
      throw new Error(
        `${errorText(initError, "could not initialize the folder")} (mounting it as an existing space first failed with: ${mountText})`,
      );
    }
    return await mountSpace(folder);
  }
}

export async function unmountSpace(id: string): Promise<void> {
  const s = state.spaces.find((x) => x.id === id);
  if (s) fileStore.closeBelow(s.path);
  await cmd.unmountSpace(id);
  await cmd.unwatchSpace(id).catch((e) => diagnostic("warn", "UNWATCH-FAILED", { spaceId: id, error: errorText(e, "") }));
  await refreshSpaces();
  if (state.activeSpaceId === id) {
    setState("activeSpaceId", null);
    await switchSpace(state.spaces[0]?.id ?? null);
  }
}

export async function updateSpace(a: { id: string; name?: string; icon?: string; description?: string; color?: string }) {
  if (a.description !== undefined) {
    const desc = readJson<Record<string, string>>(DESC_KEY, {});
    write(DESC_KEY, JSON.stringify({ ...(desc && typeof desc === "object" ? desc : {}), [a.id]: a.description }));
  }
  await cmd.updateSpace({ spaceId: a.id, name: a.name, icon: a.icon ?? a.color, description: a.description, color: a.color });
  await refreshSpaces();
}

export const spacesStore = {
  state,
  loadSpaces,
  refreshSpaces,
  setActiveSpace,
  switchSpace,
  resumeSyncForActiveSpace,
  closeSpace,
  startSyncForActiveSpace,
  createSpace,
  mountSpace,
  initAndMountSpace,
  unmountSpace,
  updateSpace,
  triggerFileListRefresh,
  activeSpace,
};
