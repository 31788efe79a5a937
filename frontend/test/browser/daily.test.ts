// A person's everyday steps in the sidebar, the New File dialog, the tabs and the settings, in
// chromium against the desktop program: nothing a key or a dialog does may cost the open document.
import { afterAll, beforeAll, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, browserProblem, closeAll, startWithSpace } from "../support/browser";
import { describeNeeding } from "../support/needs";

// Deadlines for conditions that a loaded machine may take seconds to reach.
const SOON = { timeout: 15000 };
import * as Y from "yjs";

describeNeeding(browserProblem, "a person's everyday steps", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;
  let spaceId: string;
  const entry = (page: Page, rel: string) => page.locator(`.sidebar .entry[data-path$="/${rel}"]`);
  const editorText = (page: Page) => page.locator(".cm-content").textContent();
  const openTab = async (page: Page, rel: string) => {
    await entry(page, rel).click();
    await page.locator(".tab-name", { hasText: rel.split("/").pop()! }).waitFor();
    await page.locator(".cm-content").waitFor();
  };
  const closeTabs = async (page: Page) => {
    while ((await page.locator(".tab .close").count()) > 0) {
      await page.locator(".tab .close").first().click();
      const discard = page.getByRole("button", { name: "Discard" });
      if (await discard.isVisible().catch(() => false)) await discard.click();
    }
  };

  beforeAll(async () => {
    ({ home, bridge, path: space, id: spaceId } = await startWithSpace("daily"));
    writeFileSync(join(space, "doc.txt"), "the document\n");
    mkdirSync(join(space, "sub"));
    writeFileSync(join(space, "sub", "inner.txt"), "inner\n");
    app = await openPage(bridge, join(home, "chromium-profile"));
    await app.page.locator(".home button.open").first().click();
    await entry(app.page, "doc.txt").waitFor();
  });

  afterAll(() => closeAll(app, bridge, home));

  it("Ctrl+A and typing in a text box change that box, never the open document", async () => {
    const page = app.page;
    await openTab(page, "doc.txt");
    const boxes: [string, () => Promise<void>, string][] = [
      ["the filter", async () => void (await page.getByLabel("Filter files").click()), "Filter files"],
      [
        "a rename box",
        async () => {
          await entry(page, "sub").focus();
          await page.keyboard.press("F2");
        },
        "New name",
      ],
    ];
    for (const [what, focus, label] of boxes) {
      await focus();
      const box = page.getByLabel(label, { exact: true });
      await box.waitFor();
      await box.fill("abc");
      await page.keyboard.press("Control+a");
      await page.keyboard.type("Q");
      expect(await box.inputValue(), what).toBe("Q");
      expect(await editorText(page), what).toBe("the document");
      await box.fill("");
      await page.keyboard.press("Escape");
    }
    await page.getByLabel("Filter files").fill("");
    expect(readFileSync(join(space, "doc.txt"), "utf8")).toBe("the document\n");
    expect(await page.locator(".tab-name", { hasText: "doc.txt" }).textContent()).not.toContain("•");
    // In the editor, Ctrl+A is still the document's select all.
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("all new");
    await expect.poll(() => editorText(page), SOON).toBe("all new");
    await closeTabs(page);
  });

  it("the New File dialog makes a file from a typed name and Enter; Folder only when picked", async () => {
    const page = app.page;
    const dialog = page.getByRole("dialog", { name: "New File" });
    const make = async (typed: string, steps: (() => Promise<void>)[]) => {
      await page.locator(".sidebar").getByRole("button", { name: "New File", exact: true }).click();
      await dialog.getByLabel("File name").fill(typed);
      for (const step of steps) await step();
      await dialog.waitFor({ state: "detached" });
    };
    const enter = () => dialog.getByLabel("File name").press("Enter");
    // Typed over the selected stem of "Untitled.txt", a bare name can keep the ".txt", and then one
    // Enter makes the file: the second Enter is only for a dialog still open.
    const enterIfOpen = async () => {
      if ((await dialog.count()) > 0) await enter();
    };
    const pickFolder = () => dialog.getByRole("option", { name: /^Folder/ }).getByRole("button").click();
    // The highlight does not start on Folder.
    await page.locator(".sidebar").getByRole("button", { name: "New File", exact: true }).click();
    expect(await dialog.locator("[role=option][aria-selected=true]").textContent()).toContain(".txt");
    await dialog.getByRole("button", { name: "Cancel" }).click();

    const cases: [string, (() => Promise<void>)[], string, boolean][] = [
      ["todo.md", [enter], "todo.md", false],
      ["plan", [enter, enterIfOpen], "plan.txt", false],
      ["box", [pickFolder, enter], "box", true],
    ];
    for (const [typed, steps, made, folder] of cases) {
      await make(typed, steps);
      await expect.poll(() => existsSync(join(space, made)), SOON).toBe(true);
      expect(statSync(join(space, made)).isDirectory(), made).toBe(folder);
      // A made file opens in a tab; the next dialog waits for it, as the opening takes the focus.
      if (!folder) await page.locator(".tab-name", { hasText: made }).waitFor(SOON);
    }
    await closeTabs(page);
  });

  it("expanded folders stay open across listing refreshes, and an empty filter result says so", async () => {
    const page = app.page;
    const sub = page.locator(`.sidebar li[role=treeitem]:has(> .entry[data-path$="/sub"])`);
    if ((await sub.getAttribute("aria-expanded")) !== "true") await entry(page, "sub").click();
    await entry(page, "sub/inner.txt").waitFor();
    // Opening a file and a file made on disk both refresh the listing.
    await openTab(page, "doc.txt");
    writeFileSync(join(space, "later.txt"), "later\n");
    await entry(page, "later.txt").waitFor(SOON);
    expect(await sub.getAttribute("aria-expanded")).toBe("true");
    expect(await entry(page, "sub/inner.txt").isVisible()).toBe(true);

    await page.getByLabel("Filter files").fill("zzz-nothing");
    await page.locator(".sidebar").getByText("No matching files").waitFor();
    await page.getByLabel("Filter files").fill("");
    await entry(page, "sub/inner.txt").waitFor();
    await closeTabs(page);
  });

  it("deleting a file offers Undo, which brings back its bytes", async () => {
    const page = app.page;
    writeFileSync(join(space, "gone.txt"), "keep these bytes\n");
    await entry(page, "gone.txt").waitFor(SOON);
    await entry(page, "gone.txt").focus();
    await page.keyboard.press("Delete");
    const toast = page.locator(".toast", { hasText: '"gone.txt" moved to Trash' });
    await toast.waitFor();
    await expect.poll(() => existsSync(join(space, "gone.txt")), SOON).toBe(false);
    await toast.getByRole("button", { name: "Undo" }).click();
    await expect.poll(() => existsSync(join(space, "gone.txt")), SOON).toBe(true);
    expect(readFileSync(join(space, "gone.txt"), "utf8")).toBe("keep these bytes\n");
  });

  it("a saved tab stays saved after another device's edit, and after an outside write of its buffer", async () => {
    const page = app.page;
    const path = join(space, "same.txt");
    writeFileSync(path, "one\n");
    await entry(page, "same.txt").waitFor(SOON);
    await openTab(page, "same.txt");
    const tab = page.locator(".tab-name", { hasText: "same.txt" });
    await expect.poll(() => bridge.calls.some((c) => c.cmd === "sync_get_crdt_state" && JSON.stringify(c.args).includes("same.txt")), SOON).toBe(true);
    // Another device appends a line: its update on top of the program's history, delivered as the
    // program delivers it, with the file written as the program writes it.
    const reply = (await bridge.program.invoke("sync_get_crdt_state", { spacePath: space, relativePath: "same.txt" })) as { state: number[] };
    const peer = new Y.Doc();
    Y.applyUpdate(peer, Uint8Array.from(reply.state));
    const vector = Y.encodeStateVector(peer);
    peer.getText("content").insert(peer.getText("content").length, "from a peer\n");
    writeFileSync(path, "one\nfrom a peer\n");
    bridge.emit("sync-crdt-update", {
      space_id: spaceId,
      relative_path: "same.txt",
      update: [...Y.encodeStateAsUpdate(peer, vector)],
      replaced_with: null,
    });
    await expect.poll(() => editorText(page), SOON).toBe("one\nfrom a peer\n".replace(/\n/g, ""));
    expect(await tab.textContent()).not.toContain("•");

    // Typed here, then the same text written by another program: nothing is left unsaved.
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("two");
    await expect.poll(() => tab.textContent(), SOON).toContain("•");
    writeFileSync(path, "one\nfrom a peer\ntwo");
    await expect.poll(() => tab.textContent(), SOON).not.toContain("•");
    expect(await page.getByText("This file has been changed outside the editor.").count()).toBe(0);
    await closeTabs(page);
  });

  it("Check for Updates says that this build has no updater", async () => {
    const page = app.page;
    await page.getByRole("button", { name: "Help", exact: true }).click();
    await page.getByRole("menuitem", { name: "Check for Updates..." }).click();
    const dialog = page.getByRole("dialog", { name: "No updater in this build" });
    await dialog.getByText("This build of Vorn has no updater.", { exact: false }).waitFor();
    expect(await dialog.textContent()).not.toContain("online");
    await dialog.getByRole("button", { name: "OK" }).click();
  });

  it("Profile changes the handle peers see, and Reset Identity asks before deleting it", async () => {
    const page = app.page;
    await page.keyboard.press("Control+,");
    const profile = page.getByRole("region", { name: "Profile" });
    const field = profile.getByLabel("Display Name / Handle");
    expect(await field.inputValue()).toBe("ann");
    expect(await profile.getByRole("button", { name: "Save" }).count()).toBe(0);
    await field.fill("  Ann Berg ");
    await profile.getByRole("button", { name: "Save" }).click();
    await expect.poll(async () => ((await bridge.program.invoke("get_user_identity", {})) as { label: string }).label, SOON).toBe("Ann Berg");
    await profile.getByText("Ann Berg", { exact: true }).waitFor();
    await expect.poll(() => profile.getByRole("button", { name: "Save" }).count(), SOON).toBe(0);

    const reset = async (choice: string) => {
      await profile.getByRole("button", { name: "Reset Identity" }).click();
      await page.getByRole("dialog", { name: "Reset Identity" }).getByRole("button", { name: choice }).click();
    };
    await reset("Cancel");
    expect(await bridge.program.invoke("get_user_identity", {})).not.toBeNull();
    await reset("Yes, delete my identity");
    await expect.poll(() => bridge.program.invoke("get_user_identity", {}), SOON).toBeNull();
    await profile.getByText("No handle set").waitFor();
    expect(refused(app.console)).toEqual([]);
  });
});
