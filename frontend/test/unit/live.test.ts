import { beforeAll, describe, expect, it, vi } from "vitest";
import * as Y from "yjs";

// A fake desktop program behind the shell bridge: one handler per command.
const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {};
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const listeners: Record<string, ((p: unknown) => void)[]> = {};
const emit = (event: string, payload: unknown) => {
  for (const f of listeners[event] ?? []) f(payload);
};
vi.mock("../../src/shell/core", () => ({
  inShell: () => true,
  bridge: () => undefined,
  listen: (event: string, fn: (p: unknown) => void) => {
    (listeners[event] ??= []).push(fn);
    return () => {};
  },
  convertFileSrc: (p: string) => p,
  shellModules: {},
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw `no ${cmd} here`;
    return h(args);
  },
}));

const { fileStore, findTab } = await import("../../src/stores/files");
const { spacesStore } = await import("../../src/stores/spaces");
const { dialogs } = await import("../../src/stores/dialog");
const live = await import("../../src/stores/live");
const files = await import("../../src/stores/files");

function history(text: string): number[] {
  const d = new Y.Doc();
  d.getText("content").insert(0, text);
  return Array.from(Y.encodeStateAsUpdate(d));
}
const textOf = (updates: number[][]) => {
  const d = new Y.Doc();
  for (const u of updates) Y.applyUpdate(d, Uint8Array.from(u));
  return { text: d.getText("content").toString(), pending: d.store.pendingStructs !== null };
};
const sent = () => calls.filter((c) => c.cmd === "sync_notify_crdt_update").map((c) => c.args.update as number[]);

beforeAll(async () => {
  handlers.list_spaces = () => [{ id: "s1", name: "notes", icon: "", path: "/sp", file_count: 1, is_linked: false, paired_count: 0 }];
  handlers.log_diagnostic = () => null;
  handlers.get_sync_status = () => ({ active: true, peer_count: 1 });
  handlers.sync_notify_crdt_update = () => null;
  handlers.sync_notify_awareness = () => null;
  await spacesStore.loadSpaces();
  spacesStore.setActiveSpace("s1");
});

