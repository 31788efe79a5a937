import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ageText,
  announcementText,
  detailLine,
  emptyQuestion,
  retentionLine,
  retentionSizeText,
  sizeText,
  trashStore,
  type TrashEntry,
} from "../../src/stores/trash";
import { toasts, dismissToast } from "../../src/stores/toast";
import { loadSpaces, setActiveSpace } from "../../src/stores/spaces";

const MIN = 60000;
const GIB = 2 ** 30;

describe("trash texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024, "1.0 MB"],
    [3 * GIB, "3072.0 MB"],
  ])("size %d → %s", (n, text) => expect(sizeText(n)).toBe(text));

  it.each([
    [2 ** 28, "256 MB"],
    [2 ** 29, "512 MB"],
    [GIB, "1 GB"],
    [1.5 * GIB, "1.5 GB"],
    [10 * GIB, "10 GB"],
    [1.25 * GIB, "1.3 GB"],
    [1.5 * 1024 * 1024, "2 MB"],
  ])("retention size %d → %s", (n, text) => expect(retentionSizeText(n)).toBe(text));

  it("writes the retention line", () => {
    expect(retentionLine({ max_age_days: 30, max_bytes: 2 ** 29 })).toBe("Kept on this device only, for 30 days or up to 512 MB.");
  });

  it.each([
    [0, "just now"],
    [59 * 1000, "just now"],
    [1 * MIN, "1 minute ago"],
    [59 * MIN, "59 minutes ago"],
    [60 * MIN, "1 hour ago"],
    [23 * 60 * MIN, "23 hours ago"],
    [24 * 60 * MIN, "yesterday"],
    [6 * 24 * 60 * MIN, "6 days ago"],
  ])("age %d ms → %s", (ago, text) => expect(ageText(1_000_000_000_000 - ago, 1_000_000_000_000)).toBe(text));

  it("shows a week or more as the local date", () => {
    const at = new Date(2026, 0, 1).getTime();
    expect(ageText(at, at + 8 * 24 * 60 * MIN)).toBe(new Date(at).toLocaleDateString());
  });

  const now = 1_000_000_000_000;
  it.each<[string, TrashEntry, string]>([
    ["peer with label", { id: "1", original: "docs/a.md", cause: "peer-delete", by: { label: "Laptop" }, deleted_at: now, size: 10 }, "docs · Deleted on Laptop · just now · 10 B"],
    ["peer without a name", { id: "1", original: "a.md", cause: "peer-folder-delete", by: { peer: "unknown" } }, "Top of the space · Deleted on another device"],
    ["here", { id: "1", original: "x/y/z", cause: "local-folder-delete" }, "x/y · Deleted here"],
    ["command line", { id: "1", original: "z", cause: "cli-folder-delete" }, "Top of the space · Deleted from the command line"],
    ["conflict copy", { id: "1", original: "z", cause: "conflict-resolved" }, "Top of the space · Conflict copy you set aside"],
    ["unreadable", { id: "1" }, "Its record cannot be read"],
    ["unknown cause", { id: "1", original: "q", cause: "other", deleted_at: now - 2 * MIN }, "Top of the space · Its record cannot be read · 2 minutes ago"],
  ])("detail line: %s", (_n, e, text) => expect(detailLine(e, now)).toBe(text));

  it.each<[string, TrashEntry[], string]>([
    ["one file, one label", [{ id: "1", kind: "file", original: "d/a.md", by: { label: "Laptop" } }], 'Laptop deleted "a.md" — moved to Trash'],
    ["unreadable", [{ id: "1", kind: "file" }], 'Another device deleted "an item" — moved to Trash'],
    ["same label", [{ id: "1", kind: "folder", by: { label: "L" } }, { id: "2", kind: "folder", by: { label: "L" } }], "L deleted 2 folders — moved to Trash"],
    ["mixed", [{ id: "1", kind: "folder", by: { label: "L" } }, { id: "2", kind: "file", by: { label: "M" } }], "Another device deleted 2 items — moved to Trash"],
    ["one without a name", [{ id: "1", kind: "file", by: { label: "L" } }, { id: "2", kind: "file" }], "Another device deleted 2 files — moved to Trash"],
  ])("announcement: %s", (_n, list, text) => expect(announcementText(list)).toBe(text));

  it("asks about emptying by the count", () => {
    expect(emptyQuestion(1)).toBe("The item is deleted for good from this device. Your other devices keep their own Trash.");
    expect(emptyQuestion(3)).toBe("All 3 items are deleted for good from this device. Your other devices keep their own Trash.");
  });
});

