// Chromium (Debian's, at /usr/bin/chromium) on the built page through the loopback bridge.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { freshHome, INIT_SCRIPT, removeHome, startBridge, type Bridge } from "./harness";
import { firstProblem } from "./needs";

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  console: string[];
}

// The built page the browser tests load, and whether they can run here.
export const dist = process.env.VORN_FRONTEND_DIST ?? "";
export const browserProblem = firstProblem(
  [!!process.env.VORN_INVOKE, "VORN_INVOKE (the vorn_invoke program) is not set"],
  [existsSync(join(dist, "index.html")), "the built page (VORN_FRONTEND_DIST) is missing"],
  [existsSync("/usr/bin/chromium"), "/usr/bin/chromium is not installed"],
);

export const CHROMIUM_OPTIONS = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
};

// Loads the bridge's page in `page` and waits out the splash; the page's console lines are
// collected in the array returned.
export async function loadPage(page: Page, bridge: Bridge): Promise<string[]> {
  const lines: string[] = [];
  page.on("console", (m) => lines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => lines.push(`pageerror: ${e.message}`));
  await page.addInitScript(INIT_SCRIPT);
  await page.goto(bridge.url);
  // The splash covers the window for 800 ms.
  await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
  return lines;
}

export async function openPage(bridge: Bridge, userDataDir: string): Promise<OpenPage> {
  const context = await chromium.launchPersistentContext(userDataDir, {
    ...CHROMIUM_OPTIONS,
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page, console: await loadPage(page, bridge) };
}

// Closes what a test opened; any part may be missing when its start failed.
export async function closeAll(app: OpenPage | undefined, bridge: Bridge | undefined, home: string | undefined) {
  await app?.context.close();
  await bridge?.close();
  if (home) removeHome(home);
}

// Takes away the onboarding overlay of a fresh home.
export const dropOverlay = (page: Page) =>
  page.evaluate(() => document.querySelector<HTMLElement>(".overlay")?.remove());

// A fresh home whose program knows the user "ann" and has made the space `name`.
export async function startWithSpace(name: string): Promise<{ home: string; bridge: Bridge; id: string; path: string }> {
  const home = freshHome();
  const bridge = await startBridge({ dist, home });
  await bridge.program.invoke("register_user_identity", { input: "ann" });
  const made = (await bridge.program.invoke("create_space", {
    parentPath: join(home, "Documents", "Vorn"),
    name,
  })) as { id: string; path: string };
  return { home, bridge, id: made.id, path: made.path };
}

export const refused = (lines: string[]) => lines.filter((l) => l.includes("Refused to"));

// The serious and critical axe-core findings on the page, or within `selector`. page.evaluate
// runs outside the page's policy, so axe needs no inline script.
export async function axeSerious(page: Page, selector?: string): Promise<string[]> {
  await page.evaluate(readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8"));
  const root = selector ? `document.querySelector(${JSON.stringify(selector)})` : "document";
  const result = (await page.evaluate(`axe.run(${root}, { resultTypes: ["violations"] })`)) as {
    violations: { id: string; impact: string; nodes: { target: string[] }[] }[];
  };
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// The first file called `name` beneath `dir`, depth first.
export function findFile(dir: string, name: string): string | null {
  if (!existsSync(dir)) return null;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const f = findFile(p, name);
      if (f) return f;
    }
  }
  return null;
}
