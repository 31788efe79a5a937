// The folder browser in chromium against the desktop program: views, sorting, multi-selection,
// copy and paste, back, and deleting into the Trash.
import { afterAll, beforeAll, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, axeSerious, browserProblem, closeAll, startWithSpace } from "../support/browser";
import { describeNeeding } from "../support/needs";



describeNeeding(browserProblem, "the folder browser", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;

  beforeAll(async () => {
    ({ home, bridge, path: space } = await startWithSpace("work"));
    writeFileSync(join(space, "a.txt"), "abc");
    writeFileSync(join(space, "b.md"), "0123456789");
    mkdirSync(join(space, "sub"));
    app = await openPage(bridge, join(home, "chromium-profile"));
    await app.page.locator(".home button.open").first().click();
  });

  afterAll(() => closeAll(app, bridge, home));

  it("shows, sorts, selects, copies, pastes, goes back and deletes", async () => {
    const page = app.page;
    await page.getByRole("button", { name: "Open in Folder Browser" }).click();
    const browser = page.getByTestId("folder-browser");
    const names = () => browser.locator(".fb-item .fb-name").allTextContents();
    await expect.poll(names).toEqual(["sub", "a.txt", "b.md"]);
    expect(await browser.getByRole("navigation", { name: "Path" }).getByRole("button").last().textContent()).toBe("work");

    await browser.getByLabel("View").selectOption("details");
    await browser.getByRole("button", { name: "Sort by Size" }).click();
    await browser.getByRole("button", { name: "Sort by Size" }).click();
    await expect.poll(names).toEqual(["sub", "b.md", "a.txt"]);
    expect(await browser.locator(".fb-item .fb-size").allTextContents()).toEqual(["", "10 B", "3 B"]);
    expect(await axeSerious(page)).toEqual([]);
    await browser.getByLabel("View").selectOption("icons");
    expect(await browser.getByLabel("Icon size").locator("option").allTextContents()).toEqual(["64", "96", "128"]);
    await browser.getByLabel("View").selectOption("list");

    // Two files by Ctrl+click; pasting them where they are is refused.
    const item = (name: string) => browser.locator(".fb-item", { has: page.locator(".fb-name", { hasText: new RegExp(`^${name.replace(".", "\\.")}$`) }) });
    await item("b.md").click();
    await item("a.txt").click({ modifiers: ["Control"] });
    expect(await browser.locator(".fb-item[aria-selected=true] .fb-name").allTextContents()).toEqual(["b.md", "a.txt"]);
    await page.keyboard.press("Control+c");
    await page.keyboard.press("Control+v");
    await page.getByText("Already in this folder, so they were not pasted: b.md, a.txt").waitFor();

    // Into the subfolder, then back.
    await item("sub").dblclick();
    await browser.getByText("This folder is empty.").waitFor();
    await browser.getByRole("button", { name: "Paste" }).click();
    await expect.poll(() => existsSync(join(space, "sub", "a.txt")) && existsSync(join(space, "sub", "b.md"))).toBe(true);
    expect(readFileSync(join(space, "sub", "b.md"), "utf8")).toBe("0123456789");
    await expect.poll(names).toEqual(["b.md", "a.txt"]); // the tab keeps its sorting
    await browser.getByRole("button", { name: "Back" }).click();
    await expect.poll(names).toEqual(["sub", "b.md", "a.txt"]);
    await browser.getByRole("button", { name: "Forward" }).click();
    await expect.poll(names).toEqual(["b.md", "a.txt"]);

    // Shift+click takes the range; Delete asks, then both go to the Trash.
    await item("b.md").click();
    await item("a.txt").click({ modifiers: ["Shift"] });
    await page.keyboard.press("Delete");
    const question = page.getByRole("dialog", { name: "Delete 2 items?" });
    await question.getByText("These items move to the Trash, where they can be restored.").waitFor();
    await question.getByRole("button", { name: "Delete" }).click();
    await browser.getByText("This folder is empty.").waitFor({ timeout: 15000 });
    const trash = (await bridge.program.invoke("trash_list", { spacePath: space })) as { original?: string }[];
    expect(trash.map((e) => e.original).sort()).toEqual(["sub/a.txt", "sub/b.md"]);
    expect(existsSync(join(space, "a.txt"))).toBe(true);
    expect(refused(app.console)).toEqual([]);
  });
});
