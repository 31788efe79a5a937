// Open tabs, their panes, saving, the session record and the answers to changes on disk.
import { batch } from "solid-js";
import { createStore, produce, reconcile } from "solid-js/store";
import * as Y from "yjs";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import { diagnostic } from "../lib/diagnostics";
import { basename, extensionOf, firstFreeName, relativeTo, normalise, untitledName } from "../lib/paths";
import { decideAsking } from "../lib/diskChange";
import { NotifyThrottle, type Verb } from "../lib/notifyThrottle";
import * as P from "../lib/panes";
import { readJson, readText, remove, write } from "../lib/storage";
import { preferences } from "./preferences";
import { showToast } from "./toast";
import { ask } from "./dialog";
import { activeSpace, spacesStore, triggerFileListRefresh } from "./spaces";
import { extensionFor, persistenceOf } from "./extensions";
import * as live from "./live";
import { setTextByDiff } from "../lib/liveDoc";
import { docFor, type TabDoc } from "./live";
import { folderMoved } from "./tree";
export { docFor, type TabDoc };

export type FileType = "markdown" | "html" | "image" | "plaintext";

export interface Tab {
  id: string;
  path: string | null;
  filename: string;
  content: string;
  savedContent: string;
  mode: "visual" | "edit";
  fileType: FileType;
  cursorPos: { line: number; col: number };
  scrollPos: number;
  externallyChanged: false | "modified" | "deleted";
  lineEnding: "crlf" | "lf" | null;
  extensionId: string;
  isDir?: boolean;
  extensionState?: Record<string, unknown>;
}

interface FileState {
  tabs: Tab[];
  activeTabId: string | null;
  layout: P.Layout;
}

const [state, setState] = createStore<FileState>({ tabs: [], activeTabId: null, layout: P.emptyLayout() });

