// The global keyboard shortcuts in chromium against the desktop program: each key of the table
// pressed outside the editor does what its row says, and the editing keys in every text box of
// the app stay in that box.
import { afterAll, beforeAll, expect, it } from "vitest";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { openPage, type OpenPage, browserProblem, closeAll, startWithSpace } from "../support/browser";
import { describeNeeding } from "../support/needs";

// Deadlines for conditions that a loaded machine may take seconds to reach.
const SOON = { timeout: 15000 };

describeNeeding(browserProblem, "the global keyboard shortcuts", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;
  let file: string;
  const TEXT = "first line";

  const count = (page: Page, selector: string) => page.locator(selector).count();
  const editorText = (page: Page) => page.locator(".cm-content").first().textContent();
  const blur = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  const tabs = (page: Page) => page.locator(".tab-name").allTextContents();
  const prefs = async (page: Page) => JSON.parse((await page.evaluate(() => localStorage.getItem("vorn-preferences"))) ?? "{}");
  const openKeysFile = async (page: Page) => {
    if (!(await tabs(page)).some((t) => t.startsWith("keys.txt"))) {
      bridge.emit("open-paths", [file]);
      await page.locator(".tab-name", { hasText: "keys.txt" }).waitFor();
    }
    await page.locator(".tab-name", { hasText: "keys.txt" }).click();
    await page.locator(".cm-content").waitFor();
  };
  // Presses `keys` twice with the focus outside the editor, checking the state after each press.
  const toggles = (keys: string, on: (page: Page) => Promise<boolean>) => async (page: Page) => {
    const before = await on(page);
    await page.keyboard.press(keys);
    await expect.poll(() => on(page), SOON).toBe(!before);
    await blur(page);
    await page.keyboard.press(keys);
    await expect.poll(() => on(page), SOON).toBe(before);
  };
  const dialogToggles = (keys: string, name: string) =>
    toggles(keys, async (page) => (await page.getByRole("dialog", { name }).count()) > 0);
  const searchMode = (keys: string, label: string, replacing: boolean) => async (page: Page) => {
    await page.keyboard.press(keys);
    await page.getByRole("search", { name: label }).waitFor();
    expect(await page.getByLabel("Replace with").count()).toBe(replacing ? 1 : 0);
    await page.getByRole("button", { name: "Close search" }).click();
  };

  beforeAll(async () => {
    ({ home, bridge, path: space } = await startWithSpace("keys"));
    file = join(space, "keys.txt");
    writeFileSync(file, TEXT);
    app = await openPage(bridge, join(home, "chromium-profile"));
    await app.page.locator(".home button.open").first().click();
    await openKeysFile(app.page);
  });

  afterAll(() => closeAll(app, bridge, home));

  it("every key of the table does its action", async () => {
    const page = app.page;
    const rows: [string, (page: Page) => Promise<void>][] = [
      ["F11", toggles("F11", async (p) => (await count(p, ".app.fullscreen")) > 0)],
      [
        "Ctrl+Z, Ctrl+Y, Ctrl+Shift+Z",
        async (p) => {
          await p.locator(".cm-content").click();
          await p.keyboard.press("Control+End");
          await p.keyboard.type("!");
          await blur(p);
          await p.keyboard.press("Control+z");
          await expect.poll(() => editorText(p), SOON).toBe(TEXT);
          await p.keyboard.press("Control+y");
          await expect.poll(() => editorText(p), SOON).toBe(TEXT + "!");
          await p.keyboard.press("Control+z");
          await expect.poll(() => editorText(p), SOON).toBe(TEXT);
          await p.keyboard.press("Control+Shift+z");
          await expect.poll(() => editorText(p), SOON).toBe(TEXT + "!");
        },
      ],
      [
        "Ctrl+S",
        async (p) => {
          await p.keyboard.press("Control+s");
          await expect.poll(() => readFileSync(file, "utf8"), SOON).toBe(TEXT + "!");
        },
      ],
      [
        "Ctrl+Shift+S",
        async (p) => {
          bridge.dialogQueue.push(join(space, "copy.txt"));
          await p.keyboard.press("Control+Shift+s");
          await expect.poll(() => readFileSync(join(space, "copy.txt"), "utf8").toString(), SOON).toBe(TEXT + "!");
          await p.locator(".tab-name", { hasText: "copy.txt" }).waitFor();
        },
      ],
      [
        "Ctrl+W",
        async (p) => {
          await p.locator(".tab-name", { hasText: "copy.txt" }).click();
          await blur(p);
          await p.keyboard.press("Control+w");
          await expect.poll(async () => (await tabs(p)).some((t) => t.startsWith("copy.txt")), SOON).toBe(false);
        },
      ],
      [
        "Ctrl+O",
        async (p) => {
          bridge.dialogQueue.push(file);
          await p.keyboard.press("Control+o");
          await p.locator(".tab-name", { hasText: "keys.txt" }).waitFor();
        },
      ],
      [
        "Ctrl+N",
        async (p) => {
          const before = (await tabs(p)).length;
          await p.keyboard.press("Control+n");
          await expect.poll(async () => (await tabs(p)).length, SOON).toBe(before + 1);
          await p.locator(".tab .close").last().click();
          await expect.poll(async () => (await tabs(p)).length, SOON).toBe(before);
          await openKeysFile(p);
        },
      ],
      ["Ctrl+Shift+E", toggles("Control+Shift+E", async (p) => (await count(p, ".home")) > 0)],
      ["Ctrl+B", toggles("Control+b", async (p) => (await count(p, ".sidebar")) > 0)],
      ["Ctrl+M", toggles("Control+m", async (p) => (await p.evaluate(() => document.documentElement.dataset.theme)) === "dark")],
      ["Ctrl+Shift+T", toggles("Control+Shift+T", async (p) => (await prefs(p)).toolbarVisible === true)],
      ["Ctrl+Shift+A", toggles("Control+Shift+A", async (p) => (await count(p, ".appbar")) > 0)],
      ["Ctrl+F", searchMode("Control+f", "Search active file only", false)],
      ["Ctrl+H", searchMode("Control+h", "Search active file only", true)],
      ["Ctrl+Shift+F", searchMode("Control+Shift+F", "Search all open files", false)],
      ["Ctrl+Shift+H", searchMode("Control+Shift+H", "Search all open files", true)],
      ["Ctrl+,", dialogToggles("Control+,", "Settings")],
      ["Ctrl+Shift+N", dialogToggles("Control+Shift+N", "Discover Devices")],
      [
        "Ctrl+A, Ctrl+C, Ctrl+X, Ctrl+V",
        async (p) => {
          // From outside the editor Ctrl+A selects the whole document in it; the clipboard keys
          // then work on that selection.
          await blur(p);
          await p.keyboard.press("Control+a");
          await expect.poll(() => p.evaluate(() => document.activeElement?.closest(".cm-editor") !== null), SOON).toBe(true);
          await p.keyboard.press("Control+c");
          await p.keyboard.press("Control+x");
          await expect.poll(() => editorText(p), SOON).toBe("");
          await p.keyboard.press("Control+v");
          await p.keyboard.press("Control+v");
          await expect.poll(() => editorText(p), SOON).toBe(TEXT + "!" + TEXT + "!");
        },
      ],
    ];
    for (const [keys, check] of rows) {
      await blur(page);
      try {
        await check(page);
      } catch (e) {
        throw new Error(`${keys}: ${String(e)}`);
      }
    }
  });

  it("Ctrl+A, typing and Ctrl+Z in every text box stay in that box", async () => {
    const page = app.page;
    await openKeysFile(page);
    const doc = await editorText(page);
    // Each screen with its text boxes, opened by a step and closed by Escape.
    const screens: [string, () => Promise<void>][] = [
      ["sidebar", async () => {}],
      ["New File", () => page.locator(".sidebar").getByRole("button", { name: "New File", exact: true }).click()],
      ["Settings", () => page.keyboard.press("Control+,")],
      ["search", () => page.keyboard.press("Control+Shift+H")],
      ["rename", async () => {
        await page.locator(`.sidebar .entry[data-path$="/keys.txt"]`).focus();
        await page.keyboard.press("F2");
      }],
    ];
    const textBoxes = "input:not([type]), input[type=text], input[type=search], input[type=url], textarea";
    for (const [screen, open] of screens) {
      await blur(page);
      await open();
      const boxes = page.locator(textBoxes).filter({ visible: true });
      await expect.poll(() => boxes.count(), SOON).toBeGreaterThan(0);
      for (let i = 0; i < (await boxes.count()); i++) {
        const box = boxes.nth(i);
        const what = `${screen} #${i} (${await box.getAttribute("aria-label")})`;
        const old = await box.inputValue();
        await box.fill("abc");
        await page.keyboard.press("Control+a");
        await page.keyboard.type("Q");
        expect(await box.inputValue(), what).toBe("Q");
        await page.keyboard.press("Control+z");
        expect(await editorText(page), what).toBe(doc);
        await box.fill(old);
      }
      await page.keyboard.press("Escape");
      const closeSearch = page.getByRole("button", { name: "Close search" });
      if (screen === "search" && (await closeSearch.count()) > 0) await closeSearch.click();
    }
    expect(await editorText(page)).toBe(doc);
  });
});
