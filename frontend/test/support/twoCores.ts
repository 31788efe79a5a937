// Two cores in two network namespaces joined by a veth pair (a LAN of their own), each behind its
// own loopback bridge in the root namespace, and one chromium with a page for each.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { freshHome, removeHome, startBridge, type Bridge } from "./harness";
import { CHROMIUM_OPTIONS, closeAll, loadPage, openPage, type OpenPage } from "./browser";

export const sh = (args: string[]) => {
  try {
    execFileSync(args[0], args.slice(1), { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};

export interface Namespaces {
  a: string;
  b: string;
  problem: string | null;
}

export function makeNamespaces(tag: string, subnet: string): Namespaces {
  const a = tag + "a";
  const b = tag + "b";
  const steps = [
    ["ip", "netns", "add", a],
    ["ip", "netns", "add", b],
    ["ip", "link", "add", "veth0", "netns", a, "type", "veth", "peer", "name", "veth1", "netns", b],
    ["ip", "-n", a, "addr", "add", subnet + ".1/24", "dev", "veth0"],
    ["ip", "-n", b, "addr", "add", subnet + ".2/24", "dev", "veth1"],
    ["ip", "-n", a, "link", "set", "lo", "up"],
    ["ip", "-n", b, "link", "set", "lo", "up"],
    ["ip", "-n", a, "link", "set", "veth0", "up"],
    ["ip", "-n", b, "link", "set", "veth1", "up"],
    ["ip", "-n", a, "route", "add", "224.0.0.0/4", "dev", "veth0"],
    ["ip", "-n", b, "route", "add", "224.0.0.0/4", "dev", "veth1"],
  ];
  for (const step of steps) if (!sh(step)) return { a, b, problem: step.join(" ") };
  return { a, b, problem: null };
}

export interface Side {
  home: string;
  bridge: Bridge;
  page: Page;
  console: string[];
}

export interface TwoCores {
  ns: Namespaces;
  browser: Browser | null;
  sides: Side[];
  close(): Promise<void>;
}

export async function startTwoCores(dist: string, tag: string, subnet: string): Promise<TwoCores> {
  const ns = makeNamespaces(tag, subnet);
  const out: TwoCores = {
    ns,
    browser: null,
    sides: [],
    async close() {
      await out.browser?.close();
      for (const s of out.sides) {
        await s.bridge.close().catch(() => {});
        removeHome(s.home);
      }
      for (const n of [ns.a, ns.b]) sh(["ip", "netns", "del", n]);
    },
  };
  if (ns.problem) return out;
  out.browser = await chromium.launch(CHROMIUM_OPTIONS);
  for (const name of [ns.a, ns.b]) {
    const home = freshHome();
    const bridge = await startBridge({ dist, home, wrap: ["ip", "netns", "exec", name] });
    const context = await out.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    out.sides.push({ home, bridge, page, console: await loadPage(page, bridge) });
  }
  return out;
}

export async function onboard(page: Page, handle: string): Promise<void> {
  const onboarding = page.getByRole("dialog", { name: "Welcome to Vorn" });
  await onboarding.getByLabel("Handle").fill(handle);
  await onboarding.getByRole("button", { name: "Continue" }).click();
  for (let i = 0; i < 2; i++) await onboarding.getByRole("button", { name: "Next" }).click();
  await onboarding.getByRole("button", { name: "Complete Setup" }).click();
  await onboarding.waitFor({ state: "detached" });
}

export async function makeSpace(page: Page, home: string, name: string): Promise<string> {
  await page.getByRole("button", { name: "New Space" }).first().click();
  const add = page.getByRole("dialog", { name: "Add Space" });
  await add.getByLabel("SPACE NAME").fill(name);
  await add.getByRole("button", { name: "Create Space" }).click();
  await add.waitFor({ state: "detached" });
  return join(home, "Documents", "Vorn", name);
}

// The editor's lines, without the remote carets drawn between them.
export const editorText = (page: Page) =>
  page.locator(".cm-content").evaluate((e) =>
    [...e.querySelectorAll(".cm-line")]
      .map((l) => {
        const c = l.cloneNode(true) as HTMLElement;
        for (const w of c.querySelectorAll(".cm-ySelectionCaret, .cm-ySelectionInfo, .cm-widgetBuffer")) w.remove();
        return (c.textContent ?? "").replace(/\u2060/g, "");
      })
      .join("\n"),
  );

// One core in a fresh home with one page, onboarded as "ann", with the space "notes" made.
export interface OneCore {
  home: string;
  bridge: Bridge;
  app: OpenPage;
  folder: string;
}

export async function startOneCore(dist: string): Promise<OneCore> {
  const home = freshHome();
  const bridge = await startBridge({ dist, home });
  const app = await openPage(bridge, join(home, "chromium-profile"));
  await onboard(app.page, "ann");
  const folder = await makeSpace(app.page, home, "notes");
  return { home, bridge, app, folder };
}

export async function stopOneCore(core: Partial<OneCore> | undefined): Promise<void> {
  await closeAll(core?.app, core?.bridge, core?.home);
}
