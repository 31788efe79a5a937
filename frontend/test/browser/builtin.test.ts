// The three built-in extensions' user interfaces in chromium: the desktop program seeds them into
// the fresh HOME at start, the page loads them from the extensions folder, and every edit goes
// through the back ends (`run_extension`). The files are then read back through the same verbs.
// Screenshots go to VORN_FRONTEND_ARTEFACTS when it is set (ctest sets it to its build folder).
import { afterAll, beforeAll, expect, it } from "vitest";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { freshHome, startBridge, type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, browserProblem, dist, closeAll, dropOverlay } from "../support/browser";
import { describeNeeding } from "../support/needs";

const artefacts = process.env.VORN_FRONTEND_ARTEFACTS ?? "";

type Answer = { status: string; data?: unknown; message?: string };

describeNeeding(browserProblem, "the built-in extensions in a browser", () => {
  let home: string;
  let files: string;
  let bridge: Bridge;
  let app: OpenPage;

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
    home = freshHome();
    bridge = await startBridge({ dist, home });
    app = await openPage(bridge, join(home, "chromium-profile"));
    // The files the person opens, as the shell hands over the paths it is launched with.
    files = join(home, "opened");
    mkdirSync(files);
    bridge.program.handOver([files]);
    await dropOverlay(app.page);
  });

  afterAll(() => closeAll(app, bridge, home));

  it("edits a sheet and shows the recalculated values", async () => {
    const file = join(files, "budget.vnss");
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

  it("types into a selected cell (Enter and Tab commit and move, Escape cancels, Delete clears) and deletes rows and columns", async () => {
    const file = join(files, "typed.vnss");
    await run("vorn--sheets", "sheet", "init", file);
    await run("vorn--sheets", "cell", "set", file, "0", "0", "5");
    const sheet = await open(file, ".vorn-sheets");
    const cell = (r: number, c: number) => sheet.locator(`td[data-r="${r}"][data-c="${c}"]`);
    const ref = () => sheet.locator(".ref").textContent();
    const raw = async (r: number, c: number) =>
      ((await run("vorn--sheets", "cell", "get", file, String(r), String(c))).cell as { raw_input: string }).raw_input;
    const keys = app.page.keyboard;
    await expect.poll(() => cell(0, 0).textContent()).toBe("5");

    // Typing replaces the selected cell; Enter commits it and moves down, Tab moves right.
    await cell(1, 0).click();
    await keys.type("42");
    await keys.press("Enter");
    await expect.poll(ref).toBe("A3");
    await keys.type("=SUM(A1:A2)");
    await keys.press("Tab");
    await expect.poll(ref).toBe("B3");
    await expect.poll(() => cell(1, 0).textContent()).toBe("42");
    await expect.poll(() => cell(2, 0).textContent()).toBe("47");
    // A text that starts with "--" is a value, not a flag.
    await keys.type("--note");
    await keys.press("Enter");
    await expect.poll(() => raw(2, 1)).toBe("--note");

    // Escape drops what was typed.
    await cell(0, 0).click();
    await keys.type("99");
    await expect.poll(() => sheet.getByLabel("Edit A1").inputValue()).toBe("99");
    await keys.press("Escape");
    await expect.poll(() => cell(0, 0).textContent()).toBe("5");
    expect(await ref()).toBe("A1");

    // Delete clears the cell, and the formula that reads it follows.
    await cell(1, 0).click();
    await keys.press("Delete");
    await expect.poll(() => raw(1, 0)).toBe("");
    await expect.poll(() => cell(2, 0).textContent()).toBe("5");
    // Enter (or a double-click) edits the cell's own input in place.
    await cell(2, 0).click();
    await keys.press("Enter");
    const editor = sheet.getByLabel("Edit A3");
    await expect.poll(() => editor.inputValue()).toBe("=SUM(A1:A2)");
    await keys.type("+1");
    await keys.press("Enter");
    await expect.poll(() => cell(2, 0).textContent()).toBe("6");
    await cell(3, 2).dblclick();
    await keys.type("hi");
    await keys.press("Enter");
    await expect.poll(() => raw(3, 2)).toBe("hi");

    expect(await raw(0, 0)).toBe("5");
    expect(await raw(2, 0)).toBe("=SUM(A1:A2)+1");
    expect(await raw(1, 0)).toBe("");

    // The selected cell's row and column can be deleted.
    const info = async () => (await run("vorn--sheets", "row", "list", file)) as { totalRows: number; columns: string[] };
    const before = await info();
    await cell(1, 1).click();
    await sheet.getByRole("button", { name: "Delete row" }).click();
    await expect.poll(async () => (await info()).totalRows).toBe(before.totalRows - 1);
    expect(await raw(1, 1)).toBe("--note");
    await sheet.getByRole("button", { name: "Delete column" }).click();
    await expect.poll(async () => (await info()).columns.length).toBe(before.columns.length - 1);
    await expect.poll(() => cell(2, 1).textContent()).toBe("hi");
    expect(await sheet.locator(".status").textContent()).toBe("");
    expect(refused(app.console)).toEqual([]);
  });

  it("adds a shape to a new board and moves it", async () => {
    const file = join(files, "ideas.tvwb");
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

  it("labels shapes, deletes them by key and by the toolbar, fits the canvas to its pane, and edits pages", async () => {
    const file = join(files, "labels.tvwb");
    writeFileSync(file, "");
    const page = (await run("vorn--tavlo", "page", "add", file, "One")).id as string;
    const box = (await run("vorn--tavlo", "shape", "add", file, "rectangle", "--page", page, "--x", "40", "--y", "40", "--width", "160", "--height", "80")).id as string;
    const oval = (await run("vorn--tavlo", "shape", "add", file, "ellipse", "--page", page, "--x", "320", "--y", "60")).id as string;
    const board = await open(file, ".vorn-tavlo");
    const canvas = board.locator("canvas");
    const shapes = async () => ((await run("vorn--tavlo", "shape", "list", file)).shapes as { id: string; text?: string }[]);
    const text = async (id: string) => (await shapes()).find((s) => s.id === id)?.text;
    const pixel = (x: number, y: number) =>
      canvas.evaluate((c: HTMLCanvasElement, [px, py]) => {
        const k = window.devicePixelRatio || 1;
        return [...c.getContext("2d")!.getImageData(Math.round(px * k), Math.round(py * k), 1, 1).data];
      }, [x, y]);
    await expect.poll(() => pixel(370, 110)).not.toEqual([0, 0, 0, 0]);

    // The canvas fills the pane below the toolbar, in device pixels, and follows it when it shrinks.
    const fits = () =>
      board.evaluate((root: HTMLElement) => {
        const c = root.querySelector("canvas")!;
        const pane = root.parentElement!.getBoundingClientRect();
        const r = c.getBoundingClientRect();
        const k = window.devicePixelRatio || 1;
        return {
          inside: r.left >= pane.left - 0.5 && r.right <= pane.right + 0.5 && r.bottom <= pane.bottom + 0.5,
          fills: Math.abs(r.right - pane.right) <= 1 && Math.abs(r.bottom - pane.bottom) <= 1,
          sharp: c.width === Math.round(r.width * k) && c.height === Math.round(r.height * k),
          width: Math.round(r.width),
        };
      });
    await expect.poll(fits).toMatchObject({ inside: true, fills: true, sharp: true });
    const wide = (await fits()).width;
    const viewport = app.page.viewportSize()!;
    await app.page.setViewportSize({ width: 800, height: 520 });
    try {
      await expect.poll(async () => (await fits()).width).toBeLessThan(wide);
      await expect.poll(fits).toMatchObject({ inside: true, fills: true, sharp: true });
    } finally {
      await app.page.setViewportSize(viewport);
    }
    await expect.poll(async () => (await fits()).width).toBe(wide);

    // A double-click edits the label in place: Enter keeps it, Escape drops it.
    const at = async (x: number, y: number) => {
      const b = (await canvas.boundingBox())!;
      return { x: b.x + x, y: b.y + y };
    };
    const middle = await at(120, 80);
    await app.page.mouse.dblclick(middle.x, middle.y);
    const label = board.getByLabel("Shape label");
    await label.fill("Launch plan");
    await label.press("Enter");
    await expect.poll(() => text(box)).toBe("Launch plan");
    await app.page.mouse.dblclick(middle.x, middle.y);
    await expect.poll(() => label.inputValue()).toBe("Launch plan");
    await label.fill("scrapped");
    await label.press("Escape");
    await expect.poll(() => label.count()).toBe(0);
    // Enter on the selected shape opens the editor as well.
    await app.page.keyboard.press("Enter");
    await label.fill("Launch plan, v2");
    await label.press("Enter");
    await expect.poll(() => text(box)).toBe("Launch plan, v2");

    // The Delete key deletes the selected shape; the toolbar's button the next one.
    const ovalMiddle = await at(370, 110);
    await app.page.mouse.click(ovalMiddle.x, ovalMiddle.y);
    await app.page.keyboard.press("Delete");
    await expect.poll(async () => (await shapes()).map((s) => s.id)).toEqual([box]);
    await expect.poll(() => pixel(370, 110)).toEqual([0, 0, 0, 0]);
    const remove = board.getByRole("button", { name: "Delete shape" });
    expect(await remove.isDisabled()).toBe(true);
    await app.page.mouse.click(middle.x, middle.y);
    await expect.poll(() => remove.isDisabled()).toBe(false);
    await remove.click();
    await expect.poll(shapes).toEqual([]);
    expect((await run("vorn--tavlo", "document", "info", file)).shapes).toBe(0);

    // Pages are added, renamed, and deleted on a confirming click while another remains.
    const pages = async () => ((await run("vorn--tavlo", "page", "list", file)).pages as { id: string; name: string }[]);
    const dropPage = board.getByRole("button", { name: "Delete page" });
    expect(await dropPage.isDisabled()).toBe(true);
    await board.getByRole("button", { name: "Add page" }).click();
    await expect.poll(async () => (await pages()).length).toBe(2);
    const added = (await pages())[1].id;
    await expect.poll(() => board.locator("select.pages").inputValue()).toBe(added);
    await board.getByRole("button", { name: "Rename page" }).click();
    await board.getByLabel("Page name").fill("--Second");
    await board.getByLabel("Page name").press("Enter");
    await expect.poll(async () => (await pages()).map((p) => p.name)).toEqual(["One", "--Second"]);
    await expect.poll(() => dropPage.isDisabled()).toBe(false);
    await dropPage.click();
    expect((await pages()).length).toBe(2);
    await board.getByRole("button", { name: "Confirm delete page" }).click();
    await expect.poll(async () => (await pages()).map((p) => p.id)).toEqual([page]);
    await expect.poll(() => board.locator("select.pages option").allTextContents()).toEqual(["One"]);
    expect(oval).not.toBe(box);
    expect(await board.locator(".status").textContent()).toBe("");
    expect(refused(app.console)).toEqual([]);
  });

  it("makes a board of a new file, adds cards and moves one to another column by drag and drop", async () => {
    const file = join(files, "plan.vnpj");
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
  it("edits a card, moves it by its arrow and its editor, deletes it, and renames and deletes a column", async () => {
    const file = join(files, "edits.vnpj");
    writeFileSync(file, "");
    const boardView = await open(file, ".vorn-projects");
    const column = (name: string) => boardView.locator(".column", { has: app.page.locator("header .name", { hasText: name }) });
    await column("Done").waitFor();
    await column("To do").getByRole("button", { name: "+ Add card" }).click();
    await column("To do").getByLabel("Card title").fill("Draft");
    await column("To do").getByLabel("Card title").press("Enter");
    await boardView.locator(".card", { hasText: "Draft" }).waitFor();
    type Card = { id: string; title: string; description: string; columnId: string };
    type Column = { id: string; name: string; cards: Card[] };
    const board = async () => (await run("vorn--project", "list", file)).columns as Column[];
    const cards = async () => (await board()).flatMap((c) => c.cards.map((k) => ({ ...k, column: c.name })));
    const [{ id }] = await cards();
    const card = boardView.locator(`.card[data-card="${id}"]`);

    // The editor writes the title and the description.
    await card.getByRole("button", { name: "Edit" }).click();
    await card.getByLabel("Title").fill("Draft the plan");
    await card.getByLabel("Description").fill("Two pages,\nthen a review");
    await card.getByRole("button", { name: "Save" }).click();
    await expect.poll(cards).toMatchObject([{ id, title: "Draft the plan", description: "Two pages,\nthen a review", column: "To do" }]);
    await expect.poll(() => card.locator(".card-description").textContent()).toBe("Two pages,\nthen a review");
    // Escape leaves the card as it was.
    await card.locator(".card-title").dblclick();
    await card.getByLabel("Title").fill("Not this");
    await card.getByLabel("Title").press("Escape");
    await expect.poll(() => card.locator(".card-title").textContent()).toBe("Draft the plan");

    // The arrow moves it to the next column, the editor's column to another.
    await card.getByRole("button", { name: "Move to In progress" }).click();
    await expect.poll(async () => (await cards())[0].column).toBe("In progress");
    await expect.poll(() => column("In progress").locator(".card").count()).toBe(1);
    await card.getByRole("button", { name: "Edit" }).click();
    await card.getByLabel("Column").selectOption({ label: "Done" });
    await card.getByRole("button", { name: "Save" }).click();
    await expect.poll(async () => (await cards())[0].column).toBe("Done");
    await expect.poll(() => column("Done").locator(".card-title").allTextContents()).toEqual(["Draft the plan"]);

    // Delete asks once more before the card goes.
    await card.getByRole("button", { name: "Delete" }).click();
    expect((await cards()).length).toBe(1);
    await card.getByRole("button", { name: "Confirm delete" }).click();
    await expect.poll(cards).toEqual([]);
    await expect.poll(() => boardView.locator(".card").count()).toBe(0);

    // A double-click on a column's name renames it; an empty column can be deleted.
    await column("In progress").locator("header .name").dblclick();
    const name = boardView.getByLabel("Column name");
    await name.fill("Doing");
    await name.press("Enter");
    await expect.poll(async () => (await board()).map((c) => c.name)).toEqual(["To do", "Doing", "Done"]);
    await column("Doing").getByRole("button", { name: "Delete column" }).click();
    await expect.poll(async () => (await board()).map((c) => c.name)).toEqual(["To do", "Done"]);
    await expect.poll(() => boardView.locator(".column header").allTextContents()).toEqual(["To do 0", "Done 0"]);
    expect(await boardView.locator(".status").textContent()).toBe("");
    expect(refused(app.console)).toEqual([]);
  });
});
