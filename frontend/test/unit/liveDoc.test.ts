import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as Y from "yjs";
import { Awareness, encodeAwarenessUpdate } from "y-protocols/awareness";
import {
  applyPeerPresence,
  createRecord,
  CrdtSender,
  decideReconcile,
  openInSpace,
  PresenceView,
  startLocalPresence,
  type CrdtStateReply,
  type LiveDeps,
} from "../../src/lib/liveDoc";
import { applyPeerUpdate } from "../../src/lib/peerApply";

// A history holding `text`, as the program would serve it.
function history(text: string): number[] {
  const d = new Y.Doc();
  d.getText("content").insert(0, text);
  return Array.from(Y.encodeStateAsUpdate(d));
}

interface Fake extends LiveDeps {
  lines: { level: string; code: string; fields: Record<string, unknown> }[];
  sent: number[][];
  offline: number[][];
  presence: number[][];
}

function fakeDeps(reply: CrdtStateReply | null | Error, notify: (u: number[]) => Promise<unknown> = async () => null): Fake {
  const f: Fake = {
    lines: [],
    sent: [],
    offline: [],
    presence: [],
    getCrdtState: async () => {
      if (reply instanceof Error) throw reply;
      return reply;
    },
    notify: (_p, u) => {
      f.sent.push(u);
      return notify(u);
    },
    saveOffline: async (_s, _p, u) => {
      f.offline.push(u);
      return null;
    },
    notifyAwareness: async (_p, u) => {
      f.presence.push(u);
      return null;
    },
    log: (level, code, fields) => f.lines.push({ level, code, fields }),
    now: () => Date.now(),
  };
  return f;
}

// What a peer that holds the history sees after applying what was sent.
function textAfter(base: number[] | null, sent: number[][]): string {
  const d = new Y.Doc();
  if (base) Y.applyUpdate(d, Uint8Array.from(base));
  for (const u of sent) Y.applyUpdate(d, Uint8Array.from(u));
  return d.getText("content").toString();
}

