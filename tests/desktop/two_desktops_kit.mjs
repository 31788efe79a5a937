// What the two-desktop tests share: two `vorn_invoke` processes ("cores") driven by JSON lines,
// editor tabs that are yjs documents, and the set-up of their homes.
//
//   const kit = twoDesktops("vorn-two-desktops-");  // reads VORN_INVOKE and SYNC_PEER from argv

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { skipWithoutPeer } from "../support/real_peer.mjs";

import { freePort, sleep, until } from "./waiting.mjs";

export const here = path.dirname(fileURLToPath(import.meta.url));

export function twoDesktops(prefix) {
  const nodeDir = path.join(here, "..", "node");
  const [invoke, syncPeer] = process.argv.slice(2).map((p) => path.resolve(p));
  if (!fs.existsSync(path.join(nodeDir, "node_modules", "yjs"))) {
    skipWithoutPeer("yjs is not installed in tests/node");
  }
  const require = createRequire(path.join(nodeDir, "package.json"));
  const Y = require("yjs");

  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const cores = [];
  process.on("exit", () => {
    for (const c of cores) c.kill();
    if (process.exitCode === 0 || process.exitCode === undefined) fs.rmSync(root, { recursive: true, force: true });
    else console.log("left for inspection: " + root);
  });

  const logSize = (name) => (fs.existsSync(path.join(root, name + ".log")) ? fs.statSync(path.join(root, name + ".log")).size : 0);
  const logSince = (name, offset) => fs.readFileSync(path.join(root, name + ".log")).subarray(offset).toString();
  class Core {
    constructor(name, env) {
      this.name = name;
      this.events = [];
      this.pending = new Map();
      this.next = 1;
      const log = fs.openSync(path.join(root, name + ".log"), "a");
      this.child = spawn(invoke, [], { env, stdio: ["pipe", "pipe", log] });
      // The folders the cores' spaces live in stand for ones the person picked (the shell hands a
      // pick over this way), so that the file and space commands may reach them.
      this.child.stdin.write(JSON.stringify({ handed: [root] }) + "\n");
      this.exited = new Promise((r) => this.child.on("exit", r));
      // Answers and events are JSON lines; the log's readable copy shares standard output.
      readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
        let msg;
        try {
          msg = line.startsWith("{") ? JSON.parse(line) : null;
        } catch {
          msg = null;
        }
        if (msg === null) {
          fs.appendFileSync(path.join(root, name + ".log"), line + "\n");
          return;
        }
        if ("event" in msg) {
          this.events.push(msg);
          for (const f of this.listeners ?? []) f(msg);
        } else if (this.pending.has(msg.id)) {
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
      assert.ok("ok" in a, `${this.name} ${cmd}: ${JSON.stringify(a)}`);
      return a.ok;
    }
    on(f) {
      (this.listeners ??= []).push(f);
    }
    // The first such event from position `from` of the event list on.
    event(name, pred = () => true, ms = 20000, from = 0) {
      return until(
        `${this.name} event ${name}`,
        () => this.events.slice(from).find((e) => e.event === name && pred(e.payload)),
        ms,
      );
    }
    async connected() {
      return this.ok("get_connected_peers");
    }
    async close() {
      this.child.stdin.end();
      await Promise.race([this.exited, sleep(15000)]);
      this.kill();
    }
    kill() {
      if (this.child.exitCode === null) this.child.kill("SIGKILL");
    }
  }

  // A tab: a yjs document of one file that sends its own changes and applies the peer's.
  class Tab {
    constructor(core, spacePath, rel) {
      this.core = core;
      this.spacePath = spacePath;
      this.rel = rel;
      this.doc = new Y.Doc();
      this.sent = [];
      // As the front-end does: an update refused for want of a session or an actor is stored offline.
      this.doc.on("update", (u, origin) => {
        if (origin === "remote") return;
        const update = Array.from(u);
        this.sent.push(
          this.core.call("sync_notify_crdt_update", { relativePath: rel, update }).then((a) => {
            this.lastAnswer = a;
            if ("err" in a && (a.err.startsWith("No active sync session") || a.err.startsWith("No CRDT actor for file")))
              return this.core.call("save_offline_crdt_state", { spacePath: this.spacePath, relativePath: rel, update });
            return a;
          }),
        );
      });
      core.on((m) => {
        if (m.event === "sync-crdt-update" && m.payload.relative_path === rel)
          Y.applyUpdate(this.doc, Uint8Array.from(m.payload.update), "remote");
      });
    }
    // The session loads the file's actor during its handshake; the tab waits for it.
    async seed() {
      const s = await until(`${this.core.name}'s actor of ${this.rel}`, async () => {
        const got = await this.core.ok("sync_get_crdt_state", { spacePath: this.spacePath, relativePath: this.rel });
        return got?.from_actor ? got : null;
      });
      Y.applyUpdate(this.doc, Uint8Array.from(s.state), "remote");
    }
    text() {
      return this.doc.getText("content").toString();
    }
    async edit(index, text) {
      this.doc.getText("content").insert(index, text);
      const answers = await Promise.all(this.sent.splice(0));
      for (const a of answers) assert.ok("ok" in a, `${this.core.name} tab update: ${JSON.stringify(a)}`);
    }
  }

  function homeOf(name) {
    const home = path.join(root, name, "home");
    const config = path.join(root, name, "config");
    fs.mkdirSync(home, { recursive: true });
    fs.mkdirSync(config, { recursive: true });
    return { home, config, data: path.join(config, "io.vorn.app") };
  }
  function endpointId(data) {
    return execFileSync(syncPeer, ["--data", data, "--print-id"]).toString().trim();
  }
  const relayUrl = "http://127.0.0.1:9"; // nobody answers there
  // A space's folder with its ".vorn/workspace.json".
  function makeSpaceFolder(folder, id, name, owner) {
    fs.mkdirSync(path.join(folder, ".vorn"), { recursive: true });
    fs.writeFileSync(
      path.join(folder, ".vorn", "workspace.json"),
      JSON.stringify({ id, name, icon: "", created_at: "1700000000", owner_user_id: "u", owner_label: owner }),
    );
  }
  // Two cores paired by PIN (B dials A by a prefix of its id), A's space "Notes", with what
  // `seed(spaceA)` writes into it, offered to B and accepted into B's "Spaces" folder. Resolves
  // once B has acquired the space.
  async function pairedWithSpace(seed) {
    const A = homeOf("a");
    const B = homeOf("b");
    const idA = endpointId(A.data);
    const idB = endpointId(B.data);
    assert.match(idA, /^[0-9a-f]{64}$/);
    const portA = await freePort();
    const portB = await freePort();
    function envFor(h, port, peer) {
      return {
        PATH: process.env.PATH,
        HOME: h.home,
        XDG_CONFIG_HOME: h.config,
        VORN_LISTEN: `127.0.0.1:${port}`,
        VORN_PEERS: peer,
        VORN_LOG: "debug",
      };
    }

    // A's space.
    const spaceA = path.join(root, "a", "Notes");
    const spaceId = "0f5e5b3c-7d1a-4c1e-9d2a-6b3c1d2e3f40";
    makeSpaceFolder(spaceA, spaceId, "Notes", "A");
    seed(spaceA);

    const a = new Core("a", envFor(A, portA, `${idB}@127.0.0.1:${portB}`));
    const b = new Core("b", envFor(B, portB, `${idA}@127.0.0.1:${portA}`));
    cores.push(a, b);

    await a.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: spaceA, relayUrl });
    await b.ok("start_space_sync", { relayUrl });
    const discovered = await b.ok("get_discovered_peers");
    assert.deepEqual(discovered.map((p) => p.peer_id), [idA]);
    assert.equal(discovered[0].short_name, idA.slice(0, 8));

    // Pairing: B dials by a prefix; both persons see the same PIN and accept.
    const connecting = b.call("connect_to_peer", { peerId: idA.slice(0, 6), isTrusted: false });
    const pinA = await a.event("sync-pin-verify");
    const pinB = await b.event("sync-pin-verify");
    assert.equal(pinA.payload.pin, pinB.payload.pin);
    assert.equal(pinA.payload.peer_id, idB);
    await Promise.all([a.ok("respond_to_pin", { peerId: idB, accepted: true }), b.ok("respond_to_pin", { peerId: idA, accepted: true })]);
    const connected = await connecting;
    assert.ok("ok" in connected, JSON.stringify(connected));

    // The offer: into the folder `resolve_sync_space_path` names, then the session moves to it.
    const offer = await b.event("sync-space-offer");
    assert.equal(offer.payload.space_id, spaceId);
    const baseB = path.join(root, "b", "Spaces");
    const target = await b.ok("resolve_sync_space_path", { spaceId, spaceName: offer.payload.space_name, preferredBasePath: baseB });
    assert.equal(target, path.join(baseB, "Notes"));
    await b.ok("respond_to_space_offer", { peerId: idA, accepted: true, targetPath: target });
    await b.event("sync-space-acquired");
    return { A, B, idA, idB, a, b, spaceA, spaceId, target };
  }
  return { invoke, syncPeer, Y, root, cores, logSize, logSince, Core, Tab, homeOf, endpointId, relayUrl, makeSpaceFolder, pairedWithSpace };
}
