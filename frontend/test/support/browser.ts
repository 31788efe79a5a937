// Chromium (Debian's, at /usr/bin/chromium) on the built page through the loopback bridge.
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { INIT_SCRIPT, type Bridge } from "./harness";

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  console: string[];
}

export async function openPage(bridge: Bridge, userDataDir: string): Promise<OpenPage> {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const lines: string[] = [];
  page.on("console", (m) => lines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => lines.push(`pageerror: ${e.message}`));
  await page.addInitScript(INIT_SCRIPT);
  await page.goto(bridge.url);
  // The splash covers the window for 800 ms.
  await page.locator(".splash").waitFor({ state: "detached", timeout: 10000 });
  return { context, page, console: lines };
}

export const refused = (lines: string[]) => lines.filter((l) => l.includes("Refused to"));
