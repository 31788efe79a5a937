// Installing and reinstalling from a Store on loopback (the catalogue and package routes of the
// extensions' test Store), in chromium against the desktop program.
import { afterAll, beforeAll, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { freshHome, removeHome, startBridge, type Bridge } from "../support/harness";
import { openPage, refused, type OpenPage, browserProblem, dist } from "../support/browser";
import { describeNeeding, firstProblem } from "../support/needs";

const makePackage = resolve(__dirname, "../../../tests/extensions/make_package.py");
const problem = browserProblem ?? firstProblem([existsSync(makePackage), makePackage + " is missing"]);

// One package: its manifest and a module whose editor shows `build`.
function packageBytes(dir: string, build: string): Buffer {
  const out = join(dir, `pkg-${build}.vne`);
  const layout = {
    [out]: [
      { name: "manifest.json", data: JSON.stringify({ id: "fx-store", name: "Store Fixture", version: "1.0.0", entry: "ui/index.js" }) },
      {
        name: "ui/index.js",
        data: `export default { id: "fx-store", name: "Store Fixture", priority: 50,
          fileTypes: [{ extensions: [".fxs"], displayName: "Store Fixture File" }],
          editorComponent: () => { const el = document.createElement("div"); el.className = "fx-store"; el.textContent = "build ${build}"; return el; },
          contributes: {
            titlebar: { buttons: [{ id: "fx-late", position: "left", label: "Late" }, { id: "fx-early", position: "left", order: 1, label: "Early" }] },
            settings: { groups: [{ id: "network", title: "Network", settings: [{ id: "lan", type: "toggle", label: "Fixture LAN switch", default: true }] }] },
          } };`,
      },
    ],
  };
  writeFileSync(join(dir, "layout.json"), JSON.stringify(layout));
  execFileSync("python3", [makePackage, join(dir, "layout.json")]);
  return readFileSync(out);
}

describeNeeding(problem, "the Store", () => {
  let home: string;
  let work: string;
  let bridge: Bridge;
  let app: OpenPage;
  let server: Server;
  let served: Buffer;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "vorn-fe-store-"));
    served = packageBytes(work, "A");
    server = createServer((req, res) => {
      if (req.url === "/api/v1/extensions") {
        res.setHeader("Content-Type", "application/json");
        res.end(
          JSON.stringify([
            { id: "fx-store", name: "Store Fixture", description: "A package for tests", version: "1.0.0", download_url: "/files/fx-store.vne", tags: [], sha256: createHash("sha256").update(served).digest("hex") },
          ]),
        );
      } else if (req.url === "/relay/health") {
        res.end("ok");
      } else if (req.url === "/files/fx-store.vne") {
        res.setHeader("Content-Type", "application/octet-stream");
        res.end(served);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    home = freshHome();
    bridge = await startBridge({ dist, home });
    await bridge.program.invoke("set_store_address", { address: `http://127.0.0.1:${(server.address() as AddressInfo).port}` });
    await bridge.program.invoke("register_user_identity", { input: "ann" });
    app = await openPage(bridge, join(home, "chromium-profile"));
  });

  afterAll(async () => {
    await app?.context.close();
    await bridge?.close();
    await new Promise((r) => server?.close(r));
    if (home) removeHome(home);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("installs, then reinstalls and loads the new module", async () => {
    const page = app.page;
    const note = join(home, "n.fxs");
    writeFileSync(note, "x");
    await page.getByRole("button", { name: "Marketplace" }).first().click();
    const market = page.getByRole("dialog", { name: "Marketplace" });
    const entry = market.locator(".store-entry", { hasText: "Store Fixture" });
    await entry.getByRole("button", { name: "Install" }).click();
    const outcome = page.locator(".toast", { hasText: "Successfully installed Store Fixture!" }).or(market.getByRole("alert"));
    await outcome.first().waitFor();
    expect(await market.getByRole("alert").count(), (await market.getByRole("alert").allTextContents()).join()).toBe(0);
    await entry.getByRole("button", { name: "Installed" }).waitFor();
    await market.getByRole("button", { name: "Close", exact: true }).click();
    bridge.emit("open-paths", [note]);
    await page.locator(".fx-store", { hasText: "build A" }).waitFor();

    // The Store now serves another build of the same version.
    served = packageBytes(work, "B");
    await page.locator(".toast", { hasText: "Successfully installed Store Fixture!" }).waitFor({ state: "detached", timeout: 15000 });
    await page.getByRole("button", { name: "Marketplace" }).first().click();
    await market.locator(".store-entry", { hasText: "Store Fixture" }).getByRole("button", { name: "Reinstall Extension" }).click();
    await page.locator(".toast", { hasText: "Successfully installed Store Fixture!" }).waitFor();
    expect(bridge.calls.filter((c) => c.cmd === "store_install")).toHaveLength(2);
    await market.getByRole("button", { name: "Close", exact: true }).click();
    await market.waitFor({ state: "detached" });
    // A fresh tab of the type is drawn by the reinstalled module.
    await page.keyboard.press("Control+w");
    bridge.emit("open-paths", [note]);
    await page.locator(".fx-store", { hasText: "build B" }).waitFor();
    expect(refused(app.console)).toEqual([]);
  });

  it("draws the extension's title-bar buttons in order and its network group with the relay panel", async () => {
    const page = app.page;
    expect(await page.locator(".appbar .ext-titlebar.left button").allTextContents()).toEqual(["Early", "Late"]);
    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    const network = settings.getByRole("region", { name: "Network" });
    await network.waitFor();
    expect(await network.locator("h3 .contributor").textContent()).toBe("Store Fixture");
    // The relay panel comes before the group's own settings.
    const texts = await network.locator("p, strong").allTextContents();
    expect(texts.indexOf("Configure how your data syncs securely when peers are offline.")).toBe(0);
    expect(texts.indexOf("Use Custom Relay Server")).toBeLessThan(texts.indexOf("Fixture LAN switch"));
    // The built-in apps' groups are there too.
    await settings.getByRole("region", { name: "Folder Browser" }).getByText("Auto-open Folder Browser").waitFor();

    await network.getByRole("switch", { name: /Use Custom Relay Server/ }).check();
    const field = network.getByLabel("Relay Server URL");
    expect(await field.inputValue()).toBe("https://");
    const test = network.getByRole("button", { name: "Test Connection" });
    const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    await field.fill(`  ${base}/nothing `);
    await field.press("Enter");
    await expect.poll(() => bridge.calls.filter((c) => c.cmd === "set_custom_relay_url").map((c) => (c.args as { url: string }).url)).toEqual([`${base}/nothing`]);
    await test.click();
    await network.getByText("Server returned HTTP 404 Not Found").waitFor();
    await field.fill(`${base}/relay`);
    await field.blur();
    await test.click();
    await network.getByText("Connection successful!").waitFor();
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("vorn-preferences"))) ?? "{}").customRelayUrl).toBe(`${base}/relay`);
    await network.getByRole("switch", { name: /Use Custom Relay Server/ }).uncheck();
    expect(await network.getByLabel("Relay Server URL").count()).toBe(0);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("vorn-preferences"))) ?? "{}").customRelayUrl).toBe(null);
    await page.keyboard.press("Escape");
  });
});