describe("live tabs against the program", () => {
  it("asks when the file changed in two places, and Save keeps the edits and sends them as the whole state", async () => {
    handlers.read_file = () => ({ content: "old", line_ending: "lf" });
    const tab = (await fileStore.openFile("/sp/a.md"))!;
    fileStore.updateTab(tab.id, { content: "mine" });
    handlers.sync_get_crdt_state = () => ({ state: history("theirs"), folded_from: null, from_actor: false });
    const opened = live.initYDocForFile(tab.id, tab.path);
    await vi.waitFor(() => expect(dialogs.confirm?.title).toBe("This file changed in two places"));
    expect(dialogs.confirm?.buttons.map((b) => b.label)).toEqual(["Use the synced version", "Keep my edits"]);
    // The buffer is what shows, and what Save keeps.
    expect(fileStore.tabById(tab.id)!.content).toBe("mine");
    calls.length = 0;
    expect(await fileStore.saveTab(tab.id)).toBe(true);
    await opened;
    expect(dialogs.confirm).toBeNull();
    expect(calls.some((c) => c.cmd === "write_file")).toBe(false);
    // Saving sends the whole state, which holds the kept edits.
    expect(textOf([sent().at(-1)!])).toEqual({ text: "mine", pending: false });
    expect(fileStore.tabById(tab.id)).toMatchObject({ content: "mine", savedContent: "mine" });
  });

  it("rebuilds the document from the program's history when the actor took a peer's", async () => {
    const tab = findTab("/sp/a.md")!;
    const before = live.liveDocOf(tab.id)!;
    const generation = live.docGeneration(tab.id);
    const fresh = (() => {
      const d = new Y.Doc();
      d.getText("content").insert(0, "from the peer");
      return Array.from(Y.encodeStateAsUpdate(d));
    })();
    handlers.sync_get_crdt_state = () => ({ state: fresh, folded_from: null, from_actor: true });
    await live.onPeerCrdtUpdate({ space_id: "s1", relative_path: "a.md", update: [], replaced_with: "from the peer" });
    const after = live.liveDocOf(tab.id)!;
    expect(after).not.toBe(before);
    expect(live.docGeneration(tab.id)).toBe(generation + 1);
    expect(after.text.toString()).toBe("from the peer");
    expect(fileStore.tabById(tab.id)!.content).toBe("from the peer");
    // A later local edit builds on the program's history, so it applies there at once.
    calls.length = 0;
    after.text.insert(0, "> ");
    await after.sender!.idle();
    expect(textOf([fresh, ...sent()])).toEqual({ text: "> from the peer", pending: false });
    expect(fileStore.tabById(tab.id)!.content).toBe("> from the peer");
  });

  it("applies a peer's update to the open tab and re-reads a board", async () => {
    const tab = findTab("/sp/a.md")!;
    const rec = live.liveDocOf(tab.id)!;
    const peer = new Y.Doc();
    Y.applyUpdate(peer, Y.encodeStateAsUpdate(rec.doc));
    peer.getText("content").insert(peer.getText("content").length, "!");
    await live.onPeerCrdtUpdate({ space_id: "s1", relative_path: "a.md", update: Array.from(Y.encodeStateAsUpdate(peer, Y.encodeStateVector(rec.doc))), replaced_with: null });
    expect(fileStore.tabById(tab.id)!.content).toBe("> from the peer!");

    handlers.read_file = () => ({ content: "{}", line_ending: "lf" });
    handlers.sync_get_crdt_state = () => null;
    const board = (await fileStore.openFile("/sp/b.tvwb"))!;
    await live.initYDocForFile(board.id, board.path);
    const other = new Y.Doc();
    other.getMap("board").set("#format", 1);
    calls.length = 0;
    handlers.read_file = () => ({ content: '{"x":1}', line_ending: "lf" });
    await live.onPeerCrdtUpdate({ space_id: "s1", relative_path: "b.tvwb", update: Array.from(Y.encodeStateAsUpdate(other)), replaced_with: null });
    expect(calls.filter((c) => c.cmd === "read_file")).toHaveLength(1);
  });
});

describe("a live tab whose file is renamed", () => {
  // The program knows the file under one path at a time: updates for any other path are refused
  // as they are by a session that has moved the actor.
  let known = "";
  const sentTo = () => calls.filter((c) => c.cmd === "sync_notify_crdt_update" || c.cmd === "sync_notify_awareness").map((c) => c.args.relativePath);

  it.each([
    { name: "the file itself", open: "/sp/r.md", from: "/sp/r.md", to: "/sp/s.md", folder: false, rel: "s.md" },
    { name: "its folder", open: "/sp/d/x.md", from: "/sp/d", to: "/sp/e", folder: true, rel: "e/x.md" },
  ])("saves and sends under the new path when $name is renamed", async ({ open, from, to, folder, rel }) => {
    handlers.read_file = () => ({ content: "text", line_ending: "lf" });
    handlers.sync_get_crdt_state = () => ({ state: history("text"), folded_from: null, from_actor: true });
    handlers.sync_notify_renamed = () => null;
    handlers.sync_notify_folder_renamed = () => null;
    handlers.sync_notify_crdt_update = (a) => {
      if (a.relativePath !== known) throw "No CRDT actor for file: " + String(a.relativePath);
      return null;
    };
    handlers.save_offline_crdt_state = () => {
      throw "Failed to read file: No such file or directory";
    };
    known = open.slice("/sp/".length);
    const tab = (await fileStore.openFile(open))!;
    await live.initYDocForFile(tab.id, tab.path);
    known = rel;
    files.onRenamed(from, to, folder);
    expect(fileStore.tabById(tab.id)!.path).toBe("/sp/" + rel);
    calls.length = 0;
    const rec = live.liveDocOf(tab.id)!;
    rec.text.insert(0, "more ");
    await live.settled(tab.id);
    await vi.waitFor(() => expect(fileStore.tabById(tab.id)!.content).toBe("more text"));
    expect(await fileStore.saveTab(tab.id)).toBe(true);
    expect(fileStore.tabById(tab.id)).toMatchObject({ content: "more text", savedContent: "more text" });
    expect(calls.some((c) => c.cmd === "save_offline_crdt_state")).toBe(false);
    expect(sentTo().length).toBeGreaterThan(0);
    expect(new Set(sentTo())).toEqual(new Set([rel]));
    handlers.sync_notify_crdt_update = () => null;
  });
});

