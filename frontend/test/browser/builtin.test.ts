// The three built-in extensions' user interfaces in chromium: the desktop program seeds them into
// the fresh HOME at start, the page loads them from the extensions folder, and every edit goes
// through the back ends (`run_extension`). The files are then read back through the same verbs.
// Screenshots go to VORN_FRONTEND_ARTEFACTS when it is set (ctest sets it to its build folder).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { commandsWithoutBody, freshHome, startBridge, type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, browserReady, dist, closeAll, dropOverlay } from "../support/browser";

const artefacts = process.env.VORN_FRONTEND_ARTEFACTS ?? "";

type Answer = { status: string; data?: unknown; message?: string };

describe.skipIf(!browserReady)("the built-in extensions in a browser", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let missing: Set<string>;

  // A back-end verb, as an agent would call it; the reply's data.
  const run = async (name: string, ...words: string[]) => {
    const reply = (await bridge.program.invoke("run_extension", { name, action: words[0], args: words.slice(1) })) as string;
    const answer = JSON.parse(reply) as Answer;
    expect(answer.status).toBe("ok");
    return answer.data as Record<string, unknown>;
  };

  const open = async (file: string, selector: string): Promise<Locator> => {
    bridge.emit("open-paths", [file]);
    const root = app.page.locator(selector);
    await root.waitFor();
    return root;
  };

  const shoot = async (page: Page, name: string) => {
    if (!artefacts) return;
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, name) });
  };

  beforeAll(async () => {
    missing = await commandsWithoutBody([
      ["list_installed", {}],
      ["read_file", { path: "/nonexistent" }],
      ["run_extension", { name: "vorn--sheets", action: "sheet", args: ["info", "/nonexistent.vnss"] }],
    ]);
    home = freshHome();
    bridge = await startBridge({ dist, home });
    app = await openPage(bridge, join(home, "chromium-profile"));
    await dropOverlay(app.page);
  });

  afterAll(() => closeAll(app, bridge, home));

  const needCommands = (ctx: { skip: (note: string) => void }) => {
    const need = ["list_installed", "read_file", "run_extension"].filter((c) => missing.has(c));
    if (need.length) ctx.skip(`${need.join(", ")} not available in this build yet`);
  };

  it("edits a sheet and shows the recalculated values", async (ctx) => {
    needCommands(ctx);
    const file = join(home, "budget.vnss");
    await run("vorn--sheets", "sheet", "init", file);
    await run("vorn--sheets", "cell", "set", file, "0", "0", "5");
    await run("vorn--sheets", "cell", "set", file, "0", "1", "7");
    const sheet = await open(file, ".vorn-sheets");
    const cell = (r: number, c: number) => sheet.locator(`td[data-r="${r}"][data-c="${c}"]`);
    await expect.poll(() => cell(0, 0).textContent()).toBe("5");
    expect(await sheet.locator("th").allTextContents()).toEqual(expect.arrayContaining(["A", "B", "C", "D", "E", "1", "10"]));

    const formula = sheet.locator("input.formula");
    const enter = async (r: number, c: number, text: string) => {
      await cell(r, c).click();
      await expect.poll(() => sheet.locator(".ref").textContent()).toBe(`${"ABCDE"[c]}${r + 1}`);
      await formula.fill(text);
      await formula.press("Enter");
    };
    await enter(0, 2, "=A1+B1");
    await expect.poll(() => cell(0, 2).textContent()).toBe("12");
    // A changed input recalculates the formula that reads it.
    await enter(0, 0, "10");
    await expect.poll(() => cell(0, 2).textContent()).toBe("17");
    // The selected formula cell shows its formula, not its value.
    await cell(0, 2).click();
    await expect.poll(() => formula.inputValue()).toBe("=A1+B1");
    expect(await sheet.locator(".status").textContent()).toBe("");
    await shoot(app.page, "sheets.png");

    const c1 = (await run("vorn--sheets", "cell", "get", file, "0", "2")).cell;
    expect(c1).toMatchObject({ raw_input: "=A1+B1", value: { type: "Number", value: 17 } });
    expect(refused(app.console)).toEqual([]);
  });

  it("adds a shape to a new board and moves it", async (ctx) => {
    needCommands(ctx);
    const file = join(home, "ideas.tvwb");
    writeFileSync(file, "");
    const board = await open(file, ".vorn-tavlo");
    await board.locator("select.type").selectOption("ellipse");
    await board.getByRole("button", { name: "Add shape" }).click();
    const shapes = async () => ((await run("vorn--tavlo", "shape", "list", file)).shapes as { id: string; type: string; x: number; y: number; width: number; height: number }[]);
    await expect.poll(async () => (await shapes()).length).toBe(1);
    const [added] = await shapes();
    expect(added).toMatchObject({ type: "ellipse", width: 100, height: 100 });
    expect(await board.locator("select.pages option").count()).toBe(1);

    // Drag the shape by its centre, 200 to the right and 100 down.
    const canvas = board.locator("canvas");
    const pixel = (x: number, y: number) =>
      canvas.evaluate((c: HTMLCanvasElement, [px, py]) => [...c.getContext("2d")!.getImageData(px, py, 1, 1).data], [x, y]);
    // The board has drawn the shape (it reloads after the add) before it is dragged.
    await expect.poll(() => pixel(added.x + 50, added.y + 50)).not.toEqual([0, 0, 0, 0]);
    const box = (await canvas.boundingBox())!;
    const from = { x: box.x + added.x + 50, y: box.y + added.y + 50 };
    await app.page.mouse.move(from.x, from.y);
    await app.page.mouse.down();
    await app.page.mouse.move(from.x + 100, from.y + 50, { steps: 5 });
    await app.page.mouse.move(from.x + 200, from.y + 100, { steps: 5 });
    await app.page.mouse.up();
    await expect.poll(async () => (await shapes())[0]).toMatchObject({ id: added.id, x: added.x + 200, y: added.y + 100 });
    // What the canvas draws: the shape's fill at its new centre, nothing at its old one.
    await expect.poll(() => pixel(added.x + 250, added.y + 150)).not.toEqual([0, 0, 0, 0]);
    expect(await pixel(added.x + 50, added.y + 50)).toEqual([0, 0, 0, 0]);
    expect(await board.locator(".status").textContent()).toBe("");
    await shoot(app.page, "tavlo.png");
    expect(refused(app.console)).toEqual([]);
  });

  it("makes a board of a new file, adds cards and moves one to another column by drag and drop", async (ctx) => {
    needCommands(ctx);
    const file = join(home, "plan.vnpj");
    writeFileSync(file, "");
    const boardView = await open(file, ".vorn-projects");
    const column = (name: string) => boardView.locator(".column", { has: app.page.locator("header", { hasText: name }) });
    await column("Done").waitFor();
    expect(await boardView.locator(".column header").allTextContents()).toEqual(["To do 0", "In progress 0", "Done 0"]);
    const addCard = async (where: string, title: string) => {
      await column(where).getByRole("button", { name: "+ Add card" }).click();
      const field = column(where).getByLabel("Card title");
      await field.fill(title);
      await field.press("Enter");
      await column(where).locator(".card", { hasText: title }).waitFor();
    };
    await addCard("To do", "Write the tests");
    await addCard("Done", "Ship it");

    const card = column("To do").locator(".card", { hasText: "Write the tests" });
    // Dropped on the top half of "Ship it": it lands before it.
    await card.dragTo(column("Done").locator(".card", { hasText: "Ship it" }), { targetPosition: { x: 20, y: 2 } });
    await expect.poll(() => column("Done").locator(".card-title").allTextContents()).toEqual(["Write the tests", "Ship it"]);
    expect(await column("To do").locator(".card").count()).toBe(0);
    const after = (await run("vorn--project", "list", file)).columns as { name: string; cards: { title: string }[] }[];
    expect(after.map((c) => [c.name, c.cards.map((x) => x.title)])).toEqual([
      ["To do", []],
      ["In progress", []],
      ["Done", ["Write the tests", "Ship it"]],
    ]);
    expect(await boardView.locator(".status").textContent()).toBe("");
    await shoot(app.page, "projects.png");
    expect(refused(app.console)).toEqual([]);
  });
});
