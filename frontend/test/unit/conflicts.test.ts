import { afterEach, describe, expect, it } from "vitest";
import {
  conflictStore,
  copyTexts,
  itemDescription,
  itemTexts,
  newerSide,
  versionDid,
  type CopyConflict,
  type ItemConflict,
} from "../../src/stores/conflicts";

const shape = (s: Record<string, unknown>) => JSON.stringify({ type: "shape", pageId: "p", shape: { id: "s1", ...s } });
const v = (line: string | null, at = 1, device = "Laptop") => ({ line, at, device });

describe("board item descriptions", () => {
  it.each<[string, string, string | null, string | null, string]>([
    ["settings", "document", '{"type":"document","name":"x"}', null, "the board’s settings"],
    ["named page", "page:p1", '{"type":"page","id":"p1","name":"Plan"}', null, "page “Plan”"],
    ["unnamed page", "page:p1", '{"type":"page","id":"p1"}', null, "page p1"],
    ["page removed on both", "page:p1", null, null, "page p1"],
    ["named shape", "shape:s1", shape({ name: "Box", type: "rectangle" }), null, "“Box”"],
    ["a rectangle", "shape:s1", shape({ type: "rectangle" }), null, "a rectangle"],
    ["an ellipse", "shape:s1", shape({ type: "Ellipse" }), null, "an Ellipse"],
    ["kept removed, lost read", "shape:s1", null, shape({ type: "arrow" }), "an arrow"],
    ["an array is not an object", "shape:s1", "[1]", shape({ type: "line" }), "a line"],
    ["no shape", "line:x", '{"type":"other"}', null, "an item"],
    ["unparsable", "line:x", "{", "nope", "an item"],
  ])("%s", (_n, key, kept, lost, text) => expect(itemDescription({ key, kept: v(kept), lost: v(lost) })).toBe(text));
});

describe("what a version did", () => {
  const base = { x: 1, y: 2, width: 10, height: 20 };
  it.each<[string, string | null, string | null, string]>([
    ["removed", null, shape(base), "removed it"],
    ["moved", shape({ ...base, x: 5.26 }), shape(base), "at 5.3, 2"],
    ["resized and turned", shape({ ...base, width: 3, rotation: 45 }), shape(base), "3 × 20, turned 45°"],
    ["turned back to 0 shows nothing", shape({ ...base, rotation: 0 }), shape({ ...base, rotation: 10 }), "changed it"],
    ["long text", shape({ ...base, text: "x".repeat(41) }), shape(base), `“${"x".repeat(40)}…”`],
    ["filled, hidden, locked, named", shape({ ...base, attributes: { fill: "red" }, visible: false, locked: true, name: "B" }), shape(base), "filled red, hidden, locked, named “B”"],
    ["same traits", shape(base), shape(base), "changed it"],
    ["other lines: name and locked only", '{"type":"page","id":"p","name":"N","locked":true,"x":4}', '{"type":"page","id":"p"}', "locked, named “N”"],
    ["against a removed version", shape({ x: 0, y: 0 }), null, "at 0, 0"],
  ])("%s", (_n, mine, other, text) => expect(versionDid(mine, other)).toBe(text));
});

describe("board item dialog texts", () => {
  const conflict = (kept: ReturnType<typeof v>, lost: ReturnType<typeof v>, key = "shape:s1"): ItemConflict => ({ relPath: "b/plan.tvwb", key, kept, lost });

  it("names both devices and keeps the board's version as the one shown", () => {
    const t = itemTexts(conflict(v(shape({ type: "rectangle", x: 1, y: 1 }), 5, "Desk"), v(shape({ type: "rectangle", x: 2, y: 1 }), 9, "Laptop")));
    expect(t.title).toBe("Two versions of a rectangle");
    expect(t.text).toBe(
      "A rectangle in plan.tvwb was changed on Desk and on Laptop while they were apart. The board shows Desk’s; the other is kept until you choose.",
    );
    expect([t.keepLater, t.laterChoice, t.later.onBoard, t.later.did]).toEqual(["Keep Laptop’s", "keepReplaced", false, "at 2, 1"]);
    expect([t.keepEarlier, t.earlierChoice, t.earlier.onBoard]).toEqual(["Keep Desk’s", "keepBoard", true]);
    expect(t.canKeepBoth).toBe(true);
    expect(t.failed).toBe("Could not settle the two versions of a rectangle in plan.tvwb.");
  });

  it("speaks of the later change from one device, and offers no Keep both for settings or a removal", () => {
    const same = itemTexts(conflict(v('{"type":"document"}', 7), v('{"type":"document","locked":true}', 7), "document"));
    expect(same.title).toBe("Two versions of the board’s settings");
    expect(same.text).toBe(
      "The board’s settings in plan.tvwb was changed on two devices while they were apart. The board shows the later change; the other is kept until you choose.",
    );
    expect([same.keepLater, same.keepEarlier, same.laterChoice, same.canKeepBoth]).toEqual(["Keep the later", "Keep the earlier", "keepBoard", false]);
    const earlier = itemTexts(conflict(v(null, 1), v(shape({}), 2)));
    expect(earlier.text).toContain("The board shows the earlier change;");
    expect(earlier.canKeepBoth).toBe(false);
  });
});