// A stand-in for the shell bridge: answers from a table, records calls, delivers events.
function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  window.__VORN_BRIDGE__ = {
    invoke: async (cmd: string, args?: unknown) => {
      calls.push({ cmd, args: (args ?? {}) as Record<string, unknown> });
      const f = answers[cmd];
      if (!f) throw new Error(`no answer for ${cmd}`);
      return f((args ?? {}) as Record<string, unknown>);
    },
    listen: (event: string, fn: (p: unknown) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return () => listeners.get(event)!.delete(fn);
    },
  };
  return { calls, emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((f) => f(payload)) };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("the trash store", () => {
  let listing: Record<string, TrashEntry[]>;
  let bridge: ReturnType<typeof fakeBridge>;
  const peer = (id: string, by?: TrashEntry["by"]): TrashEntry => ({ id, kind: "file", original: `${id}.md`, cause: "peer-delete", by });
  const list = () => bridge.calls.filter((c) => c.cmd === "trash_list").map((c) => c.args.spacePath);

  beforeEach(async () => {
    vi.useFakeTimers();
    listing = { "/s/one": [], "/s/two": [] };
    bridge = fakeBridge({
      list_spaces: () => [
        { id: "one", name: "one", icon: "", path: "/s/one", file_count: 0, is_linked: false, paired_count: 0 },
        { id: "two", name: "two", icon: "", path: "/s/two", file_count: 0, is_linked: false, paired_count: 0 },
      ],
      trash_list: (a) => listing[a.spacePath as string],
      trash_retention: () => ({ max_age_days: 14, max_bytes: 2 ** 29 }),
      trash_restore: (a) => (a.id === "b" ? "b (restored).md" : `${a.id}.md`),
    });
    await loadSpaces();
    setActiveSpace(null);
    trashStore.start();
    await flush();
  });

  afterEach(() => {
    trashStore.stop();
    setActiveSpace(null);
    for (const t of [...toasts]) dismissToast(t.id);
    vi.useRealTimers();
    delete window.__VORN_BRIDGE__;
  });

  it("asks the retention once and starts empty", () => {
    expect(trashStore.state.retention).toEqual({ max_age_days: 14, max_bytes: 2 ** 29 });
    expect(bridge.calls.filter((c) => c.cmd === "trash_retention")).toHaveLength(1);
  });

  it("announces nothing for the first listing, batches peer deletions for 1500 ms and restores them all", async () => {
    listing["/s/one"] = [peer("old", { label: "Laptop" })];
    setActiveSpace("one");
    await flush();
    expect(trashStore.state.entries.map((e) => e.id)).toEqual(["old"]);
    vi.advanceTimersByTime(2000);
    expect(toasts).toHaveLength(0);

    // Three deletions in two listings, names that differ: one toast with "Another device".
    listing["/s/one"] = [peer("old"), peer("a", { label: "Laptop" }), { ...peer("local"), cause: "local-delete" }];
    bridge.emit("workspace-trash-changed", { spacePath: "/s/one/" });
    await flush();
    vi.advanceTimersByTime(1000);
    listing["/s/one"] = [...listing["/s/one"], peer("b", { peer: "p1" }), peer("c")];
    bridge.emit("workspace-trash-changed", { spacePath: "/s/one" });
    await flush();
    vi.advanceTimersByTime(1499);
    expect(toasts).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(toasts.map((t) => [t.message, t.duration, t.action?.label])).toEqual([["Another device deleted 3 files — moved to Trash", 12000, "Restore"]]);

    toasts[0].action!.run();
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === "trash_restore").map((c) => c.args.id)).toEqual(["a", "b", "c"]);
    expect(toasts.map((t) => t.message)).toContain('Restored as "b (restored).md": the name was taken.');
  });

  it("ignores another space's change and announces a pending batch at once when the space changes", async () => {
    setActiveSpace("one");
    await flush();
    bridge.emit("workspace-trash-changed", { spacePath: "/s/two" });
    bridge.emit("workspace-trash-changed", { spacePath: "/S/one" }); // case counts
    await flush();
    expect(list()).toEqual(["/s/one"]);

    listing["/s/one"] = [peer("a", { label: "Desk" })];
    bridge.emit("workspace-trash-changed", { spacePath: "/s/one" });
    await flush();
    expect(toasts).toHaveLength(0);
    listing["/s/two"] = [peer("z", { label: "Desk" })];
    setActiveSpace("two");
    await flush();
    expect(toasts.map((t) => t.message)).toEqual(['Desk deleted "a.md" — moved to Trash']);
    // The new space's first listing announces nothing.
    expect(trashStore.state.entries.map((e) => e.id)).toEqual(["z"]);
    vi.advanceTimersByTime(3000);
    expect(toasts).toHaveLength(1);
  });

  it("keeps the entries when a listing fails, and drops an answer for a space no longer active", async () => {
    listing["/s/one"] = [peer("a")];
    setActiveSpace("one");
    await flush();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    delete listing["/s/one"];
    (bridge as unknown as { calls: unknown[] }).calls.length = 0;
    window.__VORN_BRIDGE__!.invoke = async (cmd: string) => {
      if (cmd === "trash_list") throw new Error("disk gone");
      return null;
    };
    await trashStore.listTrash("/s/one");
    expect(trashStore.state.entries.map((e) => e.id)).toEqual(["a"]);
    expect(warn).toHaveBeenCalledWith("[TRASH-LIST-FAILED]", { spacePath: "/s/one", error: "disk gone" });
    window.__VORN_BRIDGE__!.invoke = async () => [peer("other")];
    await trashStore.listTrash("/s/two");
    expect(trashStore.state.entries.map((e) => e.id)).toEqual(["a"]);
    warn.mockRestore();
  });
});
