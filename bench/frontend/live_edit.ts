// Live editing between two front-ends: two cores in two network namespaces on one LAN, paired by
// PIN, the space shared, the same file open on both sides; then 200 keystrokes in A, one at a time,
// each timed from its keydown in A to the moment B's editor holds it (both clocks are this
// machine's). Prints p50, p99 and max. Targets: p50 <= 250 ms, p99 <= 1 s.
//
//   VORN_INVOKE=<vorn_invoke> VORN_FRONTEND_DIST=<build> node live_edit.mjs   (bundled by the target)
//
// Needs root for the namespaces; without them it says so and exits 77.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { editorText, makeSpace, onboard, startTwoCores } from "../../frontend/test/support/twoCores";

const KEYSTROKES = 200;
const WAIT = 30000;

const dist = process.env.VORN_FRONTEND_DIST ?? "";
if (!process.env.VORN_INVOKE || !dist) {
  console.error("VORN_INVOKE and VORN_FRONTEND_DIST must be set");
  process.exit(2);
}

const pct = (sorted: number[], p: number) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];

async function until(what: string, fn: () => Promise<boolean>, ms = WAIT): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn().catch(() => false)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
}

async function pairAndShare(A: Page, B: Page, homeA: string, homeB: string, emitA: (e: string, p: unknown) => void) {
  await onboard(A, "ann");
  const folderA = await makeSpace(A, homeA, "notes");
  const file = join(folderA, "hello.md");
  writeFileSync(file, "hello\n");
  emitA("open-paths", [file]);
  await A.locator(".tab-name", { hasText: "hello.md" }).waitFor();
  await onboard(B, "ben");
  for (const page of [A, B]) {
    await page.keyboard.press("Control+Shift+N");
    await page.getByRole("dialog", { name: "Discover Devices" }).getByRole("button", { name: "SCAN" }).click();
  }
  const peer = A.locator(".peer-node").first();
  await peer.waitFor({ timeout: WAIT });
  await peer.getByRole("button", { name: "Share Space" }).click();
  await A.getByRole("alertdialog", { name: "Share Workspace?" }).getByRole("button", { name: "Share Space" }).click();
  for (const page of [A, B]) {
    const pin = page.getByRole("dialog", { name: "Verify Connection" });
    await pin.waitFor({ timeout: WAIT });
    await pin.getByRole("button", { name: "Confirm" }).click();
  }
  const offer = B.getByRole("dialog", { name: "Incoming Space" });
  await offer.waitFor({ timeout: WAIT });
  await until("the target path", async () => ((await offer.locator(".offer-target code").textContent()) ?? "") !== "");
  await offer.getByRole("button", { name: "Accept" }).click();
  for (const page of [A, B]) {
    const panel = page.getByRole("dialog", { name: "Discover Devices" });
    if (await panel.isVisible().catch(() => false)) await panel.getByRole("button", { name: "Close" }).click();
  }
  const entry = B.locator(`.sidebar .entry[data-path$="hello.md"]`);
  await entry.waitFor({ timeout: WAIT });
  void homeB;
  return entry;
}

const two = await startTwoCores(dist, "fb" + process.pid, "10.204.9");
let code = 0;
try {
  if (two.ns.problem) {
    console.log(`skipped: network namespaces are not available here (${two.ns.problem} failed)`);
    code = 77;
  } else {
    const [A, B] = two.sides.map((s) => s.page);
    const entry = await pairAndShare(A, B, two.sides[0].home, two.sides[1].home, (e, p) => two.sides[0].bridge.emit(e, p));
    const connected = async (i: number) => ((await two.sides[i].bridge.program.invoke("get_connected_peers")) as string[]).length === 1;
    await until("both connected", async () => (await connected(0)) && (await connected(1)));
    await entry.click();
    await B.locator(".cm-content").waitFor();
    await A.locator(".cm-content").click();
    await A.keyboard.press("Control+End");
    // Warm-up: the first change opens the way.
    await A.keyboard.type("~");
    await until("the warm-up in B", async () => (await editorText(B)) === "hello\n~");

    await A.evaluate(() => {
      const w = window as unknown as { __keyAt: number[] };
      w.__keyAt = [];
      window.addEventListener("keydown", () => w.__keyAt.push(Date.now()), true);
    });
    // B notes when its editor first holds each length of the last line.
    await B.evaluate(() => {
      const w = window as unknown as { __seenAt: Record<number, number> };
      w.__seenAt = {};
      const content = document.querySelector(".cm-content")!;
      const note = () => {
        const lines = content.querySelectorAll(".cm-line");
        const last = lines[lines.length - 1];
        if (!last) return;
        const c = last.cloneNode(true) as HTMLElement;
        for (const x of c.querySelectorAll(".cm-ySelectionCaret, .cm-ySelectionInfo, .cm-widgetBuffer")) x.remove();
        const n = (c.textContent ?? "").replace(/\u2060/g, "").length;
        if (!(n in w.__seenAt)) w.__seenAt[n] = Date.now();
      };
      new MutationObserver(note).observe(content, { subtree: true, childList: true, characterData: true });
    });
    const letters = "abcdefghijklmnopqrstuvwxyz";
    for (let i = 0; i < KEYSTROKES; i++) {
      await A.keyboard.type(letters[i % letters.length]);
      const n = i + 2; // "~" and the keystrokes so far
      await B.waitForFunction((len) => (window as unknown as { __seenAt: Record<number, number> }).__seenAt[len] !== undefined, n, {
        timeout: WAIT,
        polling: 5,
      });
    }
    const keyAt = (await A.evaluate(() => (window as unknown as { __keyAt: number[] }).__keyAt)) as number[];
    const seenAt = (await B.evaluate(() => (window as unknown as { __seenAt: Record<number, number> }).__seenAt)) as Record<number, number>;
    const latencies = keyAt.slice(0, KEYSTROKES).map((t, i) => seenAt[i + 2] - t);
    const sorted = [...latencies].sort((x, y) => x - y);
    console.log(`keystroke in A to text in B's editor over ${KEYSTROKES} keystrokes (ms):`);
    console.log(`  p50 ${pct(sorted, 50)}  p99 ${pct(sorted, 99)}  max ${sorted[sorted.length - 1]}  (targets: p50 <= 250, p99 <= 1000)`);
    // Visual mode figures (per-edit merge, peer-change re-render) are printed here once that mode exists.
  }
} catch (e) {
  console.error("live_edit failed:", e);
  code = 1;
} finally {
  await two.close();
}
process.exit(code);
