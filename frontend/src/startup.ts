// Start-up, opening handed paths, the file and sync event handlers, and the exit.
import * as cmd from "./lib/commands";
import { errorText } from "./lib/errors";
import { basename, isLargeFile, relativeTo } from "./lib/paths";
import { readText } from "./lib/storage";
import { inShell, listen } from "./shell/core";
import { preferences, setPreference } from "./stores/preferences";
import { setUi, ui } from "./stores/ui";
import { showToast } from "./stores/toast";
import { ask } from "./stores/dialog";
import { fileStore, migrateOldSession, onDeleted, onFileCreated, onFileModified, onPeerFileUpdated, onRenamed } from "./stores/files";
import { activeSpace, LAST_SPACE_KEY, resumeSyncForActiveSpace, spacesStore, triggerFileListRefresh } from "./stores/spaces";
import { userIdentityStore } from "./stores/identity";
import * as ext from "./stores/extensions";
import { coreApps } from "./extensions/core";
import { seedSyncStore, startSyncHandlers } from "./stores/sync";
import { extensionContext } from "./extensions/context";

// Start-up does not wait for the extensions, but opening a file does: the extension that edits it
// is chosen as the tab opens, and a board handed over at launch must not open as text.
let extensionsLoaded: Promise<void> = Promise.resolve();
// The blank tab that start-up opens when there is nothing else to show; the first file opened
// afterwards takes its place while it is still untouched.
let blankAtStart: string | null = null;

export async function initExtensions(): Promise<void> {
  if (inShell()) await ext.refreshInstalled();
  for (const def of coreApps()) ext.register(def, extensionContext);
  if (inShell()) await ext.loadAllInstalled(extensionContext);
}

// A core-app link ("vorn://" + app + "/?path=" + the encoded path, as the console prints it)
// names the file to open; null for anything else.
export function linkedPath(arg: string): string | null {
  if (!arg.startsWith("vorn://")) return null;
  try {
    const path = new URL(arg).searchParams.get("path");
    return path && path.length > 0 ? path : null;
  } catch {
    return null;
  }
}

// Folders become spaces (only while the home screen shows), files open as tabs; large binary
// files go to large-file sync when they lie in the active space. Core-app links open their file.
export async function openPaths(args: string[]): Promise<void> {
  await extensionsLoaded;
  const wasHome = ui.homeVisible;
  let openedFile = false;
  for (const arg of args) {
    const path = arg.startsWith("vorn:") ? linkedPath(arg) : arg;
    if (path === null) {
      showToast("warning", `Vorn cannot open the link "${arg}".`, 6000);
      continue;
    }
    try {
      let isFolder = false;
      try {
        await cmd.listDirectory(path);
        isFolder = true;
      } catch {
        /* a file */
      }
      if (isFolder) {
        if (!ui.homeVisible) continue;
        try {
          await spacesStore.initAndMountSpace(path);
        } catch (e) {
          showToast("error", errorText(e, `Could not open "${path}" as a space.`), 8000);
        }
        continue;
      }
      if (fileStore.state.tabs.some((t) => t.path === path.replace(/\\/g, "/"))) {
        await fileStore.openFile(path);
        continue;
      }
      if (isLargeFile(path)) {
        const s = activeSpace();
        const rel = s ? relativeTo(s.path, path) : null;
        if (!s || rel === null || rel === "") {
          showToast("warning", "Binary files must be inside a space to be synced.", 6000);
          continue;
        }
        setUi("syncStatusText", "Chunking large file...");
        try {
          await cmd.storeTier2File(rel, path);
          setUi("syncStatusText", "Sync complete");
          setTimeout(() => setUi("syncStatusText", ""), 2000);
        } catch (e) {
          setUi("syncStatusText", "");
          showToast("error", `Could not sync "${rel}": ${errorText(e, "unknown error")}`, 8000);
        }
        continue;
      }
      if (await fileStore.openFile(path)) openedFile = true;
    } catch {
      /* one path's failure does not stop the others */
    }
  }
  if (wasHome) setUi("homeVisible", false);
  const blank = openedFile && blankAtStart ? fileStore.state.tabs.find((t) => t.id === blankAtStart) : undefined;
  if (openedFile) blankAtStart = null;
  if (blank && blank.path === null && blank.content === "" && blank.savedContent === "") await fileStore.closeTab(blank.id);
}

// The watcher names paths relative to the watched (active) space; the commands name them in full.
export function eventPath(p: unknown, spacePath: string | null = activeSpace()?.path ?? null): string {
  if (typeof p !== "string") return "";
  const absolute = p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("\\\\");
  if (absolute || !spacePath || p === "") return p;
  return spacePath.replace(/[\\/]+$/, "") + "/" + p;
}

