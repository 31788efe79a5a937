// The conflict dialogs rendered in jsdom against a stand-in bridge.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import axe from "axe-core";
import { ConflictDialogs } from "../../src/components/Conflicts";
import { conflictStore } from "../../src/stores/conflicts";
import { loadSpaces, setActiveSpace } from "../../src/stores/spaces";
import { dismissToast, toasts } from "../../src/stores/toast";

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const buttons = (root: HTMLElement) => [...root.querySelectorAll<HTMLButtonElement>("[role=dialog] button")];
const byText = (root: HTMLElement, text: string) => buttons(root).find((b) => b.textContent === text)!;

describe("conflict dialogs", () => {
  let root: HTMLDivElement;
  let dispose: () => void;
  let pending: { cmd: string; args: Record<string, unknown>; settle: (ok: boolean, v?: unknown) => void }[];
  let copies: unknown[];
  let items: unknown[];

  beforeEach(async () => {
    pending = [];
    copies = [
      {
        original: { relPath: "a.md", modifiedMs: 5, size: 1 },
        copy: { relPath: "a (conflict from Laptop).md", modifiedMs: 5, size: 2 },
        device: "Laptop",
        copyIsOurs: false,
        suggestedName: "a (Laptop).md",
        mergeable: true,
      },
    ];
    items = [
      {
        relPath: "b/plan.tvwb",
        key: "document",
        kept: { line: '{"type":"document"}', at: 2, device: "Desk" },
        lost: { line: '{"type":"document","locked":true}', at: 1, device: "Laptop" },
      },
    ];
    window.__VORN_BRIDGE__ = {
      invoke: (cmd: string, args?: unknown) => {
        if (cmd === "list_spaces") return Promise.resolve([{ id: "s", name: "s", icon: "", path: "/s", file_count: 0, is_linked: false, paired_count: 0 }]);
        if (cmd === "list_conflicts") return Promise.resolve(copies);
        if (cmd === "list_item_conflicts") return Promise.resolve(items);
        return new Promise((resolve, reject) => pending.push({ cmd, args: args as Record<string, unknown>, settle: (ok, v) => (ok ? resolve(v ?? null) : reject(v)) }));
      },
      listen: () => () => {},
    };
    await loadSpaces();
    setActiveSpace("s");
    root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => ConflictDialogs(), root);
    await conflictStore.load("/s");
    await flush();
  });

  afterEach(async () => {
    dispose();
    root.remove();
    await conflictStore.load(null);
    setActiveSpace(null);
    for (const t of [...toasts]) dismissToast(t.id);
    delete window.__VORN_BRIDGE__;
  });

  it("disables every button while sending, ignores clicks, and gives them back with a toast on failure", async () => {
    expect(root.querySelector("h2")?.textContent).toBe("Two copies of a.md");
    // Same times: no primary button.
    expect(buttons(root).some((b) => b.classList.contains("primary"))).toBe(false);
    byText(root, "Keep a.md").click();
    await flush();
    expect(buttons(root).every((b) => b.disabled)).toBe(true);
    byText(root, "Keep Laptop’s copy").click();
    await flush();
    expect(pending.map((p) => [p.cmd, p.args.choice])).toEqual([["resolve_conflict", { kind: "keepOriginal" }]]);
    expect(pending[0].args).toMatchObject({ spacePath: "/s", spaceId: "s", originalRel: "a.md", copyRel: "a (conflict from Laptop).md" });
    pending[0].settle(false, "");
    await flush();
    expect(toasts.map((t) => [t.type, t.message, t.duration])).toEqual([["error", "Could not settle the two copies of a.md.", 8000]]);
    expect(buttons(root).some((b) => b.disabled)).toBe(false);
  });

  it("keeps the typed name across a reload, sends Keep both, and stays disabled until the pair is gone", async () => {
    byText(root, "Keep both…").click();
    await flush();
    const field = root.querySelector<HTMLInputElement>("input[aria-label='New name for the copy']")!;
    expect(field.value).toBe("a (Laptop).md");
    field.value = "  a2.md ";
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    await conflictStore.load("/s"); // a reload while the dialog is open
    await flush();
    expect(root.querySelector<HTMLInputElement>("input[aria-label='New name for the copy']")!.value).toBe("  a2.md ");
    root.querySelector<HTMLInputElement>("input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await flush();
    expect(pending[0].args.choice).toEqual({ kind: "keepBoth", newName: "  a2.md " });
    pending[0].settle(true);
    await flush();
    expect(buttons(root).every((b) => b.disabled)).toBe(true);
    // The pair leaves the list: the board item's question comes next.
    copies = [];
    await conflictStore.load("/s");
    await flush();
    expect(root.querySelector("h2")?.textContent).toBe("Two versions of the board’s settings");
    expect(buttons(root).map((b) => b.textContent)).toEqual(["Keep Desk’s", "Keep Laptop’s", "Later"]);
    expect(root.querySelector(".conflict-card strong")?.textContent).toBe("Desk: changed it");
    byText(root, "Keep Laptop’s").click();
    await flush();
    expect(pending[1].args).toMatchObject({ spacePath: "/s", relPath: "b/plan.tvwb", key: "document", choice: "keepReplaced" });
  });

  // Last: what is put off stays put off for the rest of the run.
  it("puts a question off with Later or Escape, for the whole session; neither dialog has a serious accessibility fault", async () => {
    const serious = async () =>
      (await axe.run(root, { resultTypes: ["violations"], rules: { "color-contrast": { enabled: false } } })).violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => v.id);
    expect(await serious()).toEqual([]);
    byText(root, "Later").click();
    await flush();
    expect(root.querySelector("h2")?.textContent).toBe("Two versions of the board’s settings");
    expect(await serious()).toEqual([]);
    root.querySelector("[role=dialog]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await flush();
    expect(root.querySelector("[role=dialog]")).toBeNull();
    await conflictStore.load("/s");
    await flush();
    expect(root.querySelector("[role=dialog]")).toBeNull();
  });
});
