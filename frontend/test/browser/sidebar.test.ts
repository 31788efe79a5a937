// The sidebar's entry menu and search results, and the home dashboard (file counts, the file types
// of the built-in extensions, Clear All) with the space switcher's keys, in chromium against the
// desktop program.
import { afterAll, beforeAll, expect, it } from "vitest";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { axeSerious, browserProblem, closeAll, openPage, refused, startWithSpace, type OpenPage } from "../support/browser";
import { describeNeeding } from "../support/needs";

const WAIT = 30000;

describeNeeding(browserProblem, "the sidebar and the home dashboard", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;
  let spaceId: string;

  beforeAll(async () => {
    ({ home, bridge, path: space, id: spaceId } = await startWithSpace("work"));
    writeFileSync(join(space, "a.txt"), "abc");
    mkdirSync(join(space, "docs"));
    writeFileSync(join(space, "docs", "b.md"), "# b\n");
    writeFileSync(join(space, "docs", "c.txt"), "c");
    await bridge.program.invoke("create_space", { parentPath: join(home, "Documents", "Vorn"), name: "other" });
    app = await openPage(bridge, join(home, "chromium-profile"));
  });

  afterAll(() => closeAll(app, bridge, home));

  const entry = (page: Page, rel: string) => page.locator(`.sidebar .entry[data-path="${join(space, rel)}"]`);
  // Ctrl+Shift+E shows or hides the dashboard.
  const showHome = async (page: Page) => {
    if (!(await page.locator("main.home").isVisible())) await page.keyboard.press("Control+Shift+E");
    await page.locator("main.home").waitFor();
  };
  const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
  const menuItems = (page: Page) => page.getByRole("menu").getByRole("menuitem").allTextContents();

  it("opens, renames and deletes from an entry's menu, by mouse and by keys; search results show their paths", async () => {
    const page = app.page;
    await page.locator(".home .card", { hasText: "work" }).locator("button.open").click();
    await entry(page, "a.txt").waitFor();

    await entry(page, "a.txt").click({ button: "right" });
    expect(await menuItems(page)).toEqual(["Open", "Rename", "Delete"]);
    expect(await axeSerious(page, ".context-menu")).toEqual([]);
    await page.getByRole("menuitem", { name: "Open" }).click();
    await page.locator(".tab-name", { hasText: "a.txt" }).waitFor();
    await page.getByRole("menu").waitFor({ state: "detached" });
    // The editor takes the focus once it has loaded.
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest(".cm-content")), { timeout: WAIT }).toBe(true);

    // Shift+F10 opens it from the keyboard; the arrows move; Escape gives the focus back.
    await entry(page, "docs").focus();
    await page.keyboard.press("Shift+F10");
    expect(await menuItems(page)).toEqual(["Expand", "Rename", "Delete"]);
    await expect.poll(() => focused(page)).toBe("Expand");
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Rename");
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("data-path"))).toBe(join(space, "docs"));
    await page.keyboard.press("Shift+F10");
    await expect.poll(() => focused(page)).toBe("Expand");
    await page.keyboard.press("Enter");
    await entry(page, "docs/b.md").waitFor();

    // Rename from the menu: the name box, then the file on disk.
    await entry(page, "a.txt").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const box = page.getByLabel("New name");
    await box.fill("z.txt");
    await box.press("Enter");
    await expect.poll(() => existsSync(join(space, "z.txt")) && !existsSync(join(space, "a.txt")), { timeout: WAIT }).toBe(true);
    await page.locator(".tab-name", { hasText: "z.txt" }).waitFor({ timeout: WAIT });

    // Delete from the menu: a file goes to the Trash without a question.
    await entry(page, "z.txt").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await expect.poll(() => existsSync(join(space, "z.txt")), { timeout: WAIT }).toBe(false);
    // The entry's record is written as the file leaves.
    const trashed = async () => ((await bridge.program.invoke("trash_list", { spacePath: space })) as { original?: string }[]).map((e) => e.original);
    await expect.poll(trashed, { timeout: WAIT }).toEqual(["z.txt"]);

    // Search results carry where they lie.
    await page.getByLabel("Filter files").fill("c.txt");
    await expect.poll(() => page.locator(".sidebar .tree .entry-path").allTextContents(), { timeout: WAIT }).toEqual(["docs/c.txt"]);
    await page.getByLabel("Filter files").fill("");
    expect(refused(app.console)).toEqual([]);
  });

  it("home: counts that follow the disk, the extensions' file types, Clear All", async () => {
    const page = app.page;
    await showHome(page);
    const badge = page.locator(".home .card", { hasText: "work" }).locator(".badge");
    const count = async () => Number((await badge.textContent())?.split(" ")[0]);
    const before = await count();
    writeFileSync(join(space, "new.txt"), "n");
    await expect.poll(count, { timeout: WAIT }).toBe(before + 1);

    // The built-in extensions edit these types: each makes its file in the space and opens it.
    for (const [label, root, file] of [
      ["Tavlo .tvwb", ".vorn-tavlo", "Untitled.tvwb"],
      ["Project .vnpj", ".vorn-projects", "Untitled.vnpj"],
    ]) {
      await showHome(page);
      const button = page.locator(".home .new-strip").getByRole("button", { name: label });
      expect(await button.getAttribute("title")).toBeNull();
      await button.click();
      await page.locator(".tab-name", { hasText: file }).waitFor({ timeout: WAIT });
      await page.locator(root).waitFor({ timeout: WAIT });
      expect(existsSync(join(space, file))).toBe(true);
    }
    await showHome(page);
    expect(await page.locator(".home .new-strip").getByRole("button", { name: "Grid .csv" }).isEnabled()).toBe(true);

    // Clear All asks first; Cancel keeps the list.
    const recent = page.getByRole("region", { name: "Recently Opened" });
    await recent.getByRole("button", { name: "Clear All" }).click();
    const question = page.getByRole("dialog", { name: "Clear All" });
    await question.getByText("Clear entire persistent history?").waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    expect(await recent.getByRole("listitem").count()).toBeGreaterThan(0);
    await recent.getByRole("button", { name: "Clear All" }).click();
    await page.getByRole("dialog", { name: "Clear All" }).getByRole("button", { name: "Clear All" }).click();
    await recent.getByText("No recent files").waitFor();
  });

  it("the space switcher: filter, arrow keys, Enter opens, Escape closes", async () => {
    const page = app.page;
    const opener = page.locator(".switcher > button");
    const list = page.getByRole("listbox", { name: "Spaces" });
    const highlighted = () => list.locator('[aria-selected="true"]').textContent();
    await opener.click();
    await expect.poll(() => list.getByRole("option").allTextContents()).toEqual(expect.arrayContaining(["work", "other", "New Space", "Close Space"]));
    const options = await list.getByRole("option").allTextContents();
    expect(await highlighted()).toBe(options[0]);
    await page.keyboard.press("ArrowDown");
    expect(await highlighted()).toBe(options[1]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await highlighted()).toBe("Close Space");
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });

    // Typing filters (the box has the focus) and Enter opens the first match.
    await opener.click();
    await expect.poll(() => focused(page)).toBe("Filter spaces");
    await page.keyboard.type("OTH");
    expect(await list.getByRole("option").allTextContents()).toEqual(["other", "New Space", "Close Space"]);
    await page.keyboard.press("Enter");
    await list.waitFor({ state: "detached" });
    await page.locator(".sidebar .space-name", { hasText: "other" }).waitFor({ timeout: WAIT });
    await expect.poll(() => page.evaluate(() => localStorage.getItem("vorn-last-space"))).not.toBe(spaceId);
    await opener.click();
    await expect.poll(() => focused(page)).toBe("Filter spaces");
    await page.keyboard.type("zzz");
    await list.locator("..").getByText("No matching spaces").waitFor();
    await page.keyboard.press("Escape");
  });
});
