// The Trash panel, its settings and the conflicting-copy dialog in chromium, against one desktop
// program.
import { afterAll, beforeAll, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, axeSerious, findFile, browserProblem, closeAll, startWithSpace } from "../support/browser";
import { describeNeeding } from "../support/needs";




describeNeeding(browserProblem, "trash and conflicting copies", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;
  let spaceId: string;

  beforeAll(async () => {
    ({ home, bridge, path: space, id: spaceId } = await startWithSpace("notes"));
    writeFileSync(join(space, "0.md"), "zero\n");
    writeFileSync(join(space, "0 (conflict from Desk).md"), "nil\n");
    writeFileSync(join(space, "a.md"), "one\n");
    writeFileSync(join(space, "a (conflict from Laptop).md"), "two\n");
    writeFileSync(join(space, "b.md"), "b");
    mkdirSync(join(space, "docs"));
    writeFileSync(join(space, "docs", "c.md"), "c");
    app = await openPage(bridge, join(home, "chromium-profile"));
    await app.page.locator(".home button.open").first().click();
  });

  afterAll(() => closeAll(app, bridge, home));

  it("settles a conflicting copy: Later shows the next question, Keep both trims the name", async () => {
    const page = app.page;
    const first = page.getByRole("dialog", { name: "Two copies of 0.md" });
    await first.waitFor({ timeout: 15000 });
    expect(await axeSerious(page)).toEqual([]);
    await first.getByRole("button", { name: "Later" }).click();

    const dialog = page.getByRole("dialog", { name: "Two copies of a.md" });
    await dialog.waitFor();
    expect(await dialog.locator("p").first().textContent()).toBe(
      "a.md was made on two devices while they were apart. Neither copy was changed: the one from Laptop was saved beside it.",
    );
    expect(await dialog.getByRole("button", { name: "Keep Laptop’s copy" }).count()).toBe(1);
    await dialog.getByRole("button", { name: "Merge…" }).click();
    await dialog.getByText("Merging puts both into a.md and removes the copy.", { exact: false }).waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByRole("button", { name: "Keep both…" }).click();
    const field = dialog.getByLabel("New name for the copy");
    expect(await field.inputValue()).toBe("a (Laptop).md");
    expect(await axeSerious(page)).toEqual([]);
    await field.fill("  a2.md ");
    await field.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: 15000 });
    expect(readFileSync(join(space, "a2.md"), "utf8")).toBe("two\n");
    expect(existsSync(join(space, "a (conflict from Laptop).md"))).toBe(false);
    // The put-off pair stays put off.
    await page.waitForTimeout(300);
    expect(await page.getByRole("dialog", { name: "Two copies of 0.md" }).count()).toBe(0);
  });

  it("lists the Trash with an unreadable entry, restores, deletes forever and empties", async () => {
    const page = app.page;
    // Two deletions here, and an entry folder without its record.
    for (const rel of ["b.md", "docs/c.md"]) await bridge.program.invoke("delete_file_safe", { spacePath: space, spaceId, relPath: rel });
    mkdirSync(join(space, ".vorn", "trash", "00000000000000000000000000"), { recursive: true });
    writeFileSync(join(space, "docs", "c.md"), "taken"); // c.md comes back under another name

    await page.getByTitle("Open the Trash").click();
    const panel = page.getByRole("dialog", { name: "Trash" });
    await panel.waitFor();
    await expect.poll(() => panel.locator(".trash-entry").count(), { timeout: 15000 }).toBe(3);
    const rows = await panel.locator(".trash-entry").evaluateAll((els) =>
      els.map((e) => [e.querySelector(".name")?.textContent, e.querySelector(".detail")?.textContent, [...e.querySelectorAll("button")].map((b) => b.textContent)]),
    );
    expect(rows).toContainEqual(["Unreadable entry", "Its record cannot be read", ["Delete forever"]]);
    expect(rows).toContainEqual(["c.md", expect.stringMatching(/^docs · Deleted here · just now · 1 B$/), ["Restore", "Delete forever"]]);
    expect(rows).toContainEqual(["b.md", expect.stringMatching(/^Top of the space · Deleted here · just now · 1 B$/), ["Restore", "Delete forever"]]);
    expect(await panel.locator(".retention").textContent()).toBe("Kept on this device only, for 30 days or up to 1 GB.");
    expect(await page.getByTitle("Open the Trash").textContent()).toContain("3");
    expect(await axeSerious(page)).toEqual([]);

    // Restoring under a taken name says so.
    await panel.getByRole("button", { name: "Restore c.md" }).click();
    await page.getByText(/^Restored as ".*\(restored.*": the name was taken\.$/).waitFor();
    await expect.poll(() => panel.locator(".trash-entry").count(), { timeout: 15000 }).toBe(2);

    // Delete forever asks first; Cancel keeps it.
    await panel.getByRole("button", { name: "Delete forever b.md" }).click();
    const question = page.getByRole("dialog", { name: 'Delete "b.md" forever?' });
    await question.getByText("It leaves this device’s Trash and cannot be restored.").waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await question.getByRole("button", { name: "Cancel" }).click();
    await panel.getByRole("button", { name: "Delete forever b.md" }).click();
    await question.getByRole("button", { name: "Delete forever" }).click();
    await expect.poll(() => panel.locator(".trash-entry .name").allTextContents(), { timeout: 15000 }).toEqual(["Unreadable entry"]);

    await panel.getByRole("button", { name: "Empty Trash" }).click();
    const empty = page.getByRole("dialog", { name: "Empty the Trash?" });
    await empty.getByText("The item is deleted for good from this device. Your other devices keep their own Trash.").waitFor();
    await empty.getByRole("button", { name: "Empty Trash" }).click();
    await panel.getByText("The Trash is empty.").waitFor({ timeout: 15000 });
    expect(await panel.getByRole("button", { name: "Empty Trash" }).isDisabled()).toBe(true);
    await panel.getByRole("button", { name: "Close", exact: true }).click();
    await panel.waitFor({ state: "detached" });
    expect(refused(app.console)).toEqual([]);
  });

  it("keeps the retention choices in trash-retention.json", async () => {
    const page = app.page;
    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    const trash = settings.getByRole("region", { name: "Trash" });
    await trash.waitFor();
    const age = trash.getByLabel(/Keep Deleted Items For/);
    const size = trash.getByLabel(/Trash Size Limit/);
    expect(await age.locator("option").allTextContents()).toEqual(["7 days", "14 days", "30 days", "90 days", "365 days"]);
    expect(await size.locator("option").allTextContents()).toEqual(["256 MB", "512 MB", "1 GB", "5 GB", "10 GB"]);
    await age.selectOption({ label: "90 days" });
    await expect.poll(() => {
      const f = findFile(home, "trash-retention.json");
      return f ? JSON.parse(readFileSync(f, "utf8")) : null;
    }).toEqual({ max_age_days: 90, max_bytes: 2 ** 30 });
    await size.selectOption({ label: "512 MB" });
    await expect.poll(() => JSON.parse(readFileSync(findFile(home, "trash-retention.json")!, "utf8"))).toEqual({ max_age_days: 90, max_bytes: 2 ** 29 });
    await page.keyboard.press("Escape");
    await page.getByTitle("Open the Trash").click();
    await page.getByText("Kept on this device only, for 90 days or up to 512 MB.").waitFor();
    await page.keyboard.press("Escape");
  });
});
