// 500 one-character edits made in one editor tab of a 100 KB text, each awaited until the other
// desktop core's tab holds it. Prints the median and p99 of the edit command's answer and of the
// tab-to-tab time, for a space on tmpfs (/dev/shm) and one on disk (the temporary folder).
//
//   node bench_tab_edits.mjs VORN_INVOKE SYNC_PEER [EDITS]

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { freePort, sleep, until } from "../../tests/desktop/waiting.mjs";

const untilBench = (what, check, ms = 30000) => until(what, check, ms, 20);

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeDir = path.join(here, "..", "..", "tests", "node");
const [invoke, syncPeer] = process.argv.slice(2, 4).map((p) => path.resolve(p));
const edits = Number(process.argv[4] ?? 500);
if (!fs.existsSync(path.join(nodeDir, "node_modules", "yjs"))) {
  console.log("bench_tab_edits: yjs is not installed in tests/node; nothing measured");
  process.exit(0);
}
const Y = createRequire(path.join(nodeDir, "package.json"))("yjs");

class Core {
  constructor(logFile, env) {
    this.pending = new Map();
    this.next = 1;
    this.listeners = [];
    this.logFile = logFile;
    this.child = spawn(invoke, [], { env, stdio: ["pipe", "pipe", fs.openSync(logFile, "a")] });
    this.exited = new Promise((r) => this.child.on("exit", r));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      if (!line.startsWith("{")) return fs.appendFileSync(logFile, line + "\n");
      const msg = JSON.parse(line);
      if ("event" in msg) for (const f of this.listeners) f(msg);
      else if (this.pending.has(msg.id)) {
        this.pending.get(msg.id)(msg);
        this.pending.delete(msg.id);
      }
    });
  }
  call(cmd, args = {}) {
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }
  async ok(cmd, args = {}) {
    const a = await this.call(cmd, args);
    if (!("ok" in a)) throw new Error(`${cmd}: ${JSON.stringify(a)}`);
    return a.ok;
  }
  waitEvent(name) {
    return new Promise((resolve) => {
      const f = (m) => {
        if (m.event !== name) return;
        this.listeners.splice(this.listeners.indexOf(f), 1);
        resolve(m.payload);
      };
      this.listeners.push(f);
    });
  }
  async close() {
    this.child.stdin.end();
    await Promise.race([this.exited, sleep(15000)]);
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
  }
}

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

