// Live documents, peers and pairing in chromium: one core for the dialogs and the offline road,
// then two cores in two network namespaces that find each other on their LAN.
import { afterAll, beforeAll, beforeEach, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { editorText, makeSpace, onboard, startOneCore, startTwoCores, stopOneCore, type OneCore, type TwoCores } from "../support/twoCores";
import { refused, type OpenPage, axeSerious, browserProblem, dist } from "../support/browser";
import { describeNeeding, firstProblem, skipOrFail } from "../support/needs";

const WAIT = 30000;


async function clickMenu(page: Page, menu: string, item: string) {
  await page.getByRole("button", { name: menu, exact: true }).click();
  await page.getByRole("menu", { name: menu, exact: true }).getByRole("menuitem", { name: item }).click();
}

// Markdown opens in Visual; typing and the shared cursors here are the Plain editor's.
const plain = async (page: Page) => {
  await page.getByRole("button", { name: "Plain", exact: true }).click();
  await page.locator(".cm-content").waitFor({ timeout: WAIT });
};

describeNeeding(browserProblem, "peers and pairing, one core", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let folder: string;
  let spaceId: string;

  let core: OneCore | undefined;

  beforeAll(async () => {
    core = await startOneCore(dist);
    ({ home, bridge, app, folder } = core);
    expect(existsSync(join(folder, ".vorn", "workspace.json"))).toBe(true);
    spaceId = JSON.parse(readFileSync(join(folder, ".vorn", "workspace.json"), "utf8")).id;
  });

  afterAll(() => stopOneCore(core));

  it("shows Discover Devices, the PIN check and an incoming space with no serious accessibility fault", async () => {
    const page = app.page;
    await page.keyboard.press("Control+Shift+N");
    const panel = page.getByRole("dialog", { name: "Discover Devices" });
    await panel.waitFor();
    await panel.getByText("Ready to share: notes").waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });

    bridge.emit("sync-pin-verify", { peer_id: "f".repeat(64), short_name: "ffffffff", pin: "042917" });
    const pin = page.getByRole("dialog", { name: "Verify Connection" });
    await pin.waitFor();
    expect(await pin.getByTestId("pin").textContent()).toBe("04 · 29 · 17");
    await pin.getByText("Confirm this PIN matches on the other device").waitFor();
    expect(await axeSerious(page)).toEqual([]);
    await pin.getByRole("button", { name: "Reject" }).click();
    await pin.waitFor({ state: "detached" });
    const answer = bridge.calls.find((c) => c.cmd === "respond_to_pin");
    expect(answer?.args).toMatchObject({ peerId: "f".repeat(64), accepted: false });
    // Any other length is shown as it is.
    bridge.emit("sync-pin-verify", { peer_id: "e".repeat(64), short_name: "eeeeeeee", pin: "12345" });
    expect(await pin.getByTestId("pin").textContent()).toBe("12345");
    await pin.getByRole("button", { name: "Reject" }).click();

    bridge.emit("sync-space-offer", {
      peer_id: "a".repeat(64),
      space_id: "0f5e5b3c-7d1a-4c1e-9d2a-6b3c1d2e3f40",
      space_name: "Plans",
      short_name: "aaaaaaaa",
      file_count: 1,
      total_size: 1536,
    });
    const offer = page.getByRole("dialog", { name: "Incoming Space" });
    await offer.waitFor();
    await offer.getByText("1 file · 1.5 KB").waitFor();
    await expect.poll(() => offer.locator(".offer-target code").textContent()).toBe(join(home, "Documents", "Vorn", "Plans"));
    expect(await axeSerious(page)).toEqual([]);
    // The peer is gone (no session runs): the warning, and the dialog goes either way.
    await offer.getByRole("button", { name: "Decline" }).click();
    await offer.waitFor({ state: "detached" });
    await page.locator('.toast[data-toast-type="warning"]', { hasText: "No active sync session" }).waitFor();
    expect(refused(app.console)).toEqual([]);
  });

  it("reports a peer's file error once in ten seconds, and a joined space that cannot be opened", async () => {
    const page = app.page;
    for (let i = 0; i < 5; i++) bridge.emit("sync-file-error", { space_id: spaceId, relative_path: "a.md", op: "write", error: "disk full" });
    bridge.emit("sync-file-error", { space_id: spaceId, relative_path: "b.md", op: "send", error: "gone" });
    bridge.emit("sync-file-error", { space_id: "another", relative_path: "c.md", op: "write", error: "x" });
    await page.getByText('Could not send "b.md" to a peer: gone').waitFor();
    expect(await page.getByText('Could not save "a.md" from a peer: disk full').count()).toBe(1);
    expect(await page.getByText('"c.md"').count()).toBe(0);

    const bare = join(home, "bare");
    mkdirSync(bare);
    bridge.emit("sync-space-acquired", { space_path: bare });
    await page.getByText(`Joined a space in ${bare}, but it could not be opened: `).waitFor();
  });

  it("with sync off, an outside edit then Reload then typing puts each edit in the file once, also after sync starts", async () => {
    const page = app.page;
    const file = join(folder, "note.md");
    writeFileSync(file, "abc\n");
    bridge.emit("open-paths", [file]);
    await page.locator(".tab-name", { hasText: "note.md" }).waitFor();
    await plain(page);
    const editor = page.locator(".cm-content");
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("X");
    await expect.poll(() => readFileSync(file, "utf8"), { timeout: WAIT }).toBe("abc\nX");

    writeFileSync(file, "outside\nabc\nX");
    await clickMenu(page, "File", "Reload from Disk");
    const ask = page.getByRole("dialog", { name: "Reload File" });
    if (await ask.isVisible().catch(() => false)) await ask.getByRole("button", { name: "Reload" }).click();
    await expect.poll(() => editorText(page), { timeout: WAIT }).toBe("outside\nabc\nX");
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("Y");
    await expect.poll(() => readFileSync(file, "utf8"), { timeout: WAIT }).toBe("outside\nabc\nXY");

    await bridge.program.invoke("start_space_sync", { spaceId, spaceName: "notes", spacePath: folder, relayUrl: "http://127.0.0.1:9" });
    await page.keyboard.type("Z");
    await expect.poll(() => readFileSync(file, "utf8"), { timeout: WAIT }).toBe("outside\nabc\nXYZ");
    await page.keyboard.press("Control+s");
    await expect.poll(() => page.locator(".tab-name", { hasText: "note.md" }).textContent()).toBe("note.md");
    expect(readFileSync(file, "utf8")).toBe("outside\nabc\nXYZ");
    await bridge.program.invoke("stop_sync");
  });

  it("saves an open tab whose file was renamed in the sidebar while sync runs", async () => {
    const page = app.page;
    const file = join(folder, "draft.md");
    const renamed = join(folder, "final.md");
    writeFileSync(file, "draft\n");
    await bridge.program.invoke("start_space_sync", { spaceId, spaceName: "notes", spacePath: folder, relayUrl: "http://127.0.0.1:9" });
    bridge.emit("open-paths", [file]);
    await page.locator(".tab-name", { hasText: "draft.md" }).waitFor();
    await plain(page);
    const entry = page.locator(`.sidebar .entry[data-path$="draft.md"]`);
    await entry.waitFor({ timeout: WAIT });
    await entry.focus();
    await page.keyboard.press("F2");
    const input = page.getByRole("textbox", { name: "New name" });
    await input.fill("final.md");
    await input.press("Enter");
    await page.locator(".tab-name", { hasText: "final.md" }).waitFor({ timeout: WAIT });
    await expect.poll(() => existsSync(renamed), { timeout: WAIT }).toBe(true);
    await page.locator(".cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("kept");
    await page.keyboard.press("Control+s");
    await expect.poll(() => page.locator(".tab-name", { hasText: "final.md" }).textContent(), { timeout: WAIT }).toBe("final.md");
    await expect.poll(() => readFileSync(renamed, "utf8"), { timeout: WAIT }).toBe("draft\nkept");
    expect(existsSync(file)).toBe(false);
    expect(app.console.filter((l) => l.includes("SYNC-TAB-OFFLINE-SAVE-FAILED") || l.includes("SYNC-TAB-SEND-FAILED"))).toEqual([]);
    await bridge.program.invoke("stop_sync");
  });
});

