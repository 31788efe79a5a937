import { describe, expect, it } from "vitest";
import { closePane, emptyLayout, follow, moveTab, reorderTab, replaceTab, split, type Layout } from "../../src/lib/panes";

const two = (): Layout => ({
  panes: [
    { id: "pane-main", tabs: ["a", "b"], activeTab: "a" },
    { id: "p2", tabs: ["c"], activeTab: "c" },
  ],
  activePane: "p2",
});

describe("panes", () => {
  it("follow the tabs", () => {
    // a closed tab leaves, an emptied pane goes, a new tab joins the active pane
    let l = follow(two(), ["a", "b", "d"], "a");
    expect(l.panes.map((p) => p.tabs)).toEqual([["a", "b", "d"]]);
    expect(l.activePane).toBe("pane-main");
    // the last remaining tab becomes active when the active one closes
    l = follow(l, ["b", "d"], null);
    expect(l.panes[0].activeTab).toBe("d");
    // all panes empty: one stays
    expect(follow(two(), [], null).panes).toEqual([{ id: "pane-main", tabs: [], activeTab: null }]);
    expect(follow(emptyLayout(), ["x"], "x").panes[0]).toEqual({ id: "pane-main", tabs: ["x"], activeTab: "x" });
  });
  it("split, move, replace, reorder and close", () => {
    const s = split(two(), "b", "pane-main", "left", "new");
    expect(s.panes.map((p) => p.id)).toEqual(["new", "pane-main", "p2"]);
    expect(s.activePane).toBe("new");
    // splitting the only tab of a pane removes that pane
    const s2 = split(two(), "c", "pane-main", "right", "n2");
    expect(s2.panes.map((p) => [p.id, p.tabs])).toEqual([["pane-main", ["a", "b"]], ["n2", ["c"]]]);
    const m = moveTab(two(), "c", "pane-main", 0);
    expect(m.panes).toEqual([{ id: "pane-main", tabs: ["c", "a", "b"], activeTab: "c" }]);
    expect(replaceTab(two(), "pane-main", "a", "z").panes[0]).toEqual({ id: "pane-main", tabs: ["z", "b"], activeTab: "z" });
    expect(reorderTab(two(), "pane-main", "a", 5).panes[0].tabs).toEqual(["b", "a"]);
    expect(closePane(two(), "pane-main").panes.map((p) => p.id)).toEqual(["p2"]);
    expect(closePane(closePane(two(), "pane-main"), "p2").panes).toHaveLength(1);
  });
});
