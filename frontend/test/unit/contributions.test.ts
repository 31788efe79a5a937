import { describe, expect, it } from "vitest";
import { settingsGroups, titlebarButtons } from "../../src/extensions/contributions";
import type { ExtensionDef } from "../../src/stores/extensions";

const ext = (id: string, contributes: Record<string, unknown>): ExtensionDef => ({ id, name: id.toUpperCase(), contributes });

describe("contributions", () => {
  const registered = [
    ext("a", { titlebar: { buttons: [{ id: "a1", position: "right" }, { id: "a2", position: "left", order: 5 }, { id: "bad" , position: "left", order: 1, x: 1 }, { position: "left" }] } }),
    ext("b", { titlebar: { buttons: [{ id: "b1", position: "left" }, { id: "b2", order: 99 }, { id: "b3", order: 2 }] } }),
  ];

  it("puts title-bar buttons in their group by order (99 when missing), ties in registration order", () => {
    expect(titlebarButtons("left", registered).map((b) => b.id)).toEqual(["bad", "a2", "b1"]);
    expect(titlebarButtons("right", registered).map((b) => [b.id, b.extensionId])).toEqual([
      ["b3", "b"],
      ["a1", "a"],
      ["b2", "b"],
    ]);
  });

  it("labels settings groups with the extension's name and orders them", () => {
    const groups = settingsGroups([
      ext("x", { settings: { groups: [{ id: "late" }, { id: "network", order: 3 }] } }),
      ext("y", { settings: { groups: [{ id: "first", order: 0 }], panels: [{ id: "p" }] } }),
      ext("z", { settings: { groups: "not a list" } }),
    ]);
    expect(groups.map((g) => [g.id, g.extensionName])).toEqual([
      ["first", "Y"],
      ["network", "X"],
      ["late", "X"],
    ]);
  });
});