const copy = (over: Partial<CopyConflict> = {}): CopyConflict => ({
  original: { relPath: "d/a.md", modifiedMs: 1000, size: 3 },
  copy: { relPath: "d/a (conflict from Laptop).md", modifiedMs: 2000, size: 4 },
  device: "Laptop",
  copyIsOurs: false,
  suggestedName: "a (Laptop).md",
  mergeable: true,
  ...over,
});

describe("copy conflict texts", () => {
  it("names the file, the device and whose copy", () => {
    const t = copyTexts(copy());
    expect(t.title).toBe("Two copies of a.md");
    expect(t.text).toBe("a.md was made on two devices while they were apart. Neither copy was changed: the one from Laptop was saved beside it.");
    expect([t.keepOriginal, t.keepCopy]).toEqual(["Keep a.md", "Keep Laptop’s copy"]);
    const ours = copyTexts(copy({ copyIsOurs: true }));
    expect(ours.text).toContain("the one from Laptop (this device) was saved");
    expect(ours.keepCopy).toBe("Keep this device’s copy");
  });

  it.each<[string, number | null, number | null, ReturnType<typeof newerSide>]>([
    ["copy newer", 1, 2, "copy"],
    ["original newer", 3, 2, "original"],
    ["same time", 2, 2, null],
    ["unknown time", null, 2, null],
  ])("newer side: %s", (_n, a, b, side) =>
    expect(newerSide(copy({ original: { relPath: "a", modifiedMs: a, size: 0 }, copy: { relPath: "b", modifiedMs: b, size: 0 } }))).toBe(side),
  );
});

describe("one question at a time", () => {
  afterEach(() => void conflictStore.load(null));

  it("puts off by copy path and by path#key, copies before items", async () => {
    const items: ItemConflict[] = [
      { relPath: "b.tvwb", key: "shape:1", kept: v(null), lost: v(null) },
      { relPath: "b.tvwb", key: "shape:2", kept: v(null), lost: v(null) },
    ];
    const copies = [copy(), copy({ copy: { relPath: "z (conflict from X).md", modifiedMs: null, size: 0 } })];
    window.__VORN_BRIDGE__ = {
      invoke: async (cmd: string) => (cmd === "list_conflicts" ? copies : items),
      listen: () => () => {},
    };
    try {
      await conflictStore.load("/s");
      expect(conflictStore.currentCopy()?.copy.relPath).toBe("d/a (conflict from Laptop).md");
      expect(conflictStore.currentItem()).toBeNull();
      conflictStore.putOff("d/a (conflict from Laptop).md");
      expect(conflictStore.currentCopy()?.copy.relPath).toBe("z (conflict from X).md");
      conflictStore.putOff("z (conflict from X).md");
      expect(conflictStore.currentItem()?.key).toBe("shape:1");
      conflictStore.putOff("b.tvwb#shape:1");
      expect(conflictStore.currentItem()?.key).toBe("shape:2");
      // A reload keeps what was put off.
      await conflictStore.load("/s");
      expect(conflictStore.currentCopy()).toBeNull();
      expect(conflictStore.currentItem()?.key).toBe("shape:2");
    } finally {
      delete window.__VORN_BRIDGE__;
    }
  });
});