function startEventHandlers(): void {
  const path = (p: unknown) => eventPath(p);
  listen("workspace-file-modified", (p) => void onFileModified(path(p)));
  listen("workspace-file-created", (p) => onFileCreated(path(p), false));
  listen("workspace-folder-created", (p) => onFileCreated(path(p), true));
  listen("workspace-file-deleted", (p) => onDeleted(path(p), false));
  listen("workspace-folder-deleted", (p) => onDeleted(path(p), true));
  listen<{ oldPath: string; newPath: string }>("workspace-file-renamed", (p) => onRenamed(path(p.oldPath), path(p.newPath), false));
  listen<{ oldPath: string; newPath: string }>("workspace-folder-renamed", (p) => onRenamed(path(p.oldPath), path(p.newPath), true));
  startSyncHandlers();
  listen<{ space_id: string; relative_path: string; content: string }>("sync-file-updated", (p) =>
    onPeerFileUpdated(p.space_id, p.relative_path, p.content),
  );
  for (const e of ["sync-file-created", "sync-file-deleted", "sync-file-renamed", "sync-folder-created", "sync-folder-deleted", "sync-folder-renamed"]) {
    listen<{ space_id: string }>(e, (p) => {
      if (p?.space_id === spacesStore.state.activeSpaceId) triggerFileListRefresh();
    });
  }
}

let switching = false;
export const isSwitching = () => switching || spacesStore.state.switching;

export async function start(): Promise<void> {
  try {
    await startSteps();
  } catch (e) {
    console.error("start-up failed:", e);
  } finally {
    // The splash covers the first 800 ms.
    setTimeout(() => setUi("initializing", false), 800);
  }
}

async function startSteps(): Promise<void> {
  extensionsLoaded = initExtensions().catch((e) => console.error("could not initialise the extensions:", e));
  migrateOldSession();
  startEventHandlers();
  if (inShell()) {
    const { onDragDrop } = await import("./shell/webview");
    onDragDrop((e) => {
      if (e.type === "enter") setUi("dragOverlay", ui.homeVisible ? "Drop folder to create space" : "Drop files to open");
      else if (e.type === "leave") setUi("dragOverlay", null);
      else if (e.type === "drop") {
        setUi("dragOverlay", null);
        void openPaths(e.paths);
      }
    });
    listen<string[]>("open-paths", (paths) => void openPaths(Array.isArray(paths) ? paths : []));
    void seedSyncStore();
    if (preferences.defaultSpaceLocation === null) {
      try {
        const { documentDir, join } = await import("./shell/webview");
        setPreference("defaultSpaceLocation", await join(await documentDir(), "Vorn"));
      } catch (e) {
        console.error("could not resolve the Documents folder:", e);
      }
    }
  }
  await userIdentityStore.loadIdentity();
  await spacesStore.loadSpaces();
  const last = readText(LAST_SPACE_KEY);
  switching = true;
  try {
    if (last && last !== "general" && spacesStore.state.spaces.some((s) => s.id === last)) {
      spacesStore.setActiveSpace(last);
      const s = activeSpace();
      if (s) await cmd.watchSpace(s.path, s.id).catch((e) => console.error("could not watch the space:", e));
    }
    await extensionsLoaded;
    const restored = preferences.rememberOpenFiles && (await fileStore.restoreSession(spacesStore.state.activeSpaceId));
    if (!restored) {
      if (spacesStore.state.spaces.length > 0) setUi("homeVisible", true);
      // A file handed over at launch ("open-paths") may have opened meanwhile.
      else if (fileStore.state.tabs.length === 0) blankAtStart = fileStore.newUntitled().id;
    }
  } finally {
    switching = false;
  }
  if (inShell()) await resumeSyncForActiveSpace();
}

// Leaving: ask when unsaved work would be lost, save the session and the last space.
export async function requestExit(): Promise<void> {
  const losing = fileStore.state.tabs.some(
    (t) =>
      fileStore.isDirty(t) &&
      ((t.path === null && !preferences.maintainUnsavedNewFiles) || (t.path !== null && !preferences.maintainUnsavedEditsForSaved)),
  );
  if (losing) {
    const a = await ask("Unsaved Changes", "You have unsaved changes that will not be preserved. Are you sure you want to exit?", [
      { label: "Cancel", value: "cancel" },
      { label: "Discard & Exit", value: "exit", danger: true },
    ]);
    if (a !== "exit") return;
  }
  fileStore.saveSession(spacesStore.state.activeSpaceId);
  try {
    localStorage.setItem(LAST_SPACE_KEY, spacesStore.state.activeSpaceId ?? "general");
  } catch {
    /* ignored */
  }
  if (inShell()) {
    const w = await import("./shell/window");
    await w.destroy().catch(() => {});
  }
}

export const fileName = basename;