// ---------------------------------------------------------------------------------------------
// Two cores, two front-ends: each core in a network namespace of its own, joined by a veth pair,
// each behind its own loopback bridge in the root namespace (the pipes cross namespaces).

describeNeeding(browserProblem ?? firstProblem([existsSync("/usr/sbin/ip"), "/usr/sbin/ip is not installed"]), "two cores, two front-ends on one LAN", () => {
  let two: TwoCores;

  beforeAll(async () => {
    two = await startTwoCores(dist, "fe" + process.pid, "10.203.7");
  });

  beforeEach((ctx) => {
    if (process.env.DUMP_CONSOLE)
      ctx.onTestFailed(async () => {
        for (const [i, p] of (two?.sides ?? []).entries()) await p.page.screenshot({ path: `/tmp/two-cores-${ctx.task.name.slice(0, 8).replace(/\W/g, "_")}-${i}.png` });
      });
  });

  afterAll(async () => {
    if (process.env.DUMP_CONSOLE) for (const p of two?.sides ?? []) console.log(p.console.join("\n"));
    await two?.close();
  });

  it("pairs by PIN, shares a space, and edits it together with presence", async (ctx) => {
    if (two.ns.problem) skipOrFail(ctx, `network namespaces are not available here (${two.ns.problem} failed)`);
    const [A, B] = two.sides.map((p) => p.page);
    const [homeA, homeB] = two.sides.map((p) => p.home);
    const bridges = two.sides.map((p) => p.bridge);
    // A: onboarding, the space "notes" and hello.md saved.
    await onboard(A, "ann");
    const folderA = await makeSpace(A, homeA, "notes");
    const fileA = join(folderA, "hello.md");
    writeFileSync(fileA, "hello\n");
    bridges[0].emit("open-paths", [fileA]);
    await A.locator(".tab-name", { hasText: "hello.md" }).waitFor();
    await A.keyboard.press("Control+s");
    // B: onboarding only.
    await onboard(B, "ben");

    // Both scan; B has no space: guest, its buttons wait.
    for (const page of [A, B]) {
      await page.keyboard.press("Control+Shift+N");
      await page.getByRole("dialog", { name: "Discover Devices" }).getByRole("button", { name: "SCAN" }).click();
    }
    await B.getByRole("dialog", { name: "Discover Devices" }).getByText("Waiting to join a space").waitFor();
    const peerOnA = A.locator(".peer-node").first();
    const peerOnB = B.locator(".peer-node").first();
    await peerOnA.waitFor({ timeout: WAIT });
    await peerOnB.waitFor({ timeout: WAIT });
    expect(await peerOnB.getByRole("button").textContent()).toBe("Waiting...");
    expect(await peerOnB.getByRole("button").isDisabled()).toBe(true);

    // A shares; both see the same PIN and confirm.
    await peerOnA.getByRole("button", { name: "Share Space" }).click();
    const question = A.getByRole("alertdialog", { name: "Share Workspace?" });
    await question.getByText(/^You are currently working in "notes"\. Do you want to share this workspace and its files with .+\?$/).waitFor();
    await question.getByRole("button", { name: "Share Space" }).click();
    const pinA = A.getByRole("dialog", { name: "Verify Connection" });
    const pinB = B.getByRole("dialog", { name: "Verify Connection" });
    await pinA.waitFor({ timeout: WAIT });
    await pinB.waitFor({ timeout: WAIT });
    const shown = await pinA.getByTestId("pin").textContent();
    expect(shown).toMatch(/^\d\d · \d\d · \d\d$/);
    expect(await pinB.getByTestId("pin").textContent()).toBe(shown);
    await pinA.getByRole("button", { name: "Confirm" }).click();
    await pinB.getByRole("button", { name: "Confirm" }).click();

    // B takes the space where it says it will.
    const offer = B.getByRole("dialog", { name: "Incoming Space" });
    await offer.waitFor({ timeout: WAIT });
    const folderB = join(homeB, "Documents", "Vorn", "notes");
    await expect.poll(() => offer.locator(".offer-target code").textContent()).toBe(folderB);
    await offer.getByRole("button", { name: "Accept" }).click();
    await offer.waitFor({ state: "detached" });
    for (const page of [A, B]) {
      const panel = page.getByRole("dialog", { name: "Discover Devices" });
      if (await panel.isVisible().catch(() => false)) await panel.getByRole("button", { name: "Close" }).click();
    }
    const entryB = B.locator(`.sidebar .entry[data-path$="hello.md"]`);
    await entryB.waitFor({ timeout: WAIT });
    await expect.poll(() => existsSync(join(folderB, "hello.md")) && readFileSync(join(folderB, "hello.md"), "utf8"), { timeout: WAIT }).toBe("hello\n");

    // Both connected again after B moved its session to the new space.
    const connected = async (b: Bridge) => ((await b.program.invoke("get_connected_peers")) as string[]).length;
    await expect.poll(() => connected(bridges[0]), { timeout: WAIT }).toBe(1);
    await expect.poll(() => connected(bridges[1]), { timeout: WAIT }).toBe(1);

    // Both open it; typing on one side shows on the other with the writer's avatar and cursor.
    await entryB.click();
    for (const page of [A, B]) await plain(page);
    await A.locator(".cm-content").click();
    await A.keyboard.press("Control+End");
    // " typing…" lasts 3 s from the change, so it is looked for first.
    const typing = B.locator(".presence .typing", { hasText: "ann typing…" }).waitFor({ timeout: WAIT });
    await A.keyboard.type("from ann");
    await typing;
    await expect.poll(() => editorText(B), { timeout: WAIT }).toBe("hello\nfrom ann");
    await B.locator(".presence .avatar[title=ann]").waitFor({ timeout: WAIT });
    await B.locator(".cm-ySelectionCaret").first().waitFor({ timeout: WAIT });

    await B.locator(".cm-content").click();
    await B.keyboard.press("Control+Home");
    await B.keyboard.type("ben: ");
    await expect.poll(() => editorText(A), { timeout: WAIT }).toBe("ben: hello\nfrom ann");
    await A.locator(".presence .avatar[title=ben]").waitFor({ timeout: WAIT });
    await A.locator(".cm-ySelectionCaret").first().waitFor({ timeout: WAIT });

    // Both disks hold the same bytes.
    const want = "ben: hello\nfrom ann";
    await expect.poll(() => readFileSync(fileA, "utf8"), { timeout: WAIT }).toBe(want);
    await expect.poll(() => readFileSync(join(folderB, "hello.md"), "utf8"), { timeout: WAIT }).toBe(want);
    for (const p of two.sides) expect(refused(p.console)).toEqual([]);
  });

  it("in Visual mode shows the other's avatar, \" typing…\", cursor and selection, both ways", async (ctx) => {
    if (two.ns.problem) skipOrFail(ctx, `network namespaces are not available here (${two.ns.problem} failed)`);
    const [A, B] = two.sides.map((p) => p.page);
    for (const page of [A, B]) {
      await page.getByRole("button", { name: "Visual", exact: true }).click();
      await page.locator(".visual-editor-content").waitFor({ timeout: WAIT });
    }
    // A types at the end; B sees who types and A's caret after the new word.
    const content = (page: Page) => page.locator(".visual-editor-content");
    await content(A).click();
    await A.keyboard.press("Control+End");
    const typing = B.locator(".visual-editor .presence .typing", { hasText: "ann typing…" }).waitFor({ timeout: WAIT });
    await A.keyboard.type(" zeta");
    await typing;
    await B.locator(".visual-editor .presence .avatar[title=ann]").waitFor({ timeout: WAIT });
    await expect.poll(() => content(B).textContent(), { timeout: WAIT }).toContain("zeta");
    const caretOnB = B.locator(".visual-remote-caret", { hasText: "ann" });
    await caretOnB.waitFor({ timeout: WAIT });
    // The caret sits right after the word A typed, in the same paragraph.
    const before = await caretOnB.evaluate((el) => {
      const r = document.createRange();
      r.setStart(el.closest(".ProseMirror")!.firstChild!, 0);
      r.setEndBefore(el);
      return r.toString();
    });
    expect(before.endsWith("zeta")).toBe(true);
    // A selects the word: B shows it highlighted.
    await A.keyboard.press("Control+Shift+ArrowLeft");
    await expect.poll(() => B.locator(".visual-remote-selection").allTextContents(), { timeout: WAIT }).toEqual(["zeta"]);
    // B's caret in Visual reaches A, drawn in A's Visual editor.
    await content(B).click();
    await B.keyboard.press("Control+Home");
    await A.locator(".visual-remote-caret", { hasText: "ben" }).waitFor({ timeout: WAIT });
    for (const page of [A, B]) await plain(page);
    await expect.poll(() => readFileSync(join(folders()[1], "hello.md"), "utf8"), { timeout: WAIT }).toContain("zeta");
  });

  // The steps below go on from the shared space the first one made.
  const folders = () => two.sides.map((p) => join(p.home, "Documents", "Vorn", "notes"));
  const fileText = (path: string) => (existsSync(path) ? readFileSync(path, "utf8") : null);
  const discover = async (page: Page, button: "SCAN" | "STOP") => {
    const panel = page.getByRole("dialog", { name: "Discover Devices" });
    if (!(await panel.isVisible().catch(() => false))) await page.keyboard.press("Control+Shift+N");
    await panel.getByRole("button", { name: button, exact: true }).click();
    await panel.getByRole("button", { name: "SCAN", exact: true }).and(page.locator(":enabled")).waitFor({ timeout: WAIT });
    await panel.getByRole("button", { name: "Close" }).click();
  };

  it("announces A's deletion on B after the batch wait, and B's Restore brings it back on both", async (ctx) => {
    if (two.ns.problem) skipOrFail(ctx, `network namespaces are not available here (${two.ns.problem} failed)`);
    const [A, B] = two.sides.map((p) => p.page);
    const [fileA, fileB] = folders().map((f) => join(f, "hello.md"));
    const want = fileText(fileA);
    expect(want).not.toBeNull();
    await expect.poll(() => fileText(fileB), { timeout: WAIT }).toBe(want);

    const entryA = A.locator(`.sidebar .entry[data-path$="hello.md"]`);
    await entryA.waitFor({ timeout: WAIT });
    await entryA.focus();
    await A.keyboard.press("Delete");
    await expect.poll(() => existsSync(fileA), { timeout: WAIT }).toBe(false);
    await expect.poll(() => existsSync(fileB), { timeout: WAIT }).toBe(false);
    const gone = Date.now();
    const toast = B.locator(".toast", { hasText: 'deleted "hello.md" — moved to Trash' });
    await toast.waitFor({ timeout: WAIT });
    // The announcement waits for more deletions before it speaks.
    expect(Date.now() - gone).toBeGreaterThanOrEqual(1000);
    expect(await toast.locator("span").first().textContent()).toMatch(/^\S.* deleted "hello\.md" — moved to Trash$/);
    const entries = (await two.sides[1].bridge.program.invoke("trash_list", { spacePath: folders()[1] })) as { original?: string; cause?: string }[];
    expect(entries).toContainEqual(expect.objectContaining({ original: "hello.md", cause: "peer-delete" }));

    await toast.getByRole("button", { name: "Restore" }).click();
    await expect.poll(() => fileText(fileB), { timeout: WAIT }).toBe(want);
    await expect.poll(() => fileText(fileA), { timeout: WAIT }).toBe(want);
    await B.locator(`.sidebar .entry[data-path$="hello.md"]`).waitFor({ timeout: WAIT });
    await A.locator(`.sidebar .entry[data-path$="hello.md"]`).waitFor({ timeout: WAIT });
    for (const p of two.sides) expect(refused(p.console)).toEqual([]);
  });

  it("settles copies made apart: the smaller text is set aside, A's tab follows, and Merge joins them on both", async (ctx) => {
    if (two.ns.problem) skipOrFail(ctx, `network namespaces are not available here (${two.ns.problem} failed)`);
    const [A, B] = two.sides.map((p) => p.page);
    const bridges = two.sides.map((p) => p.bridge);
    const [folderA, folderB] = folders();
    const [planA, planB] = [folderA, folderB].map((f) => join(f, "plan.md"));
    const connected = async (b: Bridge) => ((await b.program.invoke("get_connected_peers")) as string[]).length;

    // Apart: each side makes plan.md of its own; A keeps it open.
    for (const page of [A, B]) await discover(page, "STOP");
    writeFileSync(planA, "alpha\n");
    bridges[0].emit("open-paths", [planA]);
    await A.locator(".tab-name", { hasText: "plan.md" }).waitFor();
    await plain(A);
    await expect.poll(() => editorText(A)).toBe("alpha\n");
    writeFileSync(planB, "beta\n");
    await B.locator(`.sidebar .entry[data-path$="plan.md"]`).waitFor({ timeout: WAIT });

    // Together again: A holds the smaller text, so A sets its copy aside and takes B's.
    for (const page of [A, B]) await discover(page, "SCAN");
    await expect.poll(() => connected(bridges[0]), { timeout: WAIT }).toBe(1);
    const copyEntry = A.locator(`.sidebar .entry[data-path*="plan (conflict from "]`);
    await copyEntry.waitFor({ timeout: WAIT });
    const copyName = (await copyEntry.getAttribute("data-path"))!.split("/").pop()!;
    expect(copyName).toMatch(/^plan \(conflict from .+\)\.md$/);
    expect(fileText(join(folderA, copyName))).toBe("alpha\n");
    await expect.poll(() => fileText(planA), { timeout: WAIT }).toBe("beta\n");
    await expect.poll(() => editorText(A), { timeout: WAIT }).toBe("beta\n");
    expect(fileText(planB)).toBe("beta\n");

    // The question on A, in its words, then Merge. It stands over the tab, which shows B's text.
    const dialog = A.getByRole("dialog", { name: "Two copies of plan.md" });
    await dialog.waitFor({ timeout: WAIT });
    const device = /^plan \(conflict from (.+)\)\.md$/.exec(copyName)![1];
    await dialog
      .getByText(`plan.md was made on two devices while they were apart. Neither copy was changed: the one from ${device} (this device) was saved beside it.`)
      .waitFor();
    for (const name of ["Keep plan.md", "Keep this device’s copy", "Keep both…", "Merge…", "Later"]) {
      expect(await dialog.getByRole("button", { name, exact: true }).isEnabled()).toBe(true);
    }
    await dialog.getByRole("button", { name: "Merge…" }).click();
    await dialog.getByText(/^Merging puts both into plan\.md and removes the copy\. /).waitFor();
    await dialog.getByRole("button", { name: "Merge", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: WAIT });

    await expect.poll(() => existsSync(join(folderA, copyName)), { timeout: WAIT }).toBe(false);
    const lines = (t: string | null) => (t ?? "").split("\n").filter((l) => l !== "").sort();
    await expect.poll(() => lines(fileText(planA)), { timeout: WAIT }).toEqual(["alpha", "beta"]);
    await expect.poll(() => fileText(planB), { timeout: WAIT }).toBe(fileText(planA));
    await expect.poll(() => editorText(A), { timeout: WAIT }).toBe(fileText(planA));
    await copyEntry.waitFor({ state: "detached", timeout: WAIT });
    const merged = fileText(planA)!;

    // A's typing in the tab whose history was swapped reaches B.
    await A.locator(".cm-content").click();
    await A.keyboard.press("Control+Home");
    await A.keyboard.type("ann: ");
    await expect.poll(() => fileText(planB), { timeout: WAIT }).toBe("ann: " + merged);
    await expect.poll(() => fileText(planA), { timeout: WAIT }).toBe("ann: " + merged);
    for (const p of two.sides) expect(refused(p.console)).toEqual([]);
  }, 180_000);

  it("restarted while its paired device runs, B takes A's later edit and shows it without a scan", async (ctx) => {
    if (two.ns.problem) ctx.skip(`network namespaces are not available here (${two.ns.problem} failed)`);
    const bridges = two.sides.map((p) => p.bridge);
    const [fileA, fileB] = folders().map((f) => join(f, "hello.md"));
    const before = fileText(fileA);
    expect(before).not.toBeNull();
    await expect.poll(() => fileText(fileB), { timeout: WAIT }).toBe(before);
    const connected = async (b: Bridge) => ((await b.program.invoke("get_connected_peers")) as string[]).length;

    // B's desktop restarts: its core, and its window loads the page again (keeping what the
    // window stores, as a relaunch does). Nobody scans.
    const B = two.sides[1].page;
    await bridges[1].restartProgram();
    await B.reload();
    await B.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
    await expect.poll(() => connected(bridges[1]), { timeout: WAIT }).toBe(1);
    await expect.poll(() => connected(bridges[0]), { timeout: WAIT }).toBe(1);

    // A's edit, made by another program and seen by A's watcher, lands on B's disk and in its tab.
    const want = before + "\nafter B's restart";
    writeFileSync(fileA, want);
    await expect.poll(() => fileText(fileB), { timeout: WAIT }).toBe(want);
    const entryB = B.locator(`.sidebar .entry[data-path$="hello.md"]`);
    await entryB.waitFor({ timeout: WAIT });
    await entryB.click();
    await plain(B);
    await expect.poll(() => editorText(B), { timeout: WAIT }).toBe(want);
    for (const p of two.sides) expect(refused(p.console)).toEqual([]);
  }, 180_000);
});
