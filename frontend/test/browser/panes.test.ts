// Split view in chromium against the desktop program: a tab's menu splits, moves and reorders
// tabs, a dragged tab moves along its bar, the divider between panes and the JSON viewer's divider
// resize and stop at a tenth of the width.
import { afterAll, beforeAll, expect, it } from "vitest";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { type Bridge } from "../support/harness";
import { browserProblem, closeAll, openPage, refused, startWithSpace, type OpenPage } from "../support/browser";
import { describeNeeding } from "../support/needs";

const WAIT = 30000;

describeNeeding(browserProblem, "split view", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;
  let space: string;

  beforeAll(async () => {
    ({ home, bridge, path: space } = await startWithSpace("work"));
    writeFileSync(join(space, "a.txt"), "a");
    writeFileSync(join(space, "b.txt"), "b");
    writeFileSync(join(space, "c.json"), '{"k": [1, 2]}');
    app = await openPage(bridge, join(home, "chromium-profile"));
  });

  afterAll(() => closeAll(app, bridge, home));

  const panes = (page: Page) => page.locator("section.pane");
  const tabsOf = (pane: Locator) => pane.locator(".tab-name").allTextContents();
  const tabMenu = async (page: Page, name: string, item: string) => {
    await page.locator(".tab", { has: page.locator(".tab-name", { hasText: name }) }).click({ button: "right" });
    await page.getByRole("menu").getByRole("menuitem", { name: item }).click();
  };
  // Drags a divider so that it ends at `share` of its row's width.
  const dragTo = async (page: Page, divider: Locator, row: Locator, share: number) => {
    const d = (await divider.boundingBox())!;
    const r = (await row.boundingBox())!;
    await page.mouse.move(d.x + d.width / 2, d.y + d.height / 2);
    await page.mouse.down();
    await page.mouse.move(r.x + r.width * share, d.y + d.height / 2, { steps: 5 });
    await page.mouse.up();
  };

  it("splits, resizes, moves and reorders tabs", async () => {
    const page = app.page;
    await page.locator(".home .card", { hasText: "work" }).locator("button.open").click();
    for (const f of ["a.txt", "b.txt"]) await page.locator(".sidebar .entry", { hasText: f }).click();
    await expect.poll(() => tabsOf(panes(page).first())).toEqual(["work", "a.txt", "b.txt"]);

    await tabMenu(page, "b.txt", "Split Right");
    await expect.poll(() => panes(page).count()).toBe(2);
    expect(await tabsOf(panes(page).nth(1))).toEqual(["b.txt"]);

    // The divider: dragged past either end it stops at 10 % and 90 %; the arrows move it too.
    const divider = page.getByRole("separator", { name: "Resize panes" });
    const row = page.locator(".panes");
    expect(await divider.getAttribute("aria-valuenow")).toBe("50");
    await dragTo(page, divider, row, 0.02);
    expect(await divider.getAttribute("aria-valuenow")).toBe("10");
    const left = (await panes(page).first().boundingBox())!.width;
    expect(left / (await row.boundingBox())!.width).toBeGreaterThanOrEqual(0.095);
    await dragTo(page, divider, row, 0.99);
    expect(await divider.getAttribute("aria-valuenow")).toBe("90");
    await dragTo(page, divider, row, 0.3);
    await divider.focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => divider.getAttribute("aria-valuenow")).toBe("32");

    // Back into the first pane, then along the bar by the menu and by dragging.
    await tabMenu(page, "b.txt", "Move to Other Pane");
    await expect.poll(() => panes(page).count()).toBe(1);
    expect(await tabsOf(panes(page).first())).toEqual(["work", "a.txt", "b.txt"]);
    await tabMenu(page, "b.txt", "Move Left");
    expect(await tabsOf(panes(page).first())).toEqual(["work", "b.txt", "a.txt"]);
    const tab = (name: string) => page.locator(".tab", { has: page.locator(".tab-name", { hasText: name }) });
    await tab("a.txt").dragTo(tab("work"));
    await expect.poll(() => tabsOf(panes(page).first())).toEqual(["a.txt", "work", "b.txt"]);
    // The first tab cannot go further left.
    await page.locator(".tab", { has: page.locator(".tab-name", { hasText: "a.txt" }) }).click({ button: "right" });
    expect(await page.getByRole("menuitem", { name: "Move Left" }).isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
  });

  it("the JSON viewer's divider starts at the middle and stays between 10 % and 90 %", async () => {
    const page = app.page;
    await page.locator(".sidebar .entry", { hasText: "c.json" }).click();
    const viewer = page.getByTestId("json-viewer");
    await viewer.waitFor({ timeout: WAIT });
    const divider = viewer.getByRole("separator", { name: "Resize the tree" });
    const body = viewer.locator(".json-body");
    expect(await divider.getAttribute("aria-valuenow")).toBe("50");
    await dragTo(page, divider, body, 0.98);
    expect(await divider.getAttribute("aria-valuenow")).toBe("90");
    await dragTo(page, divider, body, 0.01);
    expect(await divider.getAttribute("aria-valuenow")).toBe("10");
    const tree = (await viewer.locator(".json-tree").boundingBox())!.width;
    expect(tree / (await body.boundingBox())!.width).toBeLessThanOrEqual(0.91);
    await viewer.getByRole("button", { name: "Text" }).click();
    await divider.waitFor({ state: "detached" });
    expect(refused(app.console)).toEqual([]);
  });
});
