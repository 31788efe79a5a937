// The tabs' live documents: one record per tab, opened against the desktop program's history when
// the file lies in the active space, peers' updates and presence applied to it, and saving through
// the program while sync runs.
import { createStore } from "solid-js/store";
import * as Y from "yjs";
import * as cmd from "../lib/commands";
import { diagnostic } from "../lib/diagnostics";
import { errorText } from "../lib/errors";
import { inShell } from "../shell/core";
import {
  applyPeerPresence,
  base64Bytes,
  createRecord,
  CrdtSender,
  destroyRecord,
  DISK,
  isBoard,
  openInSpace,
  setTextByDiff,
  startLocalPresence,
  type LiveDeps,
  type LiveRecord,
} from "../lib/liveDoc";
import { relativeTo } from "../lib/paths";
import { tabById, updateTab, relativeInActiveSpace, fileStore, type Tab } from "./files";
import { activeSpace, spacesStore } from "./spaces";
import { profile } from "./identity";
import { ask, dialogs } from "./dialog";

export interface TabDoc extends LiveRecord {
  // Settles when the opening steps are done (and a conflict is answered).
  ready: Promise<void>;
  phase: "opening" | "conflict" | "ready";
  sender: CrdtSender | null;
  relativePath: string | null;
  custom: boolean;
  conflict: { crdt: string; answer: (keep: boolean) => void } | null;
  stops: (() => void)[];
}

const yDocs = new Map<string, TabDoc>();
const opening = new Map<string, Promise<TabDoc>>();

// A counter per tab that the editor keys on, so a rebuilt document is bound afresh.
const [generations, setGenerations] = createStore<Record<string, number>>({});
export const docGeneration = (tabId: string) => generations[tabId] ?? 0;

export const liveDeps: LiveDeps = {
  getCrdtState: (spacePath, relativePath) => cmd.syncGetCrdtState(spacePath, relativePath),
  notify: (relativePath, update) => cmd.syncNotifyCrdtUpdate(relativePath, update),
  saveOffline: (spacePath, relativePath, update) => cmd.saveOfflineCrdtState(spacePath, relativePath, update),
  notifyAwareness: (relativePath, update) => cmd.syncNotifyAwareness(relativePath, update),
  log: (level, code, fields) => diagnostic(level, code, fields),
  now: () => Date.now(),
};

export const liveDocOf = (tabId: string) => yDocs.get(tabId);
// A document that talks to the desktop program (its file lies in the active space).
export const hasLiveDocument = (tabId: string) => !!yDocs.get(tabId)?.sender;

// The last texts a document has held, as length and hash: the program writes the file from its
// own copy of the history, which trails the tab's, so a file event can carry a text the tab has
// already moved on from.
const HELD_KEPT = 64;
const held = new WeakMap<TabDoc, string[]>();

function textKey(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
  return `${text.length}:${h >>> 0}`;
}

function noteHeld(rec: TabDoc, text: string): void {
  const keys = held.get(rec) ?? [];
  const key = textKey(text);
  if (keys.at(-1) === key) return;
  keys.push(key);
  if (keys.length > HELD_KEPT) keys.shift();
  held.set(rec, keys);
}

// Whether the tab's live document has held `text` (then a file holding it is older than the
// document, not a change made outside).
export function documentHeld(tabId: string, text: string): boolean {
  const rec = yDocs.get(tabId);
  return !!rec?.sender && (held.get(rec)?.includes(textKey(text)) ?? false);
}

function makeRecord(tabId: string, custom: boolean): TabDoc {
  const rec: TabDoc = Object.assign(createRecord(), {
    ready: Promise.resolve(),
    phase: "opening" as TabDoc["phase"],
    sender: null,
    relativePath: null,
    custom,
    conflict: null,
    stops: [],
  });
  const onChange = () => {
    noteHeld(rec, rec.text.toString());
    if (rec.phase !== "ready" || yDocs.get(tabId) !== rec) return;
    const now = rec.text.toString();
    const t = tabById(tabId);
    if (t && t.content !== now) updateTab(tabId, { content: now });
  };
  rec.text.observe(onChange);
  return rec;
}

function seed(rec: TabDoc, tab: Tab | undefined): void {
  if (!rec.custom && tab && rec.text.length === 0 && tab.content !== "") rec.doc.transact(() => rec.text.insert(0, tab.content));
}

