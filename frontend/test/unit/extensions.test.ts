import { beforeAll, describe, expect, it } from "vitest";
import { extensionFor, register, unregister, invokeExtension } from "../../src/stores/extensions";
import { coreApps } from "../../src/extensions/core";
import { jsonAction } from "../../src/components/CoreApps";
import { buildMenus, type MenuContext } from "../../src/actions";

beforeAll(() => {
  for (const d of coreApps()) register(d);
});

describe("choosing the extension", () => {
  it.each([
    ["data.json", "json-viewer"],
    ["DATA.JSON", "json-viewer"],
    ["notes.md", "text-editor"],
    ["Makefile", "text-editor"],
    ["photo.PNG", "image-viewer"],
    ["x.vnfolder", "folder-browser"],
    ["archive.unknown", "text-editor"],
  ])("%s opens in %s", (name, id) => expect(extensionFor(name)).toBe(id));

  it("keeps a stored extension while it is registered, and falls back when it goes", () => {
    register({ id: "fx", name: "Fx", priority: 50, fileTypes: [{ extensions: [".json"], displayName: "Fx" }] });
    expect(extensionFor("a.json")).toBe("fx");
    expect(extensionFor("a.json", "text-editor")).toBe("text-editor");
    unregister("fx");
    expect(extensionFor("a.json", "fx")).toBe("json-viewer");
  });

  it("needs an action to run an extension", async () => {
    await expect(invokeExtension("x", [])).rejects.toThrow("invokeExtension requires at least an action as the first argument");
  });
});

describe("JSON viewer actions", () => {
  it.each([
    ["format", '{"b":1,"a":[1,2]}', '{\n  "b": 1,\n  "a": [\n    1,\n    2\n  ]\n}'],
    ["minify", '{ "b" : 1 }', '{"b":1}'],
    ["sort", '{"b":{"d":1,"c":2},"a":0}', '{\n  "a": 0,\n  "b": {\n    "c": 2,\n    "d": 1\n  }\n}'],
    ["format", "{broken", null],
  ] as const)("%s %s", (action, text, out) => expect(jsonAction(text, action)).toBe(out));
});

describe("menus and shortcuts", () => {
  const ctx: MenuContext = {
    activeExtension: "text-editor",
    hasToolbar: false,
    hasSearch: true,
    hasReplace: true,
    theme: "light",
    syncActive: false,
    peerCount: 0,
    scanning: false,
  };
  const labels = (c: MenuContext, contributed = []) =>
    Object.fromEntries(buildMenus(c, contributed).map((m) => [m.name, m.items.map((i) => i.label)]));

  it("reads the network entry by the sync state", () => {
    expect(labels({ ...ctx, syncActive: true, peerCount: 2 }).Tools[0]).toBe("Manage Network · 2 peers");
    expect(labels({ ...ctx, syncActive: true, peerCount: 1 }).Tools[0]).toBe("Manage Network · 1 peer");
    expect(labels({ ...ctx, syncActive: true, scanning: true }).Tools[0]).toBe("Discovering...");
    expect(labels(ctx).View).not.toContain("Toggle Toolbar");
    expect(labels({ ...ctx, hasToolbar: true }).View).toContain("Toggle Toolbar");
    expect(labels({ ...ctx, theme: "dark" }).View).toContain("Switch to Light Theme");
  });

  it("shows an extension's own menu only with its tab, and Export only when filled", () => {
    const contributed = [
      { menu: "Sheet", extensionId: "sheets", items: [{ label: "Recalculate" }] },
      { menu: "File/Export", extensionId: "sheets", items: [{ label: "CSV" }] },
      { menu: "Tools", extensionId: "sheets", items: [{ label: "Sheet Tools" }] },
    ];
    const mine = labels({ ...ctx, activeExtension: "sheets" }, contributed as never);
    const other = labels(ctx, contributed as never);
    expect(Object.keys(mine)).toEqual(["File", "Edit", "View", "Tools", "Help", "Sheet"]);
    expect(Object.keys(other)).toEqual(["File", "Edit", "View", "Tools", "Help"]);
    expect(mine.File).toContain("Export");
    expect(other.File).not.toContain("Export");
    expect(other.Tools).toContain("Sheet Tools");
  });
});

describe("settings texts", async () => {
  const { agentState } = await import("../../src/components/Agents");
  const { keysText } = await import("../../src/components/Screens");
  const agent = { id: "a", name: "A", installed: true, global_target: "/h/.a/skills", skill_installed: false };
  it.each([
    [{ ...agent, installed: false }, "Not installed on this machine", "Not installed on this machine"],
    [{ ...agent, global_target: null }, "Per-project only — use `vorn agent install` inside a project", "Per-project only — run `vorn agent install` inside a project"],
    [{ ...agent, skill_installed: true }, "Skill installed at /h/.a/skills", "Vorn skill enabled"],
    [agent, "Detected — skill not installed", "Detected"],
  ])("agent %j", (a, settings, onboarding) => {
    expect(agentState(a, false)).toBe(settings);
    expect(agentState(a, true)).toBe(onboarding);
  });
  it("writes keys", () => {
    expect(keysText(true, true, "s")).toBe("Ctrl + Shift + S");
    expect(keysText(false, false, " ")).toBe("Space");
    expect(keysText(true, false, "f11")).toBe("Ctrl + F11");
  });
});
