// Where an extension's user interface can reach with the program's file commands, in chromium
// against the desktop program: it runs in the page like the front-end, so the program itself
// refuses paths outside the spaces and the files the person opened, while opening a picked file
// and restoring its tab at the next start still work.
import { expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { freshHome, removeHome, startBridge, type Bridge } from "../support/harness";
import { browserProblem, closeAll, dist, dropOverlay, openPage, type OpenPage } from "../support/browser";
import { describeNeeding } from "../support/needs";

const denied = (path: string) => `Access denied: ${path} is outside the spaces and the files opened in Vorn`;

// An installed extension whose module tries, as it activates, to read and write outside its
// reach; the outcomes land in window.__probe.
function installProbe(extDir: string, targets: Record<string, [string, Record<string, unknown>]>): void {
  mkdirSync(join(extDir, "fx-probe", "ui"), { recursive: true });
  writeFileSync(join(extDir, "fx-probe", "manifest.json"), JSON.stringify({ name: "Probe", version: "1.0.0", entry: "ui/index.js" }));
  writeFileSync(
    join(extDir, "fx-probe", "ui", "index.js"),
    `const targets = ${JSON.stringify(targets)};
     const outcome = async ([cmd, args]) => {
       try { await window.__VORN_BRIDGE__.invoke(cmd, args); return "allowed"; } catch (e) { return String(e); }
     };
     export default { id: "fx-probe", name: "Probe", version: "1.0.0",
       activate: async () => {
         const seen = {};
         for (const [name, call] of Object.entries(targets)) seen[name] = await outcome(call);
         window.__probe = seen;
       } };`,
  );
}

describeNeeding(browserProblem, "the file commands' reach", () => {
  it("refuses an extension's read outside the spaces, yet opens a picked file and restores its tab", async () => {
    const home = freshHome();
    const profile = join(home, "chromium-profile");
    let bridge: Bridge | undefined;
    let app: OpenPage | undefined;
    try {
      bridge = await startBridge({ dist, home });
      const port = bridge.port;
      const secret = join(home, "outside", "secret.md");
      const planted = join(home, "outside", "planted.md");
      const picked = join(home, "Letters", "picked.txt");
      mkdirSync(join(home, "outside"), { recursive: true });
      mkdirSync(join(home, "Letters"), { recursive: true });
      writeFileSync(secret, "secret");
      writeFileSync(picked, "dear reader");
      // Another extension's back-end data, in the extensions folder of the application data.
      const extDir = join(home, ".config", "io.vorn.app", "extensions");
      const other = join(extDir, "fx-other", "data.json");
      mkdirSync(join(extDir, "fx-other"), { recursive: true });
      writeFileSync(other, "{}");
      installProbe(extDir, {
        outside: ["read_file", { path: secret }],
        system: ["read_file", { path: "/etc/hostname" }],
        extensions: ["read_file", { path: other }],
        write: ["write_file", { path: planted, content: "x" }],
      });

      app = await openPage(bridge, profile);
      await expect.poll(() => app!.page.evaluate(() => (window as unknown as { __probe?: unknown }).__probe ?? null), { timeout: 15000 }).toEqual({
        outside: denied(secret),
        system: denied("/etc/hostname"),
        extensions: denied(other),
        write: denied(planted),
      });
      expect(existsSync(planted)).toBe(false);

      // The person picks a file outside every space: it opens, and saving it writes it.
      await dropOverlay(app.page);
      bridge.dialogQueue.push(picked);
      await app.page.keyboard.press("Control+o");
      await app.page.locator(".tab-name", { hasText: "picked.txt" }).waitFor({ timeout: 15000 });
      await expect.poll(() => app!.page.locator(".cm-content").textContent()).toBe("dear reader");
      await app.page.locator(".cm-content").click();
      await app.page.keyboard.press("Control+End");
      await app.page.keyboard.type("!");
      await app.page.keyboard.press("Control+s");
      await expect.poll(() => readFileSync(picked, "utf8")).toBe("dear reader!");
      await app.context.close();
      app = undefined;
      await bridge.close();

      // The next start restores the tab from the file on disk: the pick outlived the program.
      writeFileSync(picked, "changed while closed");
      bridge = await startBridge({ dist, home, port });
      app = await openPage(bridge, profile);
      await app.page.locator(".tab-name", { hasText: "picked.txt" }).waitFor({ timeout: 15000 });
      await expect.poll(() => app!.page.locator(".cm-content").textContent()).toBe("changed while closed");
      const reads = bridge.calls.filter((c) => c.cmd === "read_file" && (c.args as { path?: string }).path === picked);
      expect(reads.length).toBeGreaterThan(0);
    } finally {
      await closeAll(app, bridge, home);
      if (existsSync(home)) removeHome(home);
    }
  }, 180000);
});