describe("scanning and connecting", () => {
  const peer = { peer_id: "b".repeat(64), short_name: "bbbbbbbb", device_name: "Desk", user_label: null };

  it("scans as guest without a space, and shows each connect failure in its words", async () => {
    const sync = await import("../../src/stores/sync");
    handlers.start_space_sync = () => null;
    handlers.get_discovered_peers = () => [peer];
    handlers.get_connected_peers = () => [];
    spacesStore.setActiveSpace(null);
    await sync.scan();
    expect(sync.syncStore.state).toMatchObject({ mode: "guest", scanning: true, discoveredPeers: [peer], message: null });
    expect(sync.shareDisabled()).toBe(true);
    spacesStore.setActiveSpace("s1");
    await sync.scan();
    expect(sync.syncStore.state.mode).toBe("host");

    for (const [error, shown] of [
      ["Connection timed out (stale network record). Wait for them to click 'Scan' and reappear on your list.", "Could not reach Desk. They may have closed the app or disconnected."],
      ["PIN verification rejected", "Connection was rejected."],
      ["Peer is unreachable (they may have closed the app).", "Connection failed: Peer is unreachable (they may have closed the app)."],
    ]) {
      handlers.connect_to_peer = () => {
        throw error;
      };
      await sync.connect(peer);
      expect(sync.syncStore.state.message).toBe(shown);
      expect(sync.syncStore.state.connectingPeers).toEqual([]);
    }
    const untrusted = calls.filter((c) => c.cmd === "connect_to_peer").map((c) => c.args.isTrusted);
    expect(untrusted.every((t) => t === false)).toBe(true);
  });
});

describe("what others left at the relay", () => {
  it("is fetched when a session starts and when a peer's session begins, once more for requests made meanwhile", async () => {
    const sync = await import("../../src/stores/sync");
    sync.startSyncHandlers();
    const fetches = () => calls.filter((c) => c.cmd === "sync_fetch_relay_blobs");
    let release: () => void = () => {};
    handlers.sync_fetch_relay_blobs = () => new Promise((r) => (release = () => r(null)));
    calls.length = 0;
    emit("sync-status-changed", { active: true, peer_count: 0 });
    emit("sync-status-changed", { active: true, peer_count: 1 });
    await vi.waitFor(() => expect(fetches()).toHaveLength(1));
    expect(fetches()[0].args).toMatchObject({ relayUrl: null });
    // Two sessions begin while the fetch runs: one more fetch serves both.
    emit("sync-peer-connected", { peer_id: "b".repeat(64) });
    emit("sync-peer-connected", { peer_id: "c".repeat(64) });
    release();
    await vi.waitFor(() => expect(fetches()).toHaveLength(2));
    handlers.sync_fetch_relay_blobs = () => null;
    release();
    await sync.fetchRelayBlobs();
    expect(fetches()).toHaveLength(3);
    // A failed fetch is noted, not thrown; a session that stops and starts again fetches again.
    handlers.sync_fetch_relay_blobs = () => {
      throw "Failed to contact relay: connection refused";
    };
    emit("sync-status-changed", { active: false, peer_count: 0 });
    emit("sync-status-changed", { active: true, peer_count: 0 });
    await vi.waitFor(() => expect(fetches()).toHaveLength(4));
    await vi.waitFor(() =>
      expect(calls.some((c) => c.cmd === "log_diagnostic" && JSON.stringify(c.args).includes("SYNC-RELAY-FETCH-FAILED"))).toBe(true),
    );
  });
});