export function uuid(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function fileTypeOf(name: string): FileType {
  const ext = extensionOf(name);
  if (ext === ".md" || ext === ".markdown") return "markdown";
  if (ext === ".html" || ext === ".htm") return "html";
  if ([".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".ico", ".svg"].includes(ext)) return "image";
  return "plaintext";
}

const toLf = (s: string) => s.replace(/\r\n/g, "\n");
const withEnding = (s: string, ending: Tab["lineEnding"]) => (ending === "crlf" ? s.replace(/\n/g, "\r\n") : s);

export function isDirty(tab: Tab): boolean {
  const p = persistenceOf(tab.extensionId);
  if (p.persistence === "immediate") return false;
  if (p.isDirty) return p.isDirty(tab.id);
  return tab.content !== tab.savedContent;
}

export const activeTab = (): Tab | null => state.tabs.find((t) => t.id === state.activeTabId) ?? null;
export const tabById = (id: string) => state.tabs.find((t) => t.id === id);

function makeTab(path: string | null, filename: string, content: string, lineEnding: Tab["lineEnding"], extra: Partial<Tab> = {}): Tab {
  const fileType = fileTypeOf(filename);
  return {
    id: uuid(),
    path: path === null ? null : normalise(path),
    filename,
    content,
    savedContent: path === null ? "" : content,
    mode: fileType === "markdown" || fileType === "html" ? "visual" : "edit",
    fileType,
    cursorPos: { line: 1, col: 1 },
    scrollPos: 0,
    externallyChanged: false,
    lineEnding,
    extensionId: extensionFor(filename, extra.extensionId),
    ...extra,
  };
}

function follow(): void {
  setState("layout", (l) => P.follow(l, state.tabs.map((t) => t.id), state.activeTabId));
}

function addTab(tab: Tab): Tab {
  batch(() => {
    setState("tabs", (tabs) => [...tabs, tab]);
    setState("activeTabId", tab.id);
    follow();
  });
  return tab;
}

export function setActiveTab(id: string): void {
  batch(() => {
    setState("activeTabId", id);
    follow();
  });
}

export function updateTab(id: string, patch: Partial<Tab>): void {
  const i = state.tabs.findIndex((t) => t.id === id);
  if (i >= 0) setState("tabs", i, patch);
}

// ---------------------------------------------------------------------------------------------
// Documents

// The difference between the document's text and `next` as one transaction ("disk" for reloads,
// a local change otherwise).
export function applyDiskText(rec: { doc: Y.Doc; text: Y.Text }, next: string, origin: string | null = "disk"): void {
  setTextByDiff(rec, next, origin);
}

// An edit made by the app (replace, format): a local change of the tab's text.
export function editText(tabId: string, next: string): void {
  const tab = tabById(tabId);
  if (!tab) return;
  applyDiskText(docFor(tabId), next, null);
}

function setText(tabId: string, content: string, patch: Partial<Tab> = {}): void {
  live.reloadText(tabId, content, patch);
}

// ---------------------------------------------------------------------------------------------
// Recent files

export interface Recent {
  path: string;
  filename: string;
  lastOpened: number;
}
const RECENT_KEY = "vorn-recent-files";
const [recent, setRecent] = createStore<{ list: Recent[] }>({ list: readRecent() });
function readRecent(): Recent[] {
  const v = readJson<unknown>(RECENT_KEY, []);
  return Array.isArray(v) ? (v.filter((r) => r && typeof r.path === "string") as Recent[]) : [];
}
function saveRecent(list: Recent[]) {
  setRecent("list", list.slice(0, 50));
  write(RECENT_KEY, JSON.stringify(recent.list));
}
export function addRecent(path: string) {
  const p = normalise(path);
  saveRecent([{ path: p, filename: basename(p), lastOpened: Date.now() }, ...recent.list.filter((r) => r.path !== p)]);
}
function recentMoved(oldPath: string, newPath: string | null) {
  const o = normalise(oldPath);
  const list: Recent[] = [];
  for (const r of recent.list) {
    const rel = relativeTo(o, r.path);
    if (rel === null) list.push(r);
    else if (newPath !== null) {
      const p = rel === "" ? normalise(newPath) : normalise(newPath) + "/" + rel;
      list.push({ ...r, path: p, filename: basename(p) });
    }
  }
  saveRecent(list);
}
export const clearRecent = () => saveRecent([]);

// ---------------------------------------------------------------------------------------------
// Opening, creating, closing

export function findTab(path: string): Tab | undefined {
  const p = normalise(path);
  return state.tabs.find((t) => t.path === p);
}

export function newUntitled(name?: string, fileType?: FileType): Tab {
  const count = state.tabs.filter((t) => t.path === null && !t.isDir).length;
  const filename = name ?? untitledName(count);
  const tab = makeTab(null, filename, "", null);
  if (fileType) {
    tab.fileType = fileType;
    tab.mode = fileType === "markdown" || fileType === "html" ? "visual" : "edit";
  }
  return addTab(tab);
}

export async function openFile(path: string): Promise<Tab | null> {
  const existing = findTab(path);
  if (existing) {
    setActiveTab(existing.id);
    return existing;
  }
  const name = basename(path);
  try {
    let content = "";
    let ending: Tab["lineEnding"] = null;
    if (fileTypeOf(name) !== "image") {
      const r = await cmd.readFile(path);
      content = toLf(r.content);
      ending = r.line_ending;
    }
    const tab = addTab(makeTab(path, name, content, ending));
    addRecent(path);
    // A file of the space may be new to the listing, and the watcher may never call it created:
    // once the tab's document has registered the file, its first sighting is a modification.
    if (relativeInActiveSpace(path) !== null) triggerFileListRefresh();
    return tab;
  } catch (e) {
    const text = errorText(e, "Could not open this file");
    showToast("error", `${name}: ${text}`);
    diagnostic("error", "OPEN-FAILED", { path, error: text });
    return null;
  }
}

export function openFolderTab(path: string, activate = true): Tab {
  const p = normalise(path);
  const existing = state.tabs.find((t) => t.isDir && t.path === p);
  if (existing) {
    if (activate) setActiveTab(existing.id);
    return existing;
  }
  const tab = makeTab(p, basename(p) || p, "", null, { isDir: true, extensionId: "folder-browser", extensionState: { path: p } });
  batch(() => {
    setState("tabs", (tabs) => [...tabs, tab]);
    if (activate || !state.activeTabId) setState("activeTabId", tab.id);
    follow();
  });
  return tab;
}

function removeTabs(ids: string[]): void {
  if (ids.length === 0) return;
  const gone = new Set(ids);
  batch(() => {
    const index = state.tabs.findIndex((t) => t.id === state.activeTabId);
    const rest = state.tabs.filter((t) => !gone.has(t.id));
    if (state.activeTabId && gone.has(state.activeTabId)) {
      setState("activeTabId", rest[Math.min(Math.max(index, 0), rest.length - 1)]?.id ?? null);
    }
    setState("tabs", rest);
    follow();
  });
  for (const id of ids) live.dropDoc(id);
}

async function evictSheet(tab: Tab): Promise<void> {
  if (!tab.path || extensionOf(tab.path) !== ".vnss") return;
  await cmd.vnssExecute("evict", tab.path, {}).catch((e) => diagnostic("debug", "VNSS-EVICT-FAILED", { path: tab.path, error: errorText(e, "") }));
}

export async function closeTab(id: string): Promise<void> {
  const tab = tabById(id);
  if (!tab) return;
  if (isDirty(tab)) {
    const answer = await ask("Unsaved Changes", `"${tab.filename}" has unsaved changes. What would you like to do?`, [
      { label: "Cancel", value: "cancel" },
      { label: "Discard", value: "discard", danger: true },
      { label: tab.path ? "Save" : "Save As", value: "save", primary: true },
    ]);
    if (answer === null || answer === "cancel") return;
    if (answer === "save" && !(await saveTab(id))) return;
  }
  removeTabs([id]);
  void evictSheet(tab);
}

export function closeAll(): void {
  removeTabs(state.tabs.map((t) => t.id));
}

export function clearAll(): void {
  removeTabs(state.tabs.map((t) => t.id));
  setState("layout", P.emptyLayout());
}

export function closeBelow(folder: string): void {
  removeTabs(state.tabs.filter((t) => t.path !== null && relativeTo(folder, t.path) !== null).map((t) => t.id));
}

// ---------------------------------------------------------------------------------------------
// Saving

let saveAsHandler: (tab: Tab) => Promise<string | null> = async () => null;
export function setSaveAsHandler(fn: (tab: Tab) => Promise<string | null>) {
  saveAsHandler = fn;
}

const throttle = new NotifyThrottle((type, message, duration) => showToast(type, message, duration));

async function syncIsActive(): Promise<boolean> {
  try {
    return (await cmd.getSyncStatus()).active;
  } catch {
    return false;
  }
}

// Tells sync of a local change when sync runs; failures go to the throttled toast.
export async function notifySync(verb: Verb, relativePath: string, send: () => Promise<unknown>): Promise<void> {
  if (!(await syncIsActive())) return;
  try {
    await send();
  } catch (e) {
    const error = errorText(e, "unknown error");
    diagnostic("warn", "SYNC-NOTIFY-FAILED", { verb, relativePath, error });
    throttle.failed(verb, relativePath, error);
  }
}

export function relativeInActiveSpace(path: string): string | null {
  const s = activeSpace();
  if (!s) return null;
  const rel = relativeTo(s.path, path);
  return rel === null || rel === "" ? null : rel;
}

export async function saveTab(id: string | null = state.activeTabId): Promise<boolean> {
  const tab = id ? tabById(id) : null;
  if (!tab || tab.isDir) return false;
  if (tab.path === null) return saveTabAs(tab.id);
  const p = persistenceOf(tab.extensionId);
  if (p.persistence === "immediate") {
    updateTab(tab.id, { savedContent: tab.content, externallyChanged: false });
    return true;
  }
  if (p.persistence === "deferred") {
    if (!p.save) {
      console.error(`[SAVE] ${tab.extensionId} declares persistence: 'deferred' but provides no saveProvider, so nothing can persist it`);
      return false;
    }
    try {
      await p.save(tab.id);
      return true;
    } catch (e) {
      console.error("[SAVE] " + tab.extensionId, e);
      return false;
    }
  }
  let text = tab.content;
  const path = tab.path;
  const emptyOverText = async () => {
    if (text !== "") return false;
    try {
      const onDisk = await cmd.readFile(path);
      if (onDisk.content !== "") {
        console.warn("[SAVE] refusing to write an empty buffer over a non-empty file");
        return true;
      }
    } catch {
      /* nothing on disk to protect */
    }
    return false;
  };
  if (await emptyOverText()) return false;
  const throughSync = await live.saveThroughSync(tab, syncIsActive);
  if (throughSync !== null) return throughSync;
  await live.settled(tab.id);
  // Typing may have gone on meanwhile.
  text = tabById(tab.id)?.content ?? text;
  if (await emptyOverText()) return false;
  try {
    await cmd.writeFile(path, withEnding(text, tab.lineEnding));
  } catch (e) {
    showToast("error", `${tab.filename}: ${errorText(e, "Could not save the file")}`);
    return false;
  }
  updateTab(tab.id, { savedContent: text, externallyChanged: false });
  const rel = relativeInActiveSpace(path);
  if (rel !== null) void notifySync("saved", rel, () => cmd.syncNotifyLocalSave(rel, withEnding(text, tab.lineEnding)));
  return true;
}

export async function saveTabAs(id: string | null = state.activeTabId): Promise<boolean> {
  const tab = id ? tabById(id) : null;
  if (!tab || tab.isDir) return false;
  const target = await saveAsHandler(tab);
  if (!target) return false;
  const p = normalise(target);
  try {
    await cmd.writeFile(p, withEnding(tab.content, tab.lineEnding));
  } catch (e) {
    showToast("error", `${basename(p)}: ${errorText(e, "Could not save the file")}`);
    return false;
  }
  updateTab(tab.id, {
    path: p,
    filename: basename(p),
    savedContent: tab.content,
    externallyChanged: false,
    lineEnding: tab.lineEnding ?? "lf",
  });
  addRecent(p);
  const rel = relativeInActiveSpace(p);
  if (rel !== null) void notifySync("saved", rel, () => cmd.syncNotifyLocalSave(rel, withEnding(tab.content, tab.lineEnding)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reloading

export async function reloadTab(id: string, fromChangeBar = false): Promise<void> {
  const tab = tabById(id);
  if (!tab || !tab.path) return;
  if (isDirty(tab)) {
    const answer = fromChangeBar
      ? await ask("Reload Changed File", `"${tab.filename}" has been changed externally. Reloading will overwrite your unsaved changes. Continue?`, [
          { label: "Cancel", value: "cancel" },
          { label: "Reload", value: "reload", primary: true },
        ])
      : await ask("Reload File", `"${tab.filename}" has unsaved changes. Reloading will overwrite your changes.`, [
          { label: "Cancel", value: "cancel" },
          { label: "Reload", value: "reload", primary: true },
        ]);
    if (answer !== "reload") return;
  }
  try {
    const r = await cmd.readFile(tab.path);
    const text = toLf(r.content);
    setText(id, text, { savedContent: text, lineEnding: r.line_ending, externallyChanged: false });
  } catch (e) {
    console.error("could not reload", tab.path, e);
  }
}

// ---------------------------------------------------------------------------------------------
// Changes on disk

const tabsBelow = (folder: string) => state.tabs.filter((t) => t.path !== null && relativeTo(folder, t.path) !== null);

export async function onFileModified(path: string): Promise<void> {
  const tab = state.tabs.find((t) => !t.isDir && t.path === normalise(path));
  if (!tab || !tab.path) return;
  let diskText: string | null = null;
  let ending: Tab["lineEnding"] = tab.lineEnding;
  try {
    const r = await cmd.readFile(tab.path);
    diskText = toLf(r.content);
    ending = r.line_ending;
  } catch (e) {
    diagnostic("debug", "WATCH-READ-FAILED", { path, error: errorText(e, "") });
  }
  const current = tabById(tab.id);
  if (!current) return;
  const policy = persistenceOf(current.extensionId).persistence;
  // A buffer that already holds what the disk now holds (a peer's edit the program wrote, or the
  // same text saved elsewhere) has nothing unsaved.
  const { content, savedContent } = current;
  if (diskText !== null && diskText === content && (savedContent !== diskText || current.externallyChanged))
    updateTab(tab.id, { savedContent: diskText, externallyChanged: false });
  let action = await decideAsking(
    { policy, diskText, content, savedContent, liveDocument: live.hasLiveDocument(tab.id) },
    syncIsActive,
  );
  if (diskText === content && action === "ask") action = "nothing";
  // With sync on, the program writes the file of a live tab from its copy of the history, which
  // can trail the tab's: a text the document has already held is that write, not an outside
  // change, and neither reloading it nor folding it back into the history may undo later typing.
  if ((action === "notify" || action === "reload-notify") && diskText !== null && live.documentHeld(tab.id, diskText)) return;
  const rel = relativeInActiveSpace(tab.path);
  const notify = () => {
    if (rel !== null) void notifySync("changed outside Vorn", rel, () => cmd.syncNotifyExternalChange(rel));
  };
  const reload = () => {
    if (diskText === null) {
      diagnostic("warn", "WATCH-RELOAD-FAILED", { path, error: "unreadable" });
      updateTab(tab.id, { externallyChanged: "modified" });
      return false;
    }
    setText(tab.id, diskText, { savedContent: diskText, lineEnding: ending, externallyChanged: false });
    return true;
  };
  switch (action) {
    case "nothing":
      return;
    case "ask":
      updateTab(tab.id, { externallyChanged: "modified" });
      return;
    case "notify":
      if (diskText !== null) updateTab(tab.id, { savedContent: diskText });
      notify();
      return;
    case "reload-notify":
      if (reload()) notify();
      return;
    case "reload":
      reload();
  }
}

export function onFileCreated(path: string, folder: boolean): void {
  triggerFileListRefresh();
  const rel = relativeInActiveSpace(path);
  if (rel === null) return;
  if (folder) void notifySync("created", rel, () => cmd.syncNotifyFolderCreated(rel));
  else void notifySync("created", rel, () => cmd.syncNotifyCreated(rel, normalise(path)));
}

export function onDeleted(path: string, folder: boolean): void {
  const affected = folder ? tabsBelow(path) : state.tabs.filter((t) => t.path === normalise(path));
  const close: string[] = [];
  for (const t of affected) {
    if (isDirty(t)) updateTab(t.id, { externallyChanged: "deleted" });
    else close.push(t.id);
    void evictSheet(t);
  }
  removeTabs(close);
  if (folder) folderMoved(path, null);
  recentMoved(path, null);
  triggerFileListRefresh();
  const rel = relativeInActiveSpace(path);
  if (rel !== null) void notifySync("deleted", rel, () => cmd.syncNotifyDeleted(rel, folder));
}

export function onRenamed(oldPath: string, newPath: string, folder: boolean): void {
  const o = normalise(oldPath);
  const n = normalise(newPath);
  const moved: { id: string; path: string }[] = [];
  setState(
    "tabs",
    produce((tabs) => {
      for (const t of tabs) {
        if (t.path === null) continue;
        const rel = relativeTo(o, t.path);
        if (rel === null || (!folder && rel !== "")) continue;
        t.path = rel === "" ? n : n + "/" + rel;
        t.filename = basename(t.path);
        if (!folder) t.savedContent = t.content;
        moved.push({ id: t.id, path: t.path });
      }
    }),
  );
  // The tabs' live documents save and send under the new paths.
  for (const m of moved) live.followRename(m.id, m.path);
  if (folder) folderMoved(o, n);
  recentMoved(o, n);
  triggerFileListRefresh();
  const ro = relativeInActiveSpace(o);
  const rn = relativeInActiveSpace(n);
  if (ro !== null && rn !== null) {
    if (folder) void notifySync("renamed", rn, () => cmd.syncNotifyFolderRenamed(ro, rn));
    else void notifySync("renamed", rn, () => cmd.syncNotifyRenamed(ro, rn));
  }
}

export function onPeerFileUpdated(spaceId: string, relativePath: string, content: string): void {
  const s = spacesStore.state.spaces.find((x) => x.id === spaceId);
  if (!s) return;
  const tab = state.tabs.find((t) => t.path !== null && relativeTo(s.path, t.path) === relativePath);
  if (!tab) return;
  const text = toLf(content);
  void live.notePeerSaved(tab.id, text).then((noted) => {
    if (!noted) setText(tab.id, text, { savedContent: text });
  });
}

// ---------------------------------------------------------------------------------------------
// The session record: {files, activeFileId} (the running snapshot) and {panes} (the layout kept
// when the person switches away) live in one object.

const sessionKey = (spaceId: string | null) => "vorn-session-" + (spaceId ?? "general");
type SnapshotTab = Omit<Tab, "externallyChanged" | "lineEnding">;
interface SessionRecord {
  files?: SnapshotTab[];
  activeFileId?: string | null;
  panes?: { id: string; tabs: { path: string; extensionId: string; isDir: boolean }[]; activeTabPath: string | null }[];
  openFilePaths?: string[];
  activeFilePath?: string | null;
}

function readSession(spaceId: string | null): SessionRecord {
  const v = readJson<unknown>(sessionKey(spaceId), null);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as SessionRecord) : {};
}

function writeSession(spaceId: string | null, rec: SessionRecord): void {
  const text = JSON.stringify(rec);
  const err = write(sessionKey(spaceId), text);
  if (err) diagnostic("warn", "SESSION-SAVE-FAILED", { spaceId, openFiles: state.tabs.length, bytes: text.length, error: errorText(err, "") });
}

export function saveSession(spaceId: string | null = spacesStore.state.activeSpaceId): void {
  const files: SnapshotTab[] = state.tabs.map(({ externallyChanged: _e, lineEnding: _l, ...rest }) => ({ ...rest }));
  writeSession(spaceId, { ...readSession(spaceId), files, activeFileId: state.activeTabId });
}

export function saveLayout(spaceId: string | null): void {
  const byId = new Map(state.tabs.map((t) => [t.id, t]));
  const panes = state.layout.panes.map((p) => ({
    id: p.id,
    tabs: p.tabs
      .map((id) => byId.get(id))
      .filter((t): t is Tab => !!t && t.path !== null)
      .map((t) => ({ path: t.path as string, extensionId: t.extensionId, isDir: !!t.isDir })),
    activeTabPath: (p.activeTab && byId.get(p.activeTab)?.path) ?? null,
  }));
  saveSession(spaceId);
  writeSession(spaceId, { ...readSession(spaceId), panes });
}

// Start-up: the snapshot shape.
export async function restoreSession(spaceId: string | null): Promise<boolean> {
  const rec = readSession(spaceId);
  const files = Array.isArray(rec.files) ? rec.files : [];
  if (files.length === 0) return false;
  const restored: Tab[] = [];
  for (const f of files) {
    if (!f || typeof f !== "object") continue;
    if (f.isDir && f.path) {
      restored.push({ ...makeTab(f.path, f.filename, "", null, { isDir: true, extensionId: "folder-browser" }), ...f, externallyChanged: false, lineEnding: null });
      continue;
    }
    if (f.path === null) {
      if (preferences.maintainUnsavedNewFiles) restored.push({ ...f, externallyChanged: false, lineEnding: null });
      continue;
    }
    try {
      const r = await cmd.readFile(f.path);
      const disk = toLf(r.content);
      const dirty = f.content !== f.savedContent;
      restored.push({
        ...f,
        extensionId: extensionFor(f.filename, f.extensionId),
        savedContent: disk,
        content: dirty && preferences.maintainUnsavedEditsForSaved ? f.content : disk,
        externallyChanged: false,
        lineEnding: r.line_ending,
      });
    } catch (e) {
      const keep = preferences.maintainUnsavedNewFiles;
      diagnostic("warn", "SESSION-RESTORE-UNREADABLE", {
        path: f.path,
        error: errorText(e, ""),
        action: keep ? "kept as an unsaved tab with no path" : "tab dropped",
      });
      if (keep) restored.push({ ...f, path: null, savedContent: "", externallyChanged: false, lineEnding: null });
    }
  }
  if (restored.length === 0) return false;
  batch(() => {
    setState("tabs", reconcile(restored));
    setState("activeTabId", restored.some((t) => t.id === rec.activeFileId) ? (rec.activeFileId as string) : restored[0].id);
    setState("layout", P.emptyLayout());
    follow();
  });
  return true;
}

// Switching back: the layout shape (or the older path list).
export async function restoreLayout(spaceId: string | null): Promise<void> {
  const rec = readSession(spaceId);
  let panes = Array.isArray(rec.panes) ? rec.panes : null;
  if (!panes && Array.isArray(rec.openFilePaths)) {
    panes = [{ id: P.MAIN_PANE, tabs: rec.openFilePaths.map((p) => ({ path: p, extensionId: "", isDir: false })), activeTabPath: rec.activeFilePath ?? null }];
  }
  if (!panes) {
    if (await restoreSession(spaceId)) return;
    return;
  }
  const byPath = new Map<string, string>();
  const layout: P.Layout = { panes: [], activePane: P.MAIN_PANE };
  let active: string | null = null;
  for (const pane of panes) {
    const ids: string[] = [];
    for (const t of pane.tabs ?? []) {
      let id = byPath.get(t.path);
      if (!id) {
        const tab = t.isDir ? openFolderTab(t.path, false) : await openFile(t.path);
        if (!tab) {
          console.warn("could not restore the tab", t.path);
          continue;
        }
        id = tab.id;
        byPath.set(t.path, id);
      }
      ids.push(id);
    }
    const act = pane.activeTabPath ? (byPath.get(pane.activeTabPath) ?? null) : (ids[0] ?? null);
    if (ids.length) layout.panes.push({ id: pane.id, tabs: ids, activeTab: act });
    active = active ?? act;
  }
  if (layout.panes.length === 0) return;
  layout.activePane = layout.panes[0].id;
  batch(() => {
    setState("layout", layout);
    if (active) setState("activeTabId", active);
    follow();
  });
}

// An older single record becomes the snapshot of its space.
export function migrateOldSession(): void {
  const raw = readText("vorn-session");
  if (raw === null) return;
  try {
    const old = JSON.parse(raw) as { spaceId?: string | null; openFilePaths?: string[]; activeFilePath?: string | null };
    const paths = Array.isArray(old.openFilePaths) ? old.openFilePaths : [];
    const files = paths.map((p) => {
      const { externallyChanged: _e, lineEnding: _l, ...rest } = makeTab(p, basename(p), "", null);
      return rest;
    });
    const active = files.find((f) => f.path === old.activeFilePath)?.id ?? files[0]?.id ?? null;
    writeSession(old.spaceId ?? null, { files, activeFileId: active });
    remove("vorn-session");
  } catch (e) {
    diagnostic("warn", "SESSION-MIGRATION-FAILED", { error: errorText(e, "") });
  }
}

// ---------------------------------------------------------------------------------------------
// Panes

export function setLayout(fn: (l: P.Layout) => P.Layout) {
  setState("layout", (l) => P.follow(fn(l), state.tabs.map((t) => t.id), state.activeTabId));
}

// A new empty file in the active space's folder under the first free "Untitled" name, opened.
export async function quickCreate(ext: string): Promise<void> {
  const s = activeSpace();
  if (!s) return;
  try {
    const names = (await cmd.listDirectory(s.path)).map((e) => e.name);
    const path = s.path.replace(/[\\/]$/, "") + "/" + firstFreeName(ext, names);
    await cmd.createFile(path);
    triggerFileListRefresh();
    await openFile(path);
  } catch (e) {
    showToast("error", errorText(e, "Could not create the file."));
  }
}

export const fileStore = {
  state,
  activeTab,
  tabById,
  isDirty,
  newUntitled,
  openFile,
  openFolderTab,
  closeTab,
  closeAll,
  clearAll,
  closeBelow,
  saveTab,
  saveTabAs,
  reloadTab,
  setActiveTab,
  updateTab,
  saveSession,
  saveLayout,
  restoreSession,
  restoreLayout,
  docFor,
  recent,
  clearRecent,
  setLayout,
  quickCreate,
};
