// The Edit menu in chromium against the desktop program: Undo and Redo follow the active
// extension's history, the clipboard items reach its clipboard provider (the text editor's own
// providers and an installed extension's), and switching spaces opens the folder browser as the
// "Auto-open Folder Browser" setting says.
import { afterAll, beforeAll, expect, it } from "vitest";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { browserProblem, closeAll, openPage, refused, startWithSpace, type OpenPage } from "../support/browser";
import { describeNeeding } from "../support/needs";

const WAIT = 30000;

// An installed extension for ".fxe" files whose history and clipboard providers count the calls
// in window.__fx; "Change" makes Undo and Copy possible.
function installEditProbe(extDir: string): void {
  mkdirSync(join(extDir, "fx-edit", "ui"), { recursive: true });
  writeFileSync(join(extDir, "fx-edit", "manifest.json"), JSON.stringify({ name: "Edit Probe", version: "1.0.0", entry: "ui/index.js" }));
  writeFileSync(
    join(extDir, "fx-edit", "ui", "index.js"),
    `const fx = { changed: false, undo: 0, redo: 0, copy: 0, paste: 0, selectAll: 0 };
     window.__fx = fx;
     export default {
       id: "fx-edit", name: "Edit Probe", version: "1.0.0", priority: 5,
       fileTypes: [{ extensions: [".fxe"], displayName: "Probe", creatable: false }],
       editorComponent: () => {
         const root = document.createElement("div");
         root.className = "fx-edit";
         const b = document.createElement("button");
         b.textContent = "Change";
         b.onclick = () => { fx.changed = true; };
         root.append(b);
         return root;
       },
       capabilities: {
         hasHistory: { canUndo: () => fx.changed, canRedo: () => false, undo: () => { fx.undo++; }, redo: () => { fx.redo++; } },
         hasClipboard: {
           canCopy: () => fx.changed, canCut: () => false, canPaste: () => true, canSelectAll: () => true,
           copy: () => { fx.copy++; }, cut: () => {}, paste: () => { fx.paste++; }, selectAll: () => { fx.selectAll++; },
         },
       },
     };`,
  );
}

async function openMenu(page: Page, menu: string) {
  await page.getByRole("button", { name: menu, exact: true }).click();
  return page.getByRole("menu", { name: menu, exact: true });
}
const itemState = async (page: Page, menu: string, labels: string[]) => {
  const m = await openMenu(page, menu);
  const out: Record<string, boolean> = {};
  for (const l of labels) out[l] = await m.getByRole("menuitem", { name: new RegExp(`^${l}`) }).isEnabled();
  await page.keyboard.press("Escape");
  return out;
};
async function choose(page: Page, menu: string, item: string) {
  const m = await openMenu(page, menu);
  await m.getByRole("menuitem", { name: new RegExp(`^${item}`) }).click();
}

describeNeeding(browserProblem, "the Edit menu and the folder browser's auto-open", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;

  beforeAll(async () => {
    ({ home, bridge, path: space } = await startWithSpace("work"));
    writeFileSync(join(space, "note.txt"), "alpha beta");
    writeFileSync(join(space, "thing.fxe"), "");
    installEditProbe(join(home, ".config", "io.vorn.app", "extensions"));
    await bridge.program.invoke("create_space", { parentPath: join(home, "Documents", "Vorn"), name: "second" });
    app = await openPage(bridge, join(home, "chromium-profile"));
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  });

  afterAll(() => closeAll(app, bridge, home));

  it("switching into a space opens its folder in the folder browser unless the setting is off", async () => {
    const page = app.page;
    await page.locator(".home .card", { hasText: "work" }).locator("button.open").click();
    // The only tab, so the active one.
    await page.getByTestId("folder-browser").waitFor({ timeout: WAIT });
    expect(await page.locator(".tab-name").allTextContents()).toEqual(["work"]);

    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    const toggle = settings.getByRole("switch", { name: /Auto-open Folder Browser/ });
    expect(await toggle.isChecked()).toBe(true);
    await toggle.uncheck();
    await settings.getByRole("button", { name: "Close" }).click();
    await page.keyboard.press("Control+Shift+E");
    await page.locator(".home .card", { hasText: "second" }).locator("button.open").click();
    await page.locator(".sidebar .space-name", { hasText: "second" }).waitFor({ timeout: WAIT });
    expect(await page.locator(".tab-name").count()).toBe(0);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("vorn-preferences"))) ?? "{}").autoOpenFolderBrowser).toBe(false);
    await page.keyboard.press("Control+Shift+E");
    await page.locator(".home .card", { hasText: "work" }).locator("button.open").click();
    await page.locator(".sidebar .space-name", { hasText: "work" }).waitFor({ timeout: WAIT });
  });

  it("the text editor: Undo only once there is something to undo; Copy and Paste from the menu", async () => {
    const page = app.page;
    await page.locator(".sidebar .entry", { hasText: "note.txt" }).click();
    await page.locator(".cm-content").waitFor({ timeout: WAIT });
    expect(await itemState(page, "Edit", ["Undo", "Redo", "Copy", "Paste"])).toEqual({ Undo: false, Redo: false, Copy: true, Paste: true });

    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" gamma");
    expect((await itemState(page, "Edit", ["Undo"])).Undo).toBe(true);
    await choose(page, "Edit", "Undo");
    await expect.poll(() => page.locator(".cm-content").textContent()).toBe("alpha beta");
    expect((await itemState(page, "Edit", ["Redo"])).Redo).toBe(true);
    await choose(page, "Edit", "Redo");
    await expect.poll(() => page.locator(".cm-content").textContent()).toBe("alpha beta gamma");

    // Select "alpha" with the keys, Copy from the menu, go to the end, Paste from the menu.
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("Control+Shift+ArrowRight");
    await choose(page, "Edit", "Copy");
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe("alpha");
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+End");
    await choose(page, "Edit", "Paste");
    await expect.poll(() => page.locator(".cm-content").textContent()).toBe("alpha beta gammaalpha");
    await page.keyboard.press("Control+s");
    await expect.poll(() => readFileSync(join(space, "note.txt"), "utf8"), { timeout: WAIT }).toBe("alpha beta gammaalpha");
  });

  it("an extension's history and clipboard providers take the menu and the keys", async () => {
    const page = app.page;
    const fx = () => page.evaluate(() => (window as unknown as { __fx: Record<string, number> }).__fx);
    await page.locator(".sidebar .entry", { hasText: "thing.fxe" }).click();
    const root = page.locator(".fx-edit");
    await root.waitFor({ timeout: WAIT });
    expect(await itemState(page, "Edit", ["Undo", "Redo", "Cut", "Copy", "Paste", "Select All"])).toEqual({
      Undo: false,
      Redo: false,
      Cut: false,
      Copy: false,
      Paste: true,
      "Select All": true,
    });
    await root.getByRole("button", { name: "Change" }).click();
    expect(await itemState(page, "Edit", ["Undo", "Copy"])).toEqual({ Undo: true, Copy: true });
    await choose(page, "Edit", "Undo");
    await choose(page, "Edit", "Copy");
    await choose(page, "Edit", "Paste");
    await choose(page, "Edit", "Select All");
    expect(await fx()).toMatchObject({ undo: 1, redo: 0, copy: 1, paste: 1, selectAll: 1 });
    // The keys go the same way while the extension has the focus.
    await root.getByRole("button", { name: "Change" }).focus();
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Control+v");
    await page.keyboard.press("Control+y");
    expect(await fx()).toMatchObject({ undo: 2, paste: 2, redo: 0 });
    expect(refused(app.console)).toEqual([]);
  });
});
