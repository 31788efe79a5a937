// A tab's live CRDT document: opening it against the desktop program's history (reconciling the
// stored state with the tab's text), sending local updates with retries and an offline fallback,
// and presence (who is here, where their cursor is, who is typing).
import * as Y from "yjs";
import diff from "fast-diff";
import { Awareness, applyAwarenessUpdate, encodeAwarenessUpdate } from "y-protocols/awareness";
import { errorText } from "./errors";
import type { Level } from "./diagnostics";

export interface CrdtStateReply {
  state: number[];
  folded_from: string | null;
  from_actor: boolean;
}

// What the live document needs from the desktop program and the log.
export interface LiveDeps {
  getCrdtState(spacePath: string, relativePath: string): Promise<CrdtStateReply | null>;
  notify(relativePath: string, update: number[]): Promise<unknown>;
  saveOffline(spacePath: string, relativePath: string, update: number[]): Promise<unknown>;
  notifyAwareness(relativePath: string, update: number[]): Promise<unknown>;
  log(level: Level, code: string, fields: Record<string, unknown>): void;
  now(): number;
}

// Origins whose changes are never sent on: peer data or stored state, and text read from disk.
export const REMOTE = "remote";
export const DISK = "disk";
export const isSentOrigin = (origin: unknown) => origin !== REMOTE && origin !== DISK;

export interface LiveRecord {
  doc: Y.Doc;
  text: Y.Text;
  awareness: Awareness;
}

export function createRecord(): LiveRecord {
  const doc = new Y.Doc();
  return { doc, text: doc.getText("content"), awareness: new Awareness(doc) };
}

export function destroyRecord(rec: LiveRecord): void {
  rec.awareness.destroy();
  rec.doc.destroy();
}

export const isBoard = (doc: Y.Doc) => doc.share.has("board") && doc.getMap("board").has("#format");

// Replaces the text by `next` as one character diff, in one transaction with the given origin.
export function setTextByDiff(rec: { doc: Y.Doc; text: Y.Text }, next: string, origin: unknown): void {
  const current = rec.text.toString();
  if (current === next) return;
  rec.doc.transact(() => {
    let pos = 0;
    for (const [op, chunk] of diff(current, next)) {
      if (op === diff.EQUAL) pos += chunk.length;
      else if (op === diff.DELETE) rec.text.delete(pos, chunk.length);
      else {
        rec.text.insert(pos, chunk);
        pos += chunk.length;
      }
    }
  }, origin);
}

// ---------------------------------------------------------------------------------------------
// Reconciling a stored state with the tab's text

export type Resolution = "unchanged" | "take-crdt" | "keep-buffer" | "conflict";

export function decideReconcile(crdt: string, buffer: string, saved: string, foldedFrom: string | null): Resolution {
  if (crdt === buffer) return "unchanged";
  if (buffer === saved) return "take-crdt";
  if (crdt === saved) {
    const o = foldedFrom ?? crdt;
    if (o === crdt) return "keep-buffer";
    if (buffer === o) return "take-crdt";
  }
  return "conflict";
}