async function runOpening(tabId: string, rec: TabDoc, spacePath: string, relativePath: string): Promise<void> {
  const out = await openInSpace(
    rec,
    {
      spacePath,
      relativePath,
      custom: rec.custom,
      buffer: () => tabById(tabId)?.content ?? "",
      saved: () => tabById(tabId)?.savedContent ?? "",
    },
    liveDeps,
  );
  rec.sender = out.sender;
  rec.relativePath = relativePath;
  // A rename made while the document opened.
  const path = tabById(tabId)?.path ?? null;
  const current = path === null ? null : relativeInActiveSpace(path);
  if (current !== null && current !== relativePath) {
    rec.relativePath = current;
    rec.sender?.rename(current);
  }
  if (out.stopPresence) rec.stops.push(out.stopPresence);
  rec.stops.push(startLocalPresence(rec, { ...profile() }));
  if (out.seedSafe) seed(rec, tabById(tabId));
  if (out.takeText !== null) updateTab(tabId, { content: out.takeText });
  if (out.conflictCrdt !== null) await settleConflict(tabId, rec, out.conflictCrdt);
  rec.phase = "ready";
  const t = tabById(tabId);
  if (t && !isBoard(rec.doc) && t.content !== rec.text.toString()) updateTab(tabId, { content: rec.text.toString() });
}

const CONFLICT_TITLE = "This file changed in two places";
const CONFLICT_TEXT =
  "This file has unsaved edits from your last session, and a different synced version from another device. Your unsaved edits are shown now and nothing has been overwritten - saving keeps them and sends them on.";

// The buffer stays shown until the person answers; a dismissed question keeps the edits, as
// saving would.
function settleConflict(tabId: string, rec: TabDoc, crdt: string): Promise<void> {
  rec.phase = "conflict";
  return new Promise((resolve) => {
    let settled = false;
    const answer = (keep: boolean) => {
      if (settled) return;
      settled = true;
      rec.conflict = null;
      if (keep) setTextByDiff(rec, tabById(tabId)?.content ?? "", null);
      else updateTab(tabId, { content: crdt });
      resolve();
    };
    rec.conflict = { crdt, answer };
    void ask(CONFLICT_TITLE, CONFLICT_TEXT, [
      { label: "Use the synced version", value: "synced" },
      { label: "Keep my edits", value: "keep", primary: true },
    ]).then((v) => answer(v !== "synced"));
  });
}

// The record of a tab, opened on first request; requests while it opens share the result.
export function initYDocForFile(tabId: string, path: string | null, custom = false): Promise<TabDoc> {
  const known = yDocs.get(tabId);
  if (known) return opening.get(tabId) ?? known.ready.then(() => known);
  const rec = makeRecord(tabId, custom);
  yDocs.set(tabId, rec);
  const s = activeSpace();
  const rel = path && inShell() ? relativeInActiveSpace(path) : null;
  if (!s || rel === null) {
    seed(rec, tabById(tabId));
    rec.phase = "ready";
    return Promise.resolve(rec);
  }
  rec.ready = runOpening(tabId, rec, s.path, rel).catch((e) => {
    console.error("Failed to init YDoc from sync layer:", e);
    rec.phase = "ready";
  });
  const p = rec.ready.then(() => rec);
  opening.set(tabId, p);
  void p.finally(() => opening.delete(tabId));
  return p;
}

// The record at once (opening runs in the background).
export function docFor(tabId: string): TabDoc {
  const known = yDocs.get(tabId);
  if (known) return known;
  void initYDocForFile(tabId, tabById(tabId)?.path ?? null);
  return yDocs.get(tabId)!;
}

export function dropDoc(tabId: string): void {
  const rec = yDocs.get(tabId);
  if (!rec) return;
  yDocs.delete(tabId);
  rec.conflict?.answer(true);
  for (const stop of rec.stops) stop();
  rec.sender?.destroy();
  destroyRecord(rec);
}

// Builds the tab's document afresh from the program's history (the tab's text already set).
export async function rebuildDoc(tabId: string): Promise<void> {
  const old = yDocs.get(tabId);
  if (!old) return;
  await old.ready;
  dropDoc(tabId);
  const tab = tabById(tabId);
  const p = initYDocForFile(tabId, tab?.path ?? null, old.custom);
  setGenerations(tabId, (n) => (n ?? 0) + 1);
  await p;
}

// A reload from disk: a live document is rebuilt, any other takes the difference as "disk".
export function reloadText(tabId: string, text: string, patch: Partial<Tab>): void {
  updateTab(tabId, { content: text, ...patch });
  const rec = yDocs.get(tabId);
  if (!rec) return;
  if (rec.sender) {
    void rebuildDoc(tabId);
    return;
  }
  // A document still opening takes the program's history next, and the reconciliation then
  // weighs it against the tab's text; text written into it now would be merged with that history
  // as a second copy.
  if (rec.phase === "opening") return;
  if (!isBoard(rec.doc)) setTextByDiff(rec, text, DISK);
}

// A tab's file was renamed or moved with its folder: the document follows it, so saves, live
// edits and presence go out under the new path. A file that left the active space keeps its text
// and is opened afresh outside sync.
export function followRename(tabId: string, newPath: string): void {
  const rec = yDocs.get(tabId);
  if (!rec || rec.relativePath === null) return;
  const rel = relativeInActiveSpace(newPath);
  if (rel === null) {
    void rebuildDoc(tabId);
    return;
  }
  rec.relativePath = rel;
  rec.sender?.rename(rel);
}

