// The sidebar's listing of the active space in chromium, against one core.
import { afterAll, beforeAll, expect, it } from "vitest";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startOneCore, stopOneCore, type OneCore } from "../support/twoCores";
import { refused, browserProblem, dist } from "../support/browser";
import { describeNeeding } from "../support/needs";


describeNeeding(browserProblem, "the sidebar's listing", () => {
  let core: OneCore;

  beforeAll(async () => {
    core = await startOneCore(dist);
  });

  afterAll(() => stopOneCore(core));

  it("lists a file that was opened before the watcher first saw it", async () => {
    const { app, bridge, folder } = core;
    const page = app.page;
    await page.getByText("This space is empty.").waitFor();
    const file = join(folder, "early.md");
    writeFileSync(file, "early\n");
    // What a tab's document does when it opens: the file gets its id in the space's records before
    // the watcher's pass, which then reports the file as changed, not as created.
    await bridge.program.invoke("sync_get_crdt_state", { spacePath: folder, relativePath: "early.md" });
    bridge.emit("open-paths", [file]);
    await page.locator(".tab-name", { hasText: "early.md" }).waitFor();
    await page.locator(`.sidebar .entry[data-path$="/early.md"]`).waitFor({ timeout: 10000 });
    expect(refused(app.console)).toEqual([]);
  });
});