describe("reconciling the stored history with the tab", () => {
  it.each([
    // crdt, buffer, saved, folded_from, resolution
    ["a", "a", "b", null, "unchanged"],
    ["crdt", "saved", "saved", null, "take-crdt"],
    ["saved", "edited", "saved", null, "keep-buffer"],
    ["saved", "edited", "saved", "saved", "keep-buffer"],
    ["disk", "old", "disk", "old", "take-crdt"],
    ["disk", "edited", "disk", "old", "conflict"],
    ["crdt", "edited", "saved", null, "conflict"],
  ])("crdt %j, buffer %j, saved %j, folded from %j: %s", (crdt, buffer, saved, folded, want) => {
    expect(decideReconcile(crdt, buffer, saved, folded)).toBe(want);
  });

  const open = async (reply: CrdtStateReply | null | Error, buffer: string, saved: string) => {
    const rec = createRecord();
    const deps = fakeDeps(reply);
    const out = await openInSpace(rec, { spacePath: "/s", relativePath: "a.md", custom: false, buffer: () => buffer, saved: () => saved }, deps);
    await out.sender?.idle();
    return { rec, deps, out };
  };

  it("keeps unsaved edits over a history equal to the saved text, writes them into the document and sends them", async () => {
    const base = history("hello");
    const { rec, deps, out } = await open({ state: base, folded_from: null, from_actor: false }, "hello world", "hello");
    expect(out.resolution).toBe("keep-buffer");
    expect(out.seedSafe).toBe(false);
    expect(rec.text.toString()).toBe("hello world");
    expect(textAfter(base, deps.sent)).toBe("hello world");
    const div = deps.lines.find((l) => l.code === "SYNC-DIVERGENCE")!;
    expect(div.fields).toEqual({
      relativePath: "a.md",
      crdtLength: 5,
      bufferLength: 11,
      savedLength: 5,
      bufferWasDirty: true,
      crdtDiffersFromSaved: false,
      resolution: "keep-buffer",
      folded: false,
      foldedFromLength: null,
      fromActor: false,
      safeguard: false,
      crdtSavedCommonPrefix: 5,
      bufferSavedCommonPrefix: 5,
    });
    // Lengths only: no text of the file reaches the log.
    expect(JSON.stringify(deps.lines)).not.toContain("hello");
  });

  it("replaces a short fragment from the actor by the buffer (the safeguard) and sends it", async () => {
    const base = history("he");
    const { rec, deps, out } = await open({ state: base, folded_from: null, from_actor: true }, "hello world", "hello world");
    expect(out.resolution).toBe("safeguard");
    expect(rec.text.toString()).toBe("hello world");
    expect(deps.lines.find((l) => l.code === "SYNC-SAFEGUARD")).toMatchObject({
      level: "warn",
      fields: { crdtLength: 2, bufferLength: 11, action: "reinitialized CRDT from buffer" },
    });
    expect(textAfter(base, deps.sent)).toBe("hello world");
  });

  it("leaves the same fragment alone when it came from the state file", async () => {
    const { rec, out } = await open({ state: history("he"), folded_from: null, from_actor: false }, "hello world", "hello world");
    expect(out.resolution).toBe("take-crdt");
    expect(out.takeText).toBe("he");
    expect(rec.text.toString()).toBe("he");
  });

  it("reports a conflict and leaves the document at the synced text", async () => {
    const { rec, deps, out } = await open({ state: history("theirs"), folded_from: "old", from_actor: false }, "mine", "theirs");
    expect(out.resolution).toBe("conflict");
    expect(out.conflictCrdt).toBe("theirs");
    expect(rec.text.toString()).toBe("theirs");
    expect(deps.sent).toEqual([]);
  });

  it("opens unsynced, safe to seed, when the history cannot be read", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { out } = await open(new Error("CRDT state exists but could not be read"), "x", "x");
    expect(out).toMatchObject({ seedSafe: true, sender: null });
    expect(warn.mock.calls[0][0]).toBe("[SYNC] could not read CRDT state for a.md; opening it unsynced rather than risking duplication");
    warn.mockRestore();
  });

  it("opens unsynced, safe to seed, when the history does not apply", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { rec, out } = await open({ state: [1, 2, 3, 200, 5], folded_from: null, from_actor: false }, "kept", "kept");
    expect(out).toMatchObject({ seedSafe: true, sender: null });
    expect(rec.text.toString()).toBe("");
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it("is safe to seed when there is no history", async () => {
    const { out } = await open(null, "x", "x");
    expect(out.seedSafe).toBe(true);
    expect(out.sender).not.toBeNull();
  });
});