// Saving while sync runs: the whole state goes to the program, which writes the file. Answers
// null when this path does not apply.
export async function saveThroughSync(tab: Tab, syncActive: () => Promise<boolean>): Promise<boolean | null> {
  const rec = yDocs.get(tab.id);
  if (!rec?.sender || !rec.relativePath || !(await syncActive())) return null;
  // The editor shows the buffer while the question is open; saving keeps it.
  if (rec.conflict) {
    const c = dialogs.confirm;
    if (c?.title === CONFLICT_TITLE) c.resolve("keep");
    rec.conflict?.answer(true);
  }
  await rec.ready;
  const state = Array.from(Y.encodeStateAsUpdate(rec.doc));
  try {
    await liveDeps.notify(rec.relativePath, state);
  } catch (e) {
    const error = errorText(e, "unknown error");
    const s = activeSpace();
    if (s && (error.startsWith("No active sync session") || error.startsWith("No CRDT actor for file"))) {
      try {
        await liveDeps.saveOffline(s.path, rec.relativePath, state);
      } catch (e2) {
        diagnostic("warn", "SYNC-TAB-OFFLINE-SAVE-FAILED", { relativePath: rec.relativePath, error: errorText(e2, "unknown error") });
        return false;
      }
    } else {
      diagnostic("warn", "SYNC-TAB-SEND-FAILED", { relativePath: rec.relativePath, error, failures: 1 });
      return false;
    }
  }
  const now = tabById(tab.id);
  if (now) updateTab(tab.id, { savedContent: now.content, externallyChanged: false });
  return true;
}

// Waits until the document is open and every queued send or offline store has run. With sync
// off each offline store rewrites the file from the stored history, so a host write made while
// some are still queued would be folded into that history as a second copy of the same edits.
export async function settled(tabId: string): Promise<void> {
  const rec = yDocs.get(tabId);
  if (!rec) return;
  await rec.ready;
  await rec.sender?.idle();
}

function tabOf(spaceId: string, relativePath: string): Tab | undefined {
  const s = spacesStore.state.spaces.find((x) => x.id === spaceId);
  if (!s) return undefined;
  return fileStore.state.tabs.find((t) => !t.isDir && t.path !== null && relativeTo(s.path, t.path) === relativePath);
}

async function reread(tab: Tab): Promise<void> {
  if (!tab.path) return;
  try {
    const r = await cmd.readFile(tab.path);
    const text = r.content.replace(/\r\n/g, "\n");
    reloadText(tab.id, text, { savedContent: text, lineEnding: r.line_ending, externallyChanged: false });
  } catch (e) {
    console.error("could not re-read", tab.path, e);
  }
}

// "sync-crdt-update" from the program: a peer's change (or the actor's replacement).
export async function onPeerCrdtUpdate(p: { space_id: string; relative_path: string; update: number[]; replaced_with: string | null }): Promise<void> {
  const tab = tabOf(p.space_id, p.relative_path);
  if (!tab) return;
  const rec = yDocs.get(tab.id);
  if (!rec) return reread(tab);
  await rec.ready;
  if (yDocs.get(tab.id) !== rec) return;
  const { applyPeerUpdate } = await import("../lib/peerApply");
  const before = tabById(tab.id);
  const wasSaved = !!before && before.content === before.savedContent;
  const outcome = applyPeerUpdate(rec, p.update ?? [], p.replaced_with ?? null);
  if (!outcome) return;
  if (outcome.kind === "reread") return reread(tab);
  // The program writes a peer's change to the file itself: a tab that had nothing unsaved before
  // holds what the disk holds after it, so it stays saved.
  updateTab(tab.id, wasSaved ? { content: outcome.text, savedContent: outcome.text } : { content: outcome.text });
  if (outcome.kind === "replaced") await rebuildDoc(tab.id);
}

// "sync-crdt-awareness": a peer's presence update, its bytes as one base64 string.
export interface PeerAwareness {
  space_id: string;
  relative_path: string;
  update_base64: string;
}

export function onPeerAwareness(p: PeerAwareness): void {
  const tab = tabOf(p.space_id, p.relative_path);
  const rec = tab && yDocs.get(tab.id);
  if (!rec) return;
  const bytes = base64Bytes(p.update_base64 ?? "");
  if (bytes && bytes.length > 0) applyPeerPresence(rec, bytes);
}

// "sync-file-updated" for a tab with a live document: only the saved text is noted.
export async function notePeerSaved(tabId: string, text: string): Promise<boolean> {
  const rec = yDocs.get(tabId);
  if (!rec) return false;
  await rec.ready;
  if (!rec.sender) return false;
  updateTab(tabId, { savedContent: text });
  return true;
}

export const liveStore = { initYDocForFile, docFor, dropDoc, rebuildDoc, followRename, liveDocOf, hasLiveDocument, documentHeld, docGeneration };