export function commonPrefixLength(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

// A history from the running actor that holds less than half of a non-empty buffer is a fragment.
export const safeguardApplies = (fromActor: boolean, crdt: string, buffer: string) =>
  fromActor && buffer.length > 0 && crdt.length < buffer.length / 2;

export interface OpenInput {
  spacePath: string;
  relativePath: string;
  custom: boolean;
  buffer: () => string;
  saved: () => string;
}

export interface OpenOutcome {
  // Whether seeding is safe afterwards (no stored state applied, no failure).
  seedSafe: boolean;
  sender: CrdtSender | null;
  stopPresence: (() => void) | null;
  resolution: Resolution | "safeguard" | null;
  // The text the tab takes (take-crdt), or null.
  takeText: string | null;
  // On a conflict: the CRDT text the person may choose instead of the buffer.
  conflictCrdt: string | null;
}

// Steps 2.1 to 2.5 of opening a tab's document that lies in the active space.
export async function openInSpace(rec: LiveRecord, input: OpenInput, deps: LiveDeps): Promise<OpenOutcome> {
  const out: OpenOutcome = { seedSafe: true, sender: null, stopPresence: null, resolution: null, takeText: null, conflictCrdt: null };
  let reply: CrdtStateReply | null;
  try {
    reply = await deps.getCrdtState(input.spacePath, input.relativePath);
  } catch (e) {
    console.warn(
      "[SYNC] could not read CRDT state for " + input.relativePath + "; opening it unsynced rather than risking duplication",
      errorText(e, ""),
    );
    return out;
  }
  if (reply && Array.isArray(reply.state) && reply.state.length > 0) {
    // A history that does not apply leaves the document empty: shown, and saved, that would empty
    // the file. The tab keeps its text and opens unsynced, as when the history cannot be read.
    try {
      Y.applyUpdate(rec.doc, Uint8Array.from(reply.state), REMOTE);
    } catch (e) {
      console.error("Failed to init YDoc from sync layer:", e);
      if (rec.text.length > 0) {
        // Applied in part: the tab's text replaces what came in.
        setTextByDiff(rec, input.buffer(), null);
        out.seedSafe = false;
      }
      return out;
    }
  }
  try {
    const sender = new CrdtSender(rec.doc, input.spacePath, input.relativePath, deps);
    out.sender = sender;
    if (reply && Array.isArray(reply.state) && reply.state.length > 0) {
      out.seedSafe = false;
      if (!input.custom) reconcile(rec, input, reply, deps, out);
    }
    out.stopPresence = sendPresence(rec, () => sender.path, deps);
  } catch (e) {
    console.error("Failed to init YDoc from sync layer:", e);
    out.seedSafe = false;
  }
  return out;
}

function reconcile(rec: LiveRecord, input: OpenInput, reply: CrdtStateReply, deps: LiveDeps, out: OpenOutcome): void {
  const crdt = rec.text.toString();
  const buffer = input.buffer();
  const saved = input.saved();
  const resolution = decideReconcile(crdt, buffer, saved, reply.folded_from ?? null);
  const safeguard = safeguardApplies(!!reply.from_actor, crdt, buffer);
  deps.log("info", "SYNC-DIVERGENCE", {
    relativePath: input.relativePath,
    crdtLength: crdt.length,
    bufferLength: buffer.length,
    savedLength: saved.length,
    bufferWasDirty: buffer !== saved,
    crdtDiffersFromSaved: crdt !== saved,
    resolution,
    folded: reply.folded_from != null,
    foldedFromLength: reply.folded_from?.length ?? null,
    fromActor: !!reply.from_actor,
    safeguard,
    crdtSavedCommonPrefix: commonPrefixLength(crdt, saved),
    bufferSavedCommonPrefix: commonPrefixLength(buffer, saved),
  });
  if (safeguard) {
    deps.log("warn", "SYNC-SAFEGUARD", {
      relativePath: input.relativePath,
      crdtLength: crdt.length,
      bufferLength: buffer.length,
      action: "reinitialized CRDT from buffer",
    });
    setTextByDiff(rec, buffer, null);
    out.resolution = "safeguard";
    return;
  }
  out.resolution = resolution;
  if (resolution === "keep-buffer") setTextByDiff(rec, buffer, null);
  else if (resolution === "take-crdt") out.takeText = crdt;
  else if (resolution === "conflict") out.conflictCrdt = crdt;
}

// ---------------------------------------------------------------------------------------------
// The sender

export const RETRY_DELAYS_MS = [1000, 2000, 5000, 10000, 30000];
export const retryDelay = (failures: number) => RETRY_DELAYS_MS[Math.min(Math.max(failures, 1), RETRY_DELAYS_MS.length) - 1];

const OFFLINE_PREFIXES = ["No active sync session", "No CRDT actor for file"];

// Sends the document's local updates in order. While sends fail it retries on a schedule and
// sends the whole state, so nothing a failed send carried is lost.
export class CrdtSender {
  failures = 0;
  failing = false;
  private failingSince = 0;
  private lastError = "";
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<void> = Promise.resolve();
  private destroyed = false;
  private noActorLogged = false;
  // An offline store that was held back: the next one carries the whole state.
  private offlineBehind = false;
  private readonly onUpdate = (update: Uint8Array, origin: unknown) => {
    if (isSentOrigin(origin)) this.push(update);
  };

  constructor(
    private doc: Y.Doc,
    private spacePath: string,
    private relativePath: string,
    private deps: LiveDeps,
  ) {
    doc.on("update", this.onUpdate);
    doc.on("destroy", () => this.destroy());
  }

  // The file's path in its space; a rename moves what is sent from then on.
  get path(): string {
    return this.relativePath;
  }
  rename(relativePath: string): void {
    this.relativePath = relativePath;
  }

  // Updates that arrive while a send runs wait here and go out together as one merged update
  // (typing faster than the program answers costs one call per answer, not one per key).
  private queued: Uint8Array[] = [];
  private wholeQueued = false;

  push(update: Uint8Array | null): Promise<void> {
    if (update === null) this.wholeQueued = true;
    else this.queued.push(update);
    this.chain = this.chain.then(() => this.sendQueued());
    return this.chain;
  }

  private sendQueued(): Promise<void> {
    if (!this.wholeQueued && this.queued.length === 0) return Promise.resolve();
    const updates = this.queued.splice(0);
    const whole = this.wholeQueued;
    this.wholeQueued = false;
    if (whole) return this.send(null);
    return this.send(updates.length === 1 ? updates[0] : Y.mergeUpdates(updates));
  }

  // Resolves when every queued send has run.
  idle(): Promise<void> {
    return this.chain;
  }

  destroy(): void {
    this.destroyed = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.doc.off("update", this.onUpdate);
  }

  private async send(update: Uint8Array | null): Promise<void> {
    if (this.destroyed) return;
    const data = this.failing || update === null ? Y.encodeStateAsUpdate(this.doc) : update;
    const bytes = Array.from(data);
    try {
      await this.deps.notify(this.relativePath, bytes);
      if (this.failing) {
        this.deps.log("info", "SYNC-TAB-SEND-RECOVERED", {
          relativePath: this.relativePath,
          failures: this.failures,
          afterMs: this.deps.now() - this.failingSince,
        });
        this.failing = false;
        this.failures = 0;
        this.lastError = "";
        if (this.timer) clearTimeout(this.timer);
        this.timer = null;
      }
    } catch (e) {
      const error = errorText(e, "unknown error");
      const offline = OFFLINE_PREFIXES.find((p) => error.startsWith(p));
      if (offline) {
        if (offline === OFFLINE_PREFIXES[1] && !this.noActorLogged) {
          this.noActorLogged = true;
          this.deps.log("info", "SYNC-TAB-NO-ACTOR", { relativePath: this.relativePath, error });
        }
        // Storing offline rewrites the file. An emptied text is held back, as saving an empty
        // buffer over a file is; the next store carries the whole state.
        if (this.doc.getText("content").length === 0 && !isBoard(this.doc)) {
          this.offlineBehind = true;
          return;
        }
        const stored = this.offlineBehind ? Array.from(Y.encodeStateAsUpdate(this.doc)) : bytes;
        this.offlineBehind = false;
        try {
          await this.deps.saveOffline(this.spacePath, this.relativePath, stored);
        } catch (e2) {
          this.deps.log("warn", "SYNC-TAB-OFFLINE-SAVE-FAILED", { relativePath: this.relativePath, error: errorText(e2, "unknown error") });
        }
        return;
      }
      this.failures++;
      if (error !== this.lastError) this.deps.log("warn", "SYNC-TAB-SEND-FAILED", { relativePath: this.relativePath, error, failures: this.failures });
      this.lastError = error;
      if (!this.failing) {
        this.failing = true;
        this.failingSince = this.deps.now();
      }
      if (this.destroyed) return;
      if (this.timer) clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.push(null);
      }, retryDelay(this.failures));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Presence

export interface PresenceUser {
  name: string;
  color: string;
  colorLight: string;
}

export const TYPING_EVERY_MS = 1000;
export const TYPING_SHOWN_MS = 3000;

// Sends our own presence whenever it changes or is renewed (never what came from a peer).
function sendPresence(rec: LiveRecord, relativePath: () => string, deps: LiveDeps): () => void {
  const onUpdate = (changes: { added: number[]; updated: number[]; removed: number[] }, origin: unknown) => {
    if (origin === REMOTE) return;
    const changed = [...changes.added, ...changes.updated, ...changes.removed];
    if (!changed.includes(rec.doc.clientID)) return;
    const update = encodeAwarenessUpdate(rec.awareness, changed);
    deps.notifyAwareness(relativePath(), Array.from(update)).catch(() => {});
  };
  rec.awareness.on("update", onUpdate);
  return () => rec.awareness.off("update", onUpdate);
}

// The local presence: the profile, and `typingAt` on local document changes, at most once a second.
export function startLocalPresence(rec: LiveRecord, user: PresenceUser, now: () => number = Date.now): () => void {
  rec.awareness.setLocalStateField("user", user);
  let last = -Infinity;
  const onUpdate = (_u: Uint8Array, origin: unknown) => {
    if (!isSentOrigin(origin)) return;
    const t = now();
    if (t - last < TYPING_EVERY_MS) return;
    last = t;
    rec.awareness.setLocalStateField("typingAt", t);
  };
  rec.doc.on("update", onUpdate);
  return () => rec.doc.off("update", onUpdate);
}

// The bytes of a base64 string (standard alphabet, padded), or null when it is not one.
export function base64Bytes(text: string): Uint8Array | null {
  try {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export function applyPeerPresence(rec: LiveRecord, update: number[] | Uint8Array): void {
  applyAwarenessUpdate(rec.awareness, Uint8Array.from(update), REMOTE);
}

export interface PeerPresence {
  clientId: number;
  user: PresenceUser;
  typing: boolean;
}

// The other clients with a profile, and whether each changed `typingAt` within the last 3000 ms
// (measured by when we saw it change, so the peers' clocks do not matter).
export class PresenceView {
  private seen = new Map<number, { typingAt: unknown; at: number }>();
  constructor(
    private rec: LiveRecord,
    private now: () => number = Date.now,
  ) {}

  peers(): PeerPresence[] {
    const out: PeerPresence[] = [];
    const t = this.now();
    for (const [id, state] of this.rec.awareness.getStates()) {
      if (id === this.rec.doc.clientID || !state?.user) continue;
      const prev = this.seen.get(id);
      if (!prev || prev.typingAt !== state.typingAt) {
        // First sight: the peer's own time stamp is the best guess.
        const at = prev ? t : typeof state.typingAt === "number" ? Math.min(state.typingAt, t) : -Infinity;
        this.seen.set(id, { typingAt: state.typingAt, at });
      }
      const at = this.seen.get(id)!.at;
      out.push({ clientId: id, user: state.user as PresenceUser, typing: state.typingAt != null && t - at < TYPING_SHOWN_MS });
    }
    return out;
  }
}