describe("the sender", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("retries after 1, 2, 5, 10, 30 and 30 s with the whole state, then recovers once", async () => {
    const doc = new Y.Doc();
    let fail = true;
    const deps = fakeDeps(null, async () => {
      if (fail) throw "connection reset";
      return null;
    });
    const sender = new CrdtSender(doc, "/s", "a.md", deps);
    doc.getText("content").insert(0, "a");
    await sender.idle();
    expect(deps.sent).toHaveLength(1);
    for (const step of [1000, 2000, 5000, 10000, 30000, 30000]) {
      const before = deps.sent.length;
      await vi.advanceTimersByTimeAsync(step - 1);
      expect(deps.sent.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      await sender.idle();
      expect(deps.sent.length).toBe(before + 1);
    }
    // A local update while failing also goes as the whole state; every retry carries it all.
    doc.getText("content").insert(1, "b");
    await sender.idle();
    for (const u of deps.sent.slice(1, 7)) expect(textAfter(null, [u])).toBe("a");
    expect(textAfter(null, [deps.sent[7]])).toBe("ab");
    // One SYNC-TAB-SEND-FAILED for the one error text.
    expect(deps.lines.filter((l) => l.code === "SYNC-TAB-SEND-FAILED")).toHaveLength(1);
    fail = false;
    await vi.advanceTimersByTimeAsync(30000);
    await sender.idle();
    const recovered = deps.lines.filter((l) => l.code === "SYNC-TAB-SEND-RECOVERED");
    expect(recovered).toHaveLength(1);
    expect(recovered[0].fields).toMatchObject({ relativePath: "a.md", failures: 8 });
    expect(sender.failing).toBe(false);
    // Nothing more is scheduled.
    const n = deps.sent.length;
    await vi.advanceTimersByTimeAsync(120000);
    expect(deps.sent.length).toBe(n);
    sender.destroy();
  });

  it("logs a new error text again, and stops retrying when the document goes", async () => {
    const doc = new Y.Doc();
    let error = "first";
    const deps = fakeDeps(null, async () => {
      throw error;
    });
    new CrdtSender(doc, "/s", "a.md", deps);
    doc.getText("content").insert(0, "a");
    await vi.advanceTimersByTimeAsync(0);
    error = "second";
    await vi.advanceTimersByTimeAsync(1000);
    expect(deps.lines.filter((l) => l.code === "SYNC-TAB-SEND-FAILED").map((l) => l.fields.error)).toEqual(["first", "second"]);
    doc.destroy();
    const n = deps.sent.length;
    await vi.advanceTimersByTimeAsync(60000);
    expect(deps.sent.length).toBe(n);
  });

  it("stores offline while sync is stopped, and writes no RECOVERED line when it runs again", async () => {
    const doc = new Y.Doc();
    let running = false;
    const deps = fakeDeps(null, async () => {
      if (!running) throw "No active sync session";
      return null;
    });
    const sender = new CrdtSender(doc, "/s", "a.md", deps);
    doc.getText("content").insert(0, "a");
    await sender.idle();
    doc.getText("content").insert(1, "b");
    await sender.idle();
    expect(deps.offline).toHaveLength(2);
    expect(textAfter(null, deps.offline)).toBe("ab");
    expect(sender.failing).toBe(false);
    running = true;
    doc.getText("content").insert(2, "c");
    await sender.idle();
    expect(deps.offline).toHaveLength(2);
    expect(deps.lines.map((l) => l.code)).toEqual([]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(deps.sent).toHaveLength(3);
  });

  it("holds back an offline store that would empty the file, then stores the whole state", async () => {
    const doc = new Y.Doc();
    const deps = fakeDeps(null, async () => {
      throw "No active sync session";
    });
    const sender = new CrdtSender(doc, "/s", "a.md", deps);
    const text = doc.getText("content");
    text.insert(0, "ab");
    await sender.idle();
    expect(deps.offline).toHaveLength(1);
    text.delete(0, 2);
    await sender.idle();
    expect(deps.offline).toHaveLength(1);
    text.insert(0, "c");
    await sender.idle();
    expect(deps.offline).toHaveLength(2);
    // Applied on top of the first store, the second brings the history up to date.
    expect(textAfter(deps.offline[0], [deps.offline[1]])).toBe("c");
  });

  it("logs a missing actor once per document and never sends what came from a peer or the disk", async () => {
    const doc = new Y.Doc();
    const deps = fakeDeps(null, async () => {
      throw "No CRDT actor for file: a.md";
    });
    const sender = new CrdtSender(doc, "/s", "a.md", deps);
    const text = doc.getText("content");
    text.insert(0, "a");
    await sender.idle();
    text.insert(1, "b");
    doc.transact(() => text.insert(0, "r"), "remote");
    doc.transact(() => text.insert(0, "d"), "disk");
    await sender.idle();
    expect(deps.sent).toHaveLength(2);
    expect(deps.lines.filter((l) => l.code === "SYNC-TAB-NO-ACTOR")).toHaveLength(1);
  });

  it("sends updates made while a send runs together, as one merged update", async () => {
    const doc = new Y.Doc();
    const deps = fakeDeps(null, async () => {
      throw "No active sync session";
    });
    const sender = new CrdtSender(doc, "/s", "a.md", deps);
    const text = doc.getText("content");
    for (const ch of "hello") text.insert(text.length, ch);
    await sender.idle();
    // Keys typed before the sender's turn go out as one store.
    expect(deps.offline).toHaveLength(1);
    expect(textAfter(null, deps.offline)).toBe("hello");
  });
});

describe("peers' updates", () => {
  it("answers the new text, nothing for an update that changes nothing, and the replacement to rebuild from", () => {
    const rec = createRecord();
    const peer = new Y.Doc();
    peer.getText("content").insert(0, "hi");
    const u = Array.from(Y.encodeStateAsUpdate(peer));
    expect(applyPeerUpdate(rec, u, null)).toEqual({ kind: "text", text: "hi" });
    expect(applyPeerUpdate(rec, u, null)).toBeNull();
    expect(applyPeerUpdate(rec, [], "other")).toEqual({ kind: "replaced", text: "other" });
    expect(rec.text.toString()).toBe("hi");
  });

  it("re-reads a board when its map changed, or on a replacement", () => {
    const rec = createRecord();
    const peer = new Y.Doc();
    peer.getMap("board").set("#format", 1);
    const u1 = Y.encodeStateAsUpdate(peer);
    expect(applyPeerUpdate(rec, u1, null)).toEqual({ kind: "reread" });
    const sv = Y.encodeStateVector(peer);
    peer.getMap("board").set("item", { x: 1 });
    expect(applyPeerUpdate(rec, Y.encodeStateAsUpdate(peer, sv), null)).toEqual({ kind: "reread" });
    expect(applyPeerUpdate(rec, u1, null)).toBeNull();
    expect(applyPeerUpdate(rec, [], "text")).toEqual({ kind: "reread" });
  });
});

describe("presence", () => {
  it("sends our own state (with typingAt at most once a second) and never what came from a peer", async () => {
    vi.useFakeTimers();
    try {
      const rec = createRecord();
      const deps = fakeDeps(null);
      const out = await openInSpace(rec, { spacePath: "/s", relativePath: "a.md", custom: false, buffer: () => "", saved: () => "" }, deps);
      let now = 10000;
      startLocalPresence(rec, { name: "Ann", color: "#f44336", colorLight: "#f4433633" }, () => now);
      expect(deps.presence).toHaveLength(1);
      rec.text.insert(0, "a");
      now += 400;
      rec.text.insert(1, "b");
      now += 700;
      rec.text.insert(2, "c");
      expect(deps.presence).toHaveLength(3);
      // A peer's state arrives: nothing is sent back.
      const other = new Awareness(new Y.Doc());
      other.setLocalState({ user: { name: "Bo", color: "#000", colorLight: "#0003" }, cursor: null, typingAt: Date.now() });
      applyPeerPresence(rec, encodeAwarenessUpdate(other, [other.clientID]));
      expect(deps.presence).toHaveLength(3);
      // What we sent decodes, as the published encoding, to our profile.
      const seen = new Awareness(new Y.Doc());
      applyPeerPresence({ ...rec, awareness: seen }, deps.presence[2]);
      expect(seen.getStates().get(rec.doc.clientID)).toMatchObject({ user: { name: "Ann" }, typingAt: 11100 });
      // The peer is listed as typing, and no longer 3 s later.
      const view = new PresenceView(rec);
      expect(view.peers()).toMatchObject([{ user: { name: "Bo" }, typing: true }]);
      vi.setSystemTime(Date.now() + 3000);
      expect(view.peers()).toMatchObject([{ user: { name: "Bo" }, typing: false }]);
      out.stopPresence?.();
      other.destroy();
      seen.destroy();
      rec.awareness.destroy();
    } finally {
      vi.useRealTimers();
    }
  });
});