describe("launch", () => {
  it("takes up sync for a restored space with paired devices, and only when it is not running", async () => {
    const starts = () => calls.filter((c) => c.cmd === "start_space_sync");
    handlers.start_space_sync = () => null;
    calls.length = 0;
    for (const [paired, active, started] of [
      [1, false, 1],
      [1, true, 0],
      [0, false, 0],
    ] as const) {
      handlers.list_spaces = () => [{ id: "s1", name: "notes", icon: "", path: "/sp", file_count: 1, is_linked: false, paired_count: paired }];
      handlers.get_sync_status = () => ({ active, peer_count: 0 });
      await spacesStore.loadSpaces();
      calls.length = 0;
      await spacesStore.resumeSyncForActiveSpace();
      expect(starts()).toHaveLength(started);
    }
    handlers.list_spaces = () => [{ id: "s1", name: "notes", icon: "", path: "/sp", file_count: 1, is_linked: false, paired_count: 1 }];
    handlers.get_sync_status = () => ({ active: false, peer_count: 0 });
    await spacesStore.loadSpaces();
    calls.length = 0;
    await spacesStore.resumeSyncForActiveSpace();
    expect(starts()[0].args).toMatchObject({ spaceId: "s1", spaceName: "notes", spacePath: "/sp" });
    handlers.get_sync_status = () => ({ active: true, peer_count: 1 });
  });
});

describe("file events for a live tab", () => {
  const { onFileModified } = files;
  const outsideNotes = () => calls.filter((c) => c.cmd === "sync_notify_external_change");
  handlers.sync_notify_external_change = () => null;

  it("leaves a document that is still opening to the reconciliation", async () => {
    handlers.read_file = () => ({ content: "hello\n", line_ending: "lf" });
    const tab = (await fileStore.openFile("/sp/c.md"))!;
    let answer: (v: unknown) => void = () => {};
    handlers.sync_get_crdt_state = () => new Promise((r) => (answer = r));
    const opened = live.initYDocForFile(tab.id, tab.path);
    // The program has folded an outside edit and tells the page before its history arrives.
    handlers.read_file = () => ({ content: "hello\nworld\n", line_ending: "lf" });
    await onFileModified("/sp/c.md");
    answer({ state: history("hello\nworld\n"), folded_from: null, from_actor: true });
    await opened;
    expect(live.liveDocOf(tab.id)!.text.toString()).toBe("hello\nworld\n");
    expect(fileStore.tabById(tab.id)).toMatchObject({ content: "hello\nworld\n", savedContent: "hello\nworld\n" });
  });

  it("takes a text the document already held for the program's own write, and anything else for an outside change", async () => {
    handlers.read_file = () => ({ content: "ben", line_ending: "lf" });
    const tab = (await fileStore.openFile("/sp/d.md"))!;
    handlers.sync_get_crdt_state = () => ({ state: history("ben"), folded_from: null, from_actor: true });
    const rec = await live.initYDocForFile(tab.id, tab.path);
    for (const ch of ": hello") rec.text.insert(rec.text.length, ch);
    await rec.sender!.idle();
    calls.length = 0;
    // The program's write trails the typing.
    handlers.read_file = () => ({ content: "ben: he", line_ending: "lf" });
    await onFileModified("/sp/d.md");
    expect(outsideNotes()).toHaveLength(0);
    expect(rec.text.toString()).toBe("ben: hello");
    expect(fileStore.tabById(tab.id)).toMatchObject({ content: "ben: hello", savedContent: "ben" });
    // A text the document never held came from outside: the program is told.
    handlers.read_file = () => ({ content: "ben: hallo", line_ending: "lf" });
    await onFileModified("/sp/d.md");
    await vi.waitFor(() => expect(outsideNotes()).toHaveLength(1));
    expect(fileStore.tabById(tab.id)!.savedContent).toBe("ben: hallo");
  });
});
