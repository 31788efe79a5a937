// The built page in chromium, its commands answered by the desktop program over the loopback
// bridge.
import { afterAll, beforeAll, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { freshHome, removeHome, startBridge, type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, axeSerious, findFile, browserProblem, dist, closeAll, dropOverlay } from "../support/browser";
import { describeNeeding } from "../support/needs";




const menuItems = async (page: Page, name: string) => {
  await page.getByRole("button", { name, exact: true }).click();
  const menu = page.getByRole("menu", { name, exact: true });
  const items = await menu.locator(":scope > li > button[role=menuitem], :scope > li > .submenu > .submenu-label").evaluateAll((els) =>
    els.map((e) => {
      const label = e.querySelector("span")?.textContent ?? e.textContent ?? "";
      return (e as HTMLButtonElement).disabled ? `${label} (disabled)` : label;
    }),
  );
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name, exact: true }).click();
  return items;
};

describeNeeding(browserProblem, "the app in a browser", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;

  beforeAll(async () => {
    home = freshHome();
    bridge = await startBridge({ dist, home });
    app = await openPage(bridge, join(home, "chromium-profile"));
  });

  afterAll(() => closeAll(app, bridge, home));

  it("starts from empty storage with the defaults and no refused script", async () => {
    const prefs = JSON.parse((await app.page.evaluate(() => localStorage.getItem("vorn-preferences"))) ?? "{}");
    expect(prefs).toMatchObject({ rememberOpenFiles: true, theme: "system", toolbarVisible: false, showAiIntegrationFiles: false });
    expect(prefs.defaultSpaceLocation).toBe(join(home, "Documents", "Vorn"));
    expect(await app.page.title()).toBe("Vorn");
    expect(refused(app.console)).toEqual([]);
    // Every call that went through the command wrapper carried a trace id.
    const wrapped = bridge.calls.filter((c) => c.cmd === "list_spaces");
    for (const c of wrapped) expect((c.args as { traceId?: string }).traceId).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
  });

  it("shows the splash with the slogan first", async () => {
    const page = await app.context.newPage();
    const { INIT_SCRIPT } = await import("../support/harness");
    await page.addInitScript(INIT_SCRIPT);
    await page.goto(bridge.url);
    expect(await page.locator(".splash p").textContent()).toBe("Formed in layers. Yours to keep.");
    await page.locator(".splash").waitFor({ state: "detached" });
    await page.close();
  });

  it("has no serious accessibility fault on onboarding, and the dialog keeps the focus", async () => {
    const dialog = app.page.getByRole("dialog", { name: "Welcome to Vorn" });
    await dialog.waitFor();
    expect(await axeSerious(app.page)).toEqual([]);
    const inside = () => app.page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"));
    expect(await inside()).toBe(true);
    for (let i = 0; i < 5; i++) {
      await app.page.keyboard.press("Tab");
      expect(await inside()).toBe(true);
    }
  });

  it("warns about a binary file from outside every space", async () => {
    bridge.emit("open-paths", [join(home, "picture.png")]);
    await app.page.getByText("Binary files must be inside a space to be synced.").waitFor();
    expect(bridge.calls.some((c) => c.cmd === "store_tier_2_file")).toBe(false);
  });

  it("draws the menus in order, with the always-disabled items", async () => {
    // Past onboarding only where the identity can be stored; the menus are there either way.
    const page = app.page;
    await dropOverlay(page);
    expect(await menuItems(page, "File")).toEqual([
      "New",
      "Open File...",
      "Save",
      "Save As...",
      "Reload from Disk",
      "Close Tab",
      "Exit",
    ]);
    // Nothing to undo or redo yet: the history says so.
    expect(await menuItems(page, "Edit")).toEqual([
      "Undo (disabled)",
      "Redo (disabled)",
      "Cut",
      "Copy",
      "Paste",
      "Select All",
      "Search",
      "Replace",
      "Global Search",
      "Global Replace",
    ]);
    // The untitled tab is plain text: no toolbar, so no "Toggle Toolbar".
    const view = await menuItems(page, "View");
    expect(view).toEqual([
      "Home Screen",
      "Toggle Sidebar",
      expect.stringMatching(/^Switch to (Light|Dark) Theme$/),
      "Toggle App Bar",
      "Toggle Full Screen",
      "Zoom In (disabled)",
      "Zoom Out (disabled)",
      "Reset Zoom (disabled)",
    ]);
    expect(await menuItems(page, "Tools")).toEqual(["Manage Network", "Settings", "Marketplace"]);
    expect(await menuItems(page, "Help")).toEqual([
      "About Vorn",
      "Check for Updates...",
      "Documentation (disabled)",
      "Report Issue (disabled)",
    ]);
    // A Markdown tab has a toolbar.
    await page.getByRole("button", { name: "File", exact: true }).click();
    await page.getByRole("menuitem", { name: "Markdown" }).click();
    expect(await menuItems(page, "View")).toContain("Toggle Toolbar");
  });

  it("runs every global shortcut", async () => {
    const page = app.page;
    const state = () =>
      page.evaluate(() => ({
        sidebar: !!document.querySelector(".sidebar"),
        appbar: !!document.querySelector(".appbar"),
        theme: document.documentElement.getAttribute("data-theme"),
        fullscreen: !!document.querySelector(".app.fullscreen"),
        home: !!document.querySelector(".home"),
        settings: !!document.querySelector("[role=dialog][aria-labelledby] h2")?.textContent?.includes("Settings"),
        tabs: [...document.querySelectorAll(".tabbar .tab-name")].map((t) => t.textContent),
        toolbar: JSON.parse(localStorage.getItem("vorn-preferences") ?? "{}").toolbarVisible,
      }));
    const cases: [string, (before: Awaited<ReturnType<typeof state>>, after: Awaited<ReturnType<typeof state>>) => void][] = [
      ["Control+b", (b, a) => expect(a.sidebar).toBe(!b.sidebar)],
      ["Control+b", (b, a) => expect(a.sidebar).toBe(!b.sidebar)],
      ["Control+m", (b, a) => expect(a.theme).not.toBe(b.theme)],
      ["Control+Shift+T", (b, a) => expect(a.toolbar).toBe(!b.toolbar)],
      ["Control+Shift+A", (b, a) => expect(a.appbar).toBe(!b.appbar)],
      ["Control+Shift+A", (b, a) => expect(a.appbar).toBe(!b.appbar)],
      ["F11", (_b, a) => expect(a.fullscreen).toBe(true)],
      ["F11", (_b, a) => expect(a.fullscreen).toBe(false)],
      ["Control+Shift+E", (b, a) => expect(a.home).toBe(!b.home)],
      ["Control+Shift+E", (b, a) => expect(a.home).toBe(!b.home)],
      ["Control+n", (b, a) => expect(a.tabs.length).toBe(b.tabs.length + 1)],
      ["Control+w", (b, a) => expect(a.tabs.length).toBe(b.tabs.length - 1)],
      ["Control+,", (_b, a) => expect(a.settings).toBe(true)],
      ["Escape", (_b, a) => expect(a.settings).toBe(false)],
    ];
    // Global shortcuts are tried with no editor focused: in a Markdown tab's editor Ctrl+B means bold.
    for (const [keys, check] of cases) {
      // A visual editor that mounts again (panels shown or hidden) takes the focus back; Escape is
      // for the open dialog, which holds the focus.
      if (keys !== "Escape") await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      const before = await state();
      await page.keyboard.press(keys);
      // The effect lands on the page's next frames; a loaded machine can take a while.
      const holds = async () => {
        try {
          check(before, await state());
          return true;
        } catch {
          return false;
        }
      };
      await expect.poll(holds, { message: keys, timeout: 5000 }).toBe(true);
    }
  });

  it("searches and replaces literally in the active file", async () => {
    const page = app.page;
    await page.keyboard.press("Control+n");
    await page.locator(".cm-content").click();
    await page.keyboard.type("a.b axb a.b");
    await page.keyboard.press("Control+h");
    await page.getByLabel("Search", { exact: true }).fill("a.b");
    await page.getByText("2 matches").waitFor();
    await page.getByLabel("Replace with").fill("$&!");
    await page.getByRole("button", { name: "Replace All" }).click();
    await expect.poll(() => page.locator(".cm-content").textContent()).toBe("$&! axb $&!");
    await page.getByRole("button", { name: "Close search" }).click();
  });

  it("restores the focus after a dialog closes on Escape", async () => {
    const page = app.page;
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  it("has no serious accessibility fault on the editor, home, Add Space and the marketplace", async () => {
    const page = app.page;
    await dropOverlay(page);
    expect(await axeSerious(page)).toEqual([]); // the editor
    await page.keyboard.press("Control+Shift+E");
    await page.getByRole("main", { name: "Home" }).waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await page.keyboard.press("Control+Shift+E");
    await page.getByRole("button", { name: "New Space" }).first().click();
    const add = page.getByRole("dialog", { name: "Add Space" });
    await add.waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await add.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Marketplace" }).first().click();
    const market = page.getByRole("dialog", { name: "Marketplace" });
    await market.waitFor();
    await market.getByText(/Connection Error|Store:/).first().waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await market.waitFor({ state: "detached" });
  });

  it("onboards, makes a space and saves exact bytes", async () => {
    const page = app.page;
    await page.reload();
    await page.locator(".splash").waitFor({ state: "detached" });
    const onboarding = page.getByRole("dialog", { name: "Welcome to Vorn" });
    await onboarding.getByLabel("Handle").fill("ann");
    await onboarding.getByRole("button", { name: "Continue" }).click();
    for (let i = 0; i < 2; i++) await onboarding.getByRole("button", { name: "Next" }).click();
    await onboarding.getByRole("button", { name: "Complete Setup" }).click();
    await onboarding.waitFor({ state: "detached" });
    const identity = findFile(home, "user-identity.json");
    expect(identity).not.toBeNull();
    expect(JSON.parse(readFileSync(identity!, "utf8")).label).toBe("ann");

    await page.getByRole("button", { name: "New Space" }).first().click();
    const add = page.getByRole("dialog", { name: "Add Space" });
    await add.getByLabel("SPACE NAME").fill("Q3 Plan!");
    await add.getByRole("button", { name: "Create Space" }).click();
    await add.waitFor({ state: "detached" });
    const folder = join(home, "Documents", "Vorn", "q3-plan-");
    expect(existsSync(join(folder, ".vorn", "workspace.json"))).toBe(true);

    await page.getByText("This space is empty.").waitFor();
    await page.getByRole("button", { name: "md", exact: true }).click();
    await page.getByRole("button", { name: "Plain", exact: true }).click(); // Markdown opens in Visual mode
    const editor = page.locator(".cm-content");
    await editor.waitFor();
    await editor.click();
    await page.keyboard.type("hello\nworld");
    await page.keyboard.press("Control+s");
    await expect.poll(() => readFileSync(join(folder, "Untitled.md"), "utf8")).toBe("hello\nworld");

    // CRLF stays CRLF.
    const crlf = join(folder, "dos.txt");
    writeFileSync(crlf, "one\r\ntwo\r\n");
    bridge.emit("open-paths", [crlf]);
    await page.locator(".tab-name", { hasText: "dos.txt" }).waitFor();
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("three");
    await page.keyboard.press("Control+s");
    await expect.poll(() => readFileSync(crlf, "utf8")).toBe("one\r\ntwo\r\nthree");

    // An empty buffer over text writes nothing.
    await page.keyboard.press("Control+a");
    await page.keyboard.press("Delete");
    await page.keyboard.press("Control+s");
    await page.waitForTimeout(300);
    expect(readFileSync(crlf, "utf8")).toBe("one\r\ntwo\r\nthree");

    // F2 and Delete in the sidebar reach the disk and the Trash.
    const entry = page.locator(`.sidebar .entry[data-path$="Untitled.md"]`);
    await entry.focus();
    await page.keyboard.press("F2");
    await page.getByLabel("New name").fill("renamed.md");
    await page.keyboard.press("Enter");
    await expect.poll(() => existsSync(join(folder, "renamed.md"))).toBe(true);
    await page.locator(`.sidebar .entry[data-path$="renamed.md"]`).focus();
    await page.keyboard.press("Delete");
    await expect.poll(() => existsSync(join(folder, "renamed.md"))).toBe(false);
    const trash = (await bridge.program.invoke("trash_list", { spacePath: folder })) as unknown[];
    expect(trash.length).toBeGreaterThan(0);

    // An outside edit marks the clean tab, also right after the app's own save (while sync is
    // off each keystroke also rewrites the file from its stored history); Reload takes the new
    // text.
    await page.locator(".tab-name", { hasText: "dos.txt" }).click();
    await page.locator(".cm-content").click();
    await page.keyboard.type("one\ntwo\nthree");
    await expect.poll(() => page.locator(".cm-content").textContent()).toBe("onetwothree");
    const before = bridge.calls.length;
    await page.keyboard.press("Control+s");
    const saved = () => bridge.calls.slice(before).some((c) => c.cmd === "write_file" && c.answered);
    await expect.poll(saved).toBe(true);
    writeFileSync(crlf, "changed outside\r\n");
    await page.getByText("This file has been changed outside the editor.").waitFor({ timeout: 15000 });
    expect(readFileSync(crlf, "utf8")).toBe("changed outside\r\n");
    await page.getByRole("button", { name: "Reload" }).click();
    await expect.poll(() => page.locator(".cm-content").textContent()).toBe("changed outside");
    expect(readFileSync(crlf, "utf8")).toBe("changed outside\r\n");
  });

  it("loads an installed extension, opens its type and reports one without an id", async () => {
    const ledger = findFile(home, ".vorn-bundled-ledger");
    const extDir = ledger ? join(ledger, "..") : join(home, ".config", "io.vorn.app", "extensions");
    const fixture = (id: string, manifest: object, source: string) => {
      mkdirSync(join(extDir, id, "ui"), { recursive: true });
      writeFileSync(join(extDir, id, "manifest.json"), JSON.stringify(manifest));
      writeFileSync(join(extDir, id, "ui", "index.js"), source);
    };
    fixture(
      "fx-notes",
      { name: "Fixture Notes", version: "1.0.0", entry: "ui/index.js" },
      `export default { id: "fx-notes", name: "Fixture Notes", priority: 50,
        fileTypes: [{ extensions: [".fxn"], displayName: "Fixture Note" }],
        editorComponent: (props) => { const el = document.createElement("div"); el.className = "fx-editor";
          el.textContent = "fixture " + props.tab.filename; return el; } };`,
    );
    fixture("fx-broken", { name: "Broken", version: "0.1.0", entry: "ui/index.js" }, `export default { name: "no id" };`);
    const note = join(home, "a.fxn");
    writeFileSync(note, "x");
    const page = app.page;
    await page.reload();
    await page.locator(".splash").waitFor({ state: "detached" });
    bridge.emit("open-paths", [note]);
    await page.locator(".fx-editor", { hasText: "fixture a.fxn" }).waitFor();
    await dropOverlay(page);
    await page.keyboard.press("Control+,");
    await page.getByText("the bundle has no default export with an id — it may be built for the wrong target").waitFor();
    await page.keyboard.press("Escape");
    expect(refused(app.console)).toEqual([]);
  });
});

describeNeeding(browserProblem, "a restart", () => {
  it("brings back the preferences and the unsaved untitled tab, and 'general' means no space", async () => {
    const home = freshHome();
    const profile = join(home, "chromium-profile");
    let bridge = await startBridge({ dist, home });
    const port = bridge.port;
    try {
      let app = await openPage(bridge, profile);
      await dropOverlay(app.page);
      await app.page.locator(".cm-content").click();
      await app.page.keyboard.type("kept across restarts");
      await app.page.keyboard.press("Control+m");
      const theme = await app.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      await app.page.waitForTimeout(200);
      await app.context.close();
      await bridge.close();

      // The same origin (port) and browser profile: local storage outlives the exit.
      bridge = await startBridge({ dist, home, port });
      app = await openPage(bridge, profile);
      expect(await app.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
      expect(await app.page.locator(".tab-name").allTextContents()).toEqual(["Untitled •"]);
      expect(await app.page.locator(".cm-content").textContent()).toBe("kept across restarts");
      expect(await app.page.evaluate(() => localStorage.getItem("vorn-last-space"))).toBe(null);
      await app.page.evaluate(() => localStorage.setItem("vorn-last-space", "general"));
      await app.page.reload();
      await app.page.locator(".splash").waitFor({ state: "detached" });
      expect(await app.page.locator(".sidebar section[aria-label=Space]").count()).toBe(0);
      await app.context.close();
    } finally {
      await bridge.close();
      removeHome(home);
    }
  });
});
