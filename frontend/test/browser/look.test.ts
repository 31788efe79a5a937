// How the screens look in chromium against the desktop program: every character they draw has a
// font on this machine (no empty boxes), a primary button stays readable under the pointer, the
// file manager is named as this system names it, the onboarding keeps one width through its
// steps, and Discover Devices keeps the peers off this device's node.
import { afterAll, beforeAll, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { freshHome, startBridge, type Bridge } from "../support/harness";
import { browserProblem, closeAll, dist, openPage, type OpenPage } from "../support/browser";
import { describeNeeding, firstProblem } from "../support/needs";

const hasFcList = () => {
  try {
    execFileSync("fc-list", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
const problem = browserProblem ?? firstProblem([hasFcList(), "fc-list (fontconfig) is not installed"]);

// The characters of the page's text and its form controls' labels that no installed font covers.
const covered = new Map<number, boolean>();
function uncovered(text: string): string[] {
  const out: string[] = [];
  for (const ch of new Set(text)) {
    const cp = ch.codePointAt(0)!;
    if (cp < 0x80 || /\s/.test(ch)) continue;
    if (!covered.has(cp)) covered.set(cp, execFileSync("fc-list", [`:charset=${cp.toString(16)}`, "family"]).toString().trim() !== "");
    if (!covered.get(cp)) out.push(`${ch} (U+${cp.toString(16).toUpperCase()})`);
  }
  return out;
}
const shownText = (page: Page) =>
  page.evaluate(() => {
    const parts = [document.body.innerText];
    for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
      parts.push(el.getAttribute("placeholder") ?? "", el.getAttribute("title") ?? "");
    }
    return parts.join("\n");
  });

// WCAG contrast of two computed colours.
function luminance(rgb: string): number {
  const [r, g, b] = (rgb.match(/[\d.]+/g) ?? ["0", "0", "0"]).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a: string, b: string) => {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
};

describeNeeding(problem, "how the screens look", () => {
  let home: string;
  let bridge: Bridge;
  let app: OpenPage;

  beforeAll(async () => {
    home = freshHome();
    bridge = await startBridge({ dist, home });
    app = await openPage(bridge, join(home, "chromium-profile"));
  });

  afterAll(() => closeAll(app, bridge, home));

  it("keeps one width through the onboarding's steps, and its primary buttons readable under the pointer", async () => {
    const page = app.page;
    const wizard = page.getByRole("dialog", { name: "Welcome to Vorn" });
    await wizard.waitFor();
    const widths: number[] = [];
    const measure = async () => widths.push(Math.round((await wizard.boundingBox())!.width));
    await measure();
    await wizard.getByLabel("Handle").fill("ann");
    const go = wizard.getByRole("button", { name: "Continue" });
    const idle = await go.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]);
    await go.hover();
    await expect.poll(() => go.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(idle[1]);
    const [fg, bg] = await go.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]);
    expect(fg).toBe(idle[0]);
    expect(contrast(fg, bg)).toBeGreaterThanOrEqual(4.5);
    await go.click();
    for (let step = 2; step <= 4; step++) {
      await wizard.getByLabel(`Step ${step} of 4`).waitFor();
      await measure();
      expect(uncovered(await shownText(page))).toEqual([]);
      if (step < 4) await wizard.getByRole("button", { name: "Next" }).click();
    }
    expect(new Set(widths).size).toBe(1);
    await wizard.getByRole("button", { name: "Complete Setup" }).click();
    await wizard.waitFor({ state: "detached" });
  });

  it("draws every character of the main screens with an installed font, and names the file manager", async () => {
    const page = app.page;
    await page.getByRole("button", { name: "New Space" }).first().click();
    const add = page.getByRole("dialog", { name: "Add Space" });
    await add.getByLabel("SPACE NAME").fill("look");
    await add.getByRole("button", { name: "Create Space" }).click();
    await add.waitFor({ state: "detached" });
    const space = join(home, "Documents", "Vorn", "look");
    writeFileSync(join(space, "a.md"), "# a\n\n- [ ] task\n");
    await page.keyboard.press("Control+Shift+E");
    await page.locator("main.home").waitFor();
    const screens: [string, () => Promise<void>][] = [
      ["home", async () => {}],
      ["space", async () => page.locator(".home .card", { hasText: "look" }).locator("button.open").click()],
      ["markdown", async () => (await page.locator(".sidebar .entry", { hasText: "a.md" }).click(), await page.locator(".visual-editor-content").waitFor())],
      ["folder browser", async () => (await page.getByRole("button", { name: "Open in Folder Browser" }).click(), await page.getByTestId("folder-browser").waitFor())],
      ["settings", async () => (await page.keyboard.press("Control+,"), await page.getByRole("dialog", { name: "Settings" }).waitFor())],
    ];
    for (const [name, show] of screens) {
      await show();
      // The app bar and the sidebar draw their icons, not characters.
      expect([name, await page.locator(".appbar svg.icon").count()]).not.toEqual([name, 0]);
      expect([name, uncovered(await shownText(page))]).toEqual([name, []]);
      if (name === "folder browser") {
        await page.getByTestId("folder-browser").getByRole("button", { name: "Open in File Manager" }).waitFor();
      }
    }
    await page.keyboard.press("Escape");
  });

  it("keeps every discovered peer's node off this device's node", async () => {
    const page = app.page;
    await page.keyboard.press("Control+Shift+N");
    const panel = page.getByRole("dialog", { name: "Discover Devices" });
    await panel.waitFor();
    for (let i = 0; i < 6; i++) {
      bridge.emit("sync-peer-discovered", { peer_id: String(i).repeat(64), device_name: `laptop-${i}`, short_name: `${i}`.repeat(8) });
    }
    await expect.poll(() => panel.locator(".peer-node").count()).toBe(6);
    const self = (await panel.locator(".self-node").boundingBox())!;
    for (const node of await panel.locator(".peer-node").all()) {
      const b = (await node.boundingBox())!;
      const apart = b.x + b.width <= self.x || self.x + self.width <= b.x || b.y + b.height <= self.y || self.y + self.height <= b.y;
      expect([await node.locator(".peer-name").textContent(), apart]).toEqual([await node.locator(".peer-name").textContent(), true]);
    }
    await page.keyboard.press("Escape");
  });
});