async function run(label, base) {
  const root = fs.mkdtempSync(path.join(base, "vorn-bench-tabs-"));
  try {
    const homes = {};
    for (const n of ["a", "b"]) {
      const h = { home: path.join(root, n, "home"), config: path.join(root, n, "config") };
      fs.mkdirSync(h.home, { recursive: true });
      fs.mkdirSync(h.config, { recursive: true });
      h.data = path.join(h.config, "io.vorn.app");
      h.id = execFileSync(syncPeer, ["--data", h.data, "--print-id"]).toString().trim();
      h.port = await freePort();
      homes[n] = h;
    }
    const env = (h, other) => ({
      PATH: process.env.PATH,
      HOME: h.home,
      XDG_CONFIG_HOME: h.config,
      VORN_LISTEN: `127.0.0.1:${h.port}`,
      VORN_PEERS: `${other.id}@127.0.0.1:${other.port}`,
    });
    const spaceA = path.join(root, "a", "Notes");
    const spaceId = "6c0d3a52-1b7e-4f7a-9a51-2f1e0c9d8b70";
    fs.mkdirSync(path.join(spaceA, ".vorn"), { recursive: true });
    fs.writeFileSync(
      path.join(spaceA, ".vorn", "workspace.json"),
      JSON.stringify({ id: spaceId, name: "Notes", icon: "", created_at: "1700000000", owner_user_id: "u", owner_label: "A" }),
    );
    let text = "";
    for (let i = 0; text.length < 100 * 1024; ++i) text += `line ${i}: the quick brown fox jumps over the lazy dog\n`;
    fs.writeFileSync(path.join(spaceA, "big.md"), text);
    const relayUrl = "http://127.0.0.1:9";
    const a = new Core(path.join(root, "a.log"), env(homes.a, homes.b));
    const b = new Core(path.join(root, "b.log"), env(homes.b, homes.a));
    try {
      await a.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: spaceA, relayUrl });
      await b.ok("start_space_sync", { relayUrl });
      const pins = [a.waitEvent("sync-pin-verify"), b.waitEvent("sync-pin-verify")];
      const offer = b.waitEvent("sync-space-offer");
      const connecting = b.call("connect_to_peer", { peerId: homes.a.id, isTrusted: false });
      await Promise.all(pins);
      await a.ok("respond_to_pin", { peerId: homes.b.id, accepted: true });
      await b.ok("respond_to_pin", { peerId: homes.a.id, accepted: true });
      await connecting;
      await offer;
      const target = path.join(root, "b", "Notes");
      await b.ok("respond_to_space_offer", { peerId: homes.a.id, accepted: true, targetPath: target });
      await untilBench("the space on B", () => {
        const m = path.join(target, ".vorn", "space-manifest.json");
        return fs.existsSync(m) && fs.readFileSync(m, "utf8").includes("big.md") &&
          fs.existsSync(path.join(target, "big.md")) && fs.readFileSync(path.join(target, "big.md"), "utf8") === text;
      });
      await b.ok("stop_sync");
      const logs = ["a.log", "b.log"].map((f) => path.join(root, f));
      const marks = logs.map((f) => fs.statSync(f).size);
      await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl });
      const tabs = [];
      for (const [core, space] of [
        [a, spaceA],
        [b, target],
      ]) {
        const doc = new Y.Doc();
        const s = await untilBench("an actor", async () => {
          const got = await core.ok("sync_get_crdt_state", { spacePath: space, relativePath: "big.md" });
          return got?.from_actor ? got : null;
        });
        Y.applyUpdate(doc, Uint8Array.from(s.state), "remote");
        tabs.push(doc);
      }
      await untilBench("live streams", () =>
        logs.every((f, i) => fs.readFileSync(f).subarray(marks[i]).toString().includes("stream_deltas: session started")),
      );
      await sleep(500);
      const [tabA, tabB] = tabs;
      let arrived = null;
      b.listeners.push((m) => {
        if (m.event !== "sync-crdt-update" || m.payload.relative_path !== "big.md") return;
        Y.applyUpdate(tabB, Uint8Array.from(m.payload.update), "remote");
        if (arrived) arrived();
      });
      // One edit: its answer time, and the time until B's tab holds it (null when it never does).
      const edit = async (limit) => {
        const before = tabA.getText("content").length;
        const seen = tabB.getText("content").length;
        let update = null;
        const capture = (u) => (update = u);
        tabA.on("update", capture);
        tabA.getText("content").insert(Math.floor(Math.random() * before), "x");
        tabA.off("update", capture);
        let timer;
        const reached = new Promise((r) => {
          arrived = () => tabB.getText("content").length === seen + 1 && r(true);
          timer = setTimeout(() => r(false), limit);
        });
        const t0 = performance.now();
        const answer = await a.call("sync_notify_crdt_update", { relativePath: "big.md", update: Array.from(update) });
        const answered = performance.now() - t0;
        if (!("ok" in answer)) throw new Error(JSON.stringify(answer));
        const ok = await reached;
        clearTimeout(timer);
        return { answered, trip: ok ? performance.now() - t0 : null };
      };
      // Warm-up: the first edits right after the streams start can be lost (see the report).
      let lost = 0;
      while ((await edit(3000)).trip === null) {
        if (++lost === 10) throw new Error("no edit reached the other tab");
      }
      const answers = [];
      const trips = [];
      for (let i = 0; i < edits; ++i) {
        const r = await edit(10000);
        if (r.trip === null) throw new Error(`edit ${i} did not reach the other tab`);
        answers.push(r.answered);
        trips.push(r.trip);
      }
      const f = (x) => x.toFixed(1);
      console.log(
        `bench_tab_edits ${label}: ${edits} edits of a ${Math.round(text.length / 1024)} KB text: answer median ${f(percentile(answers, 50))} ms p99 ${f(percentile(answers, 99))} ms; tab to tab median ${f(percentile(trips, 50))} ms p99 ${f(percentile(trips, 99))} ms (warm-up edits lost: ${lost})`,
      );
      await a.ok("stop_sync");
      await b.ok("stop_sync");
    } finally {
      await a.close();
      await b.close();
    }
  } finally {
    if (!process.env.VORN_BENCH_KEEP) fs.rmSync(root, { recursive: true, force: true });
    else console.log("kept " + root);
  }
}

await run("tmpfs", fs.existsSync("/dev/shm") ? "/dev/shm" : os.tmpdir());
await run("disk", process.env.VORN_BENCH_DISK_DIR ?? os.tmpdir());
