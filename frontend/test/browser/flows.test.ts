// Flows a person walks through, in chromium against the desktop program: Mount Existing, Space
// Properties with Relocate, Unmount and Close Space; switching spaces while sync runs; both
// "Unsaved Changes" questions; dropped files and folders; the AI Agents switches; and
// "Choose Location..." for an incoming space.
import { afterAll, beforeAll, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { browserProblem, closeAll, openPage, refused, startWithSpace, type OpenPage } from "../support/browser";
import { describeNeeding } from "../support/needs";

const WAIT = 30000;

interface Summary {
  id: string;
  name: string;
  path: string;
}

describeNeeding(browserProblem, "flows through the spaces, the questions and the drops", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let work: string;
  let workId: string;

  beforeAll(async () => {
    ({ home, bridge, path: work, id: workId } = await startWithSpace("work"));
    writeFileSync(join(work, "n.txt"), "one");
    mkdirSync(join(home, ".claude"));
    app = await openPage(bridge, join(home, "chromium-profile"));
  });

  afterAll(() => closeAll(app, bridge, home));

  const spaces = async () => (await bridge.program.invoke("list_spaces")) as Summary[];
  const showHome = async (page: Page) => {
    if (!(await page.locator("main.home").isVisible())) await page.keyboard.press("Control+Shift+E");
    await page.locator("main.home").waitFor();
  };
  const card = (page: Page, name: string) => page.locator(".home .card", { hasText: name });
  const activeName = (page: Page) => page.locator(".sidebar .space-name").textContent();

  it("mounts a plain folder, edits its properties, relocates it, unmounts it and closes a space", async () => {
    const page = app.page;
    const plain = join(home, "Projects", "proj");
    mkdirSync(plain, { recursive: true });
    writeFileSync(join(plain, "x.txt"), "x");
    await page.locator("button.card.new", { hasText: "New Space" }).click();
    const add = page.getByRole("dialog", { name: "Add Space" });
    await add.getByRole("tab", { name: "Mount Existing" }).click();
    bridge.dialogQueue.push(plain);
    await add.getByRole("button", { name: "Select Folder" }).click();
    await add.waitFor({ state: "detached", timeout: WAIT });
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("proj");
    expect(existsSync(join(plain, ".vorn", "workspace.json"))).toBe(true);
    const proj = (await spaces()).find((s) => s.path === plain)!;

    // Properties: name, description, colour; the description is kept in the page's storage.
    await showHome(page);
    await page.getByRole("button", { name: "Properties of proj" }).click();
    const props = page.getByRole("dialog", { name: "Space Properties" });
    await props.getByLabel("NAME").fill("Project X");
    await props.getByLabel("DESCRIPTION").fill("the big one");
    await props.getByRole("button", { name: "Teal" }).click();
    await props.getByRole("button", { name: "Save Changes" }).click();
    await props.waitFor({ state: "detached", timeout: WAIT });
    await expect.poll(async () => (await spaces()).find((s) => s.id === proj.id)?.name).toBe("Project X");
    await card(page, "Project X").getByText("the big one").waitFor();
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("vorn-space-desc"))) ?? "{}")[proj.id]).toBe("the big one");

    // Relocate to a folder that holds another space: the new folder is registered, the old entry goes.
    const moved = join(home, "Projects", "moved");
    mkdirSync(moved, { recursive: true });
    bridge.program.handOver([moved]);
    await bridge.program.invoke("init_workspace", { folderPath: moved, name: "moved" });
    await page.getByRole("button", { name: "Properties of Project X" }).click();
    bridge.dialogQueue.push(moved);
    await props.getByRole("button", { name: "Relocate" }).click();
    await expect.poll(() => props.getByLabel("LOCATION (ABSOLUTE PATH)").inputValue()).toBe(moved);
    await props.getByRole("button", { name: "Save Changes" }).click();
    await props.waitFor({ state: "detached", timeout: WAIT });
    await expect.poll(async () => (await spaces()).map((s) => s.path).sort()).toEqual([moved, work].sort());
    const relocated = (await spaces()).find((s) => s.path === moved)!;
    expect(relocated.name).toBe("Project X");

    // Unmount: gone from the list, its files stay.
    await showHome(page);
    await page.getByRole("button", { name: `Unmount ${relocated.name}` }).click();
    await expect.poll(async () => (await spaces()).map((s) => s.path)).toEqual([work]);
    expect(existsSync(join(plain, "x.txt"))).toBe(true);

    // It was the active space: the first one left takes its place.
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("work");

    // Close Space: its tabs close and no space is active.
    await page.locator(".sidebar .entry", { hasText: "n.txt" }).click();
    await page.locator(".tab-name", { hasText: "n.txt" }).waitFor();
    await showHome(page);
    await page.getByRole("button", { name: "Close Space" }).first().click();
    await page.getByRole("heading", { name: "Home Dashboard" }).waitFor();
    expect(await page.locator(".tab-name").count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("vorn-last-space"))).toBeNull();
  });

  it("switching spaces while sync runs stops it and starts it again for the new space", async () => {
    const page = app.page;
    await bridge.program.invoke("create_space", { parentPath: join(home, "Documents", "Vorn"), name: "second" });
    await page.reload();
    await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
    await showHome(page);
    await card(page, "work").locator("button.open").click();
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("work");
    await page.keyboard.press("Control+Shift+N");
    const panel = page.getByRole("dialog", { name: "Discover Devices" });
    await panel.getByRole("button", { name: "SCAN", exact: true }).click();
    await expect.poll(async () => ((await bridge.program.invoke("get_sync_status")) as { active: boolean }).active, { timeout: WAIT }).toBe(true);
    await panel.getByRole("button", { name: "Close" }).click();
    const from = bridge.calls.length;

    await page.locator(".switcher > button").click();
    await page.getByRole("listbox", { name: "Spaces" }).getByRole("option", { name: "second" }).click();
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("second");
    const second = (await spaces()).find((s) => s.name === "second")!;
    await expect
      .poll(() => bridge.calls.slice(from).filter((c) => c.cmd === "stop_sync" || c.cmd === "start_space_sync").map((c) => c.cmd), { timeout: WAIT })
      .toEqual(["stop_sync", "start_space_sync"]);
    const start = bridge.calls.slice(from).find((c) => c.cmd === "start_space_sync")!.args as { spaceId: string; spacePath: string };
    expect([start.spaceId, start.spacePath]).toEqual([second.id, second.path]);
    await expect.poll(async () => ((await bridge.program.invoke("get_sync_status")) as { active: boolean }).active, { timeout: WAIT }).toBe(true);
    await bridge.program.invoke("stop_sync");
    await showHome(page);
    await card(page, "work").locator("button.open").click();
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("work");
    expect(workId).toBeTruthy();
  });

  it("relocates a space to the folder it was moved to: the same space, registered there, and nothing unmounted", async () => {
    const page = app.page;
    const before = join(home, "Projects", "notes");
    mkdirSync(before, { recursive: true });
    writeFileSync(join(before, "kept.txt"), "kept");
    bridge.program.handOver([before]);
    await bridge.program.invoke("init_workspace", { folderPath: before, name: "notes" });
    const { id } = (await bridge.program.invoke("mount_space", { folderPath: before })) as Summary;
    await page.reload();
    await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
    await showHome(page);
    await card(page, "notes").locator("button.open").click();
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("notes");
    await page.locator("main.home").waitFor({ state: "detached", timeout: WAIT });
    await showHome(page);
    await page.getByRole("button", { name: "Properties of notes" }).click();
    const props = page.getByRole("dialog", { name: "Space Properties" });
    await props.waitFor();
    // The person moves the folder in the file manager while the dialog is open; a peer's new file
    // then lists the spaces again, and the listing no longer finds the space at its old place.
    const after = join(home, "Archive", "notes");
    mkdirSync(join(home, "Archive"));
    renameSync(before, after);
    bridge.emit("sync-file-created", { space_id: id, relative_path: "later.txt" });
    await expect.poll(async () => card(page, "notes").count(), { timeout: WAIT }).toBe(0);
    bridge.dialogQueue.push(after);
    await props.getByRole("button", { name: "Relocate" }).click();
    await expect.poll(() => props.getByLabel("LOCATION (ABSOLUTE PATH)").inputValue()).toBe(after);
    await props.getByLabel("NAME").fill("Notes");
    const from = bridge.calls.length;
    await props.getByRole("button", { name: "Save Changes" }).click();
    await props.waitFor({ state: "detached", timeout: WAIT });
    // The same id at the new path, with the new name written into the moved folder.
    await expect.poll(async () => (await spaces()).filter((s) => s.id === id).map((s) => [s.path, s.name])).toEqual([[after, "Notes"]]);
    expect(JSON.parse(readFileSync(join(after, ".vorn", "workspace.json"), "utf8")).name).toBe("Notes");
    const cmds = bridge.calls.slice(from).map((c) => c.cmd);
    expect(cmds).toContain("mount_space");
    expect(cmds).not.toContain("unmount_space");
    // It is the active space, and its files are listed from the new folder.
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("Notes");
    await page.locator(".sidebar .entry", { hasText: "kept.txt" }).click();
    await page.locator(".tab-name", { hasText: "kept.txt" }).waitFor({ timeout: WAIT });
    expect(bridge.calls.filter((c) => c.cmd === "read_file").map((c) => (c.args as { path: string }).path)).toContain(join(after, "kept.txt"));
  });

  it("asks before closing a changed tab (Cancel, Save, Discard) and before exiting with edits that would be lost", async () => {
    const page = app.page;
    // A file outside the spaces: only Save writes it (a space's file is written as it is typed).
    const file = join(home, "letter.txt");
    writeFileSync(file, "one");
    const edit = async (text: string) => {
      bridge.emit("open-paths", [file]);
      await page.locator(".tab-name", { hasText: "letter.txt" }).waitFor({ timeout: WAIT });
      await page.locator(".cm-content").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type(text);
      await page.locator(".tab-name", { hasText: "letter.txt •" }).waitFor();
    };
    const question = page.getByRole("dialog", { name: "Unsaved Changes" });
    await edit(" two");
    await page.keyboard.press("Control+w");
    await question.getByText('"letter.txt" has unsaved changes. What would you like to do?').waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await page.locator(".tab-name", { hasText: "letter.txt" }).waitFor();
    expect(readFileSync(file, "utf8")).toBe("one");
    await page.keyboard.press("Control+w");
    await question.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => readFileSync(file, "utf8"), { timeout: WAIT }).toBe("one two");
    await page.locator(".tab-name", { hasText: "letter.txt" }).waitFor({ state: "detached" });
    await edit(" three");
    await page.keyboard.press("Control+w");
    await question.getByRole("button", { name: "Discard" }).click();
    await page.locator(".tab-name", { hasText: "letter.txt" }).waitFor({ state: "detached" });
    expect(readFileSync(file, "utf8")).toBe("one two");

    // Exiting: only when the edits would not be kept for the next start.
    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByRole("switch", { name: /Maintain Unsaved Edits for Saved Files/ }).uncheck();
    await settings.getByRole("button", { name: "Close" }).click();
    await edit(" four");
    const closeWindow = page.locator(".window-controls").getByRole("button", { name: "Close" });
    await closeWindow.click();
    const exit = page.getByRole("dialog", { name: "Unsaved Changes" });
    await exit.getByText("You have unsaved changes that will not be preserved. Are you sure you want to exit?").waitFor();
    await exit.getByRole("button", { name: "Cancel" }).click();
    expect(bridge.windowCalls.filter((c) => c.includes("destroy"))).toEqual([]);
    await closeWindow.click();
    await exit.getByRole("button", { name: "Discard & Exit" }).click();
    await expect.poll(() => bridge.windowCalls.filter((c) => c.includes("destroy")).length).toBe(1);
    expect(readFileSync(file, "utf8")).toBe("one two");
  });

  it("opens a dropped file as a tab and makes a dropped folder a space", async () => {
    const page = app.page;
    await page.reload();
    await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
    const dropped = join(home, "dropped.md");
    writeFileSync(dropped, "# dropped\n");
    bridge.emit("vorn://drag-drop", { paths: [dropped] });
    await page.locator(".tab-name", { hasText: "dropped.md" }).waitFor({ timeout: WAIT });
    // A folder becomes a space when it is dropped on the dashboard.
    await showHome(page);
    const folder = join(home, "Dropped Folder");
    mkdirSync(folder);
    bridge.emit("vorn://drag-drop", { paths: [folder] });
    await expect.poll(async () => (await spaces()).some((s) => s.path === folder), { timeout: WAIT }).toBe(true);
    await expect.poll(() => activeName(page), { timeout: WAIT }).toBe("Dropped Folder");
    expect(existsSync(join(folder, ".vorn", "workspace.json"))).toBe(true);
  });

  it("installs and removes an agent's skill with its switch", async () => {
    const page = app.page;
    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    const row = settings.locator(".agent-list li", { hasText: "Claude" });
    await row.getByText("Detected — skill not installed").waitFor({ timeout: WAIT });
    const skill = join(home, ".claude", "skills", "vorn", "SKILL.md");
    await row.getByRole("switch").check();
    await expect.poll(() => existsSync(skill), { timeout: WAIT }).toBe(true);
    await row.getByText(/^Skill installed at /).waitFor({ timeout: WAIT });
    await row.getByRole("switch").uncheck();
    await expect.poll(() => existsSync(skill), { timeout: WAIT }).toBe(false);
    await row.getByText("Detected — skill not installed").waitFor({ timeout: WAIT });
    await settings.getByRole("button", { name: "Close" }).click();
  });

  it("Choose Location... accepts an incoming space into the chosen folder", async () => {
    const page = app.page;
    const peer = "e".repeat(64);
    bridge.emit("sync-space-offer", { peer_id: peer, space_id: "0".repeat(26), space_name: "shared", short_name: "eeeeeeee", file_count: 2, total_size: 10 });
    const offer = page.getByRole("dialog", { name: "Incoming Space" });
    await offer.waitFor();
    const base = join(home, "Elsewhere");
    mkdirSync(base);
    bridge.dialogQueue.push(base);
    const from = bridge.calls.length;
    await offer.getByRole("button", { name: "Choose Location..." }).click();
    await expect.poll(() => bridge.calls.slice(from).find((c) => c.cmd === "respond_to_space_offer")?.args, { timeout: WAIT }).toMatchObject({
      peerId: peer,
      accepted: true,
      targetPath: join(base, "shared"),
    });
    expect(refused(app.console)).toEqual([]);
  });
});
