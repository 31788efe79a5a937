// Two desktop cores (two `vorn_invoke` processes, each with its own HOME and config folder, QUIC on
// 127.0.0.1 with the other named in VORN_PEERS) and editor tabs that are yjs documents, driven as
// the front-end drives them: pairing by PIN, a space offered and accepted, the session restarted
// on the new space, live edits from tab to tab, the offline road (relay queue, offline save), a
// board item changed on both sides while stopped, no second offer of the space while another is
// active, and last disconnect and revocation.
//
//   node two_desktops_test.mjs VORN_INVOKE SYNC_PEER
//
// Exits 77 (skipped), or fails under CI=true, when tests/node/node_modules lacks yjs.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { sleep, until } from "./waiting.mjs";
import { here, twoDesktops } from "./two_desktops_kit.mjs";

const { Y, root, logSize, logSince, Tab, relayUrl, makeSpaceFolder, pairedWithSpace } = twoDesktops("vorn-two-desktops-");

// tests/relay/relay_server.cjs on a free port, its request lines kept.
async function startRelay() {
  const folder = path.join(root, "relay");
  fs.mkdirSync(folder, { recursive: true });
  const child = spawn(process.execPath, [path.join(here, "..", "relay", "relay_server.cjs"), folder, "0"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on("line", (l) => lines.push(l));
  const ready = await until("the relay server", () => lines.find((l) => l.startsWith("READY ")));
  const stop = () => child.exitCode === null && child.kill("SIGKILL");
  process.on("exit", stop);
  return { url: "http://127.0.0.1:" + ready.split(" ")[1], lines, stop };
}

const { A, B, idA, idB, a, b, spaceA, spaceId, target } = await pairedWithSpace((space) =>
  fs.writeFileSync(path.join(space, "note.md"), "hello\n"),
);
// The first exchange has put the file and its id in place (a restart before that makes the next
// session meet a file of another id, which it keeps as a conflict copy).
await until("the file and its id on B", () => {
  const manifest = path.join(target, ".vorn", "space-manifest.json");
  return fs.existsSync(manifest) && fs.readFileSync(manifest, "utf8").includes("note.md") &&
    fs.readFileSync(path.join(target, "note.md"), "utf8") === "hello\n";
});
await b.call("mount_space", { folderPath: target }); // the space list; the sync itself does not need it
await b.ok("stop_sync");
const logMark = { a: logSize("a"), b: logSize("b") };
await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl });
await until("A and B reconnected", async () => (await a.connected()).includes(idB) && (await b.connected()).includes(idA), 30000);
// Both sessions stream live changes.
for (const side of ["a", "b"])
  await until(`${side}'s live stream`, () => logSince(side, logMark[side]).includes("stream_deltas: session started"));

// Tabs on both sides; an edit on A reaches B's tab and B's comes back.
const tabA = new Tab(a, spaceA, "note.md");
const tabB = new Tab(b, target, "note.md");
await tabA.seed();
await tabB.seed();
assert.equal(tabA.text(), "hello\n");
assert.equal(tabB.text(), "hello\n");
await tabA.edit(5, " world");
await until("A's edit in B's tab", () => tabB.text() === "hello world\n");
await tabB.edit(0, "> ");
await until("B's edit in A's tab", () => tabA.text() === "> hello world\n");
for (const [where, file] of [
  ["A", path.join(spaceA, "note.md")],
  ["B", path.join(target, "note.md")],
])
  await until(`the file on ${where}`, () => fs.readFileSync(file, "utf8") === "> hello world\n");
const histA = Uint8Array.from((await a.ok("sync_get_crdt_state", { spacePath: spaceA, relativePath: "note.md" })).state);
const histB = Uint8Array.from((await b.ok("sync_get_crdt_state", { spacePath: target, relativePath: "note.md" })).state);
assert.deepEqual(histA, histB, "both actors' histories");
assert.deepEqual(Y.encodeStateAsUpdate(tabA.doc), Y.encodeStateAsUpdate(tabB.doc), "both tabs");
const fromActor = new Y.Doc();
Y.applyUpdate(fromActor, histA);
assert.equal(fromActor.getText("content").toString(), "> hello world\n");
assert.deepEqual(Y.encodeStateAsUpdate(fromActor), Y.encodeStateAsUpdate(tabA.doc), "the actor's history as yjs encodes it");
assert.deepEqual(fs.readdirSync(target).sort(), [".vorn", "note.md"], "no conflict copy on B");

// Offline: with B stopped, A's edit is queued for the relay for its one trusted peer away; with A
// stopped too, the tab's edit is refused and kept on disk; after both restart B holds it.
const fileA = path.join(spaceA, "note.md");
const fileB = path.join(target, "note.md");
const logA = path.join(root, "a.log");
await b.ok("stop_sync");
await until("A sees B gone", async () => !(await a.connected()).includes(idB));
await tabA.edit(tabA.text().length, "offline\n");
await until("the relay line", () =>
  fs.readFileSync(logA, "utf8").includes("Detected 1 offline trusted peers. Enqueuing note.md for relay debouncing."),
);
await a.ok("stop_sync");
await tabA.edit(0, "# ");
assert.deepEqual(tabA.lastAnswer, { id: tabA.lastAnswer.id, err: "No active sync session" });
assert.equal(fs.readFileSync(fileA, "utf8"), "# > hello world\noffline\n");
await a.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: spaceA, relayUrl });
await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl });
try {
  await until("A and B reconnected", async () => (await b.connected()).includes(idA), 5000);
} catch {
  await b.ok("connect_to_peer", { peerId: idA, isTrusted: true });
}
await until("the offline edit on B", () => fs.readFileSync(fileB, "utf8") === "# > hello world\noffline\n", 30000);

// The relay round, against the test relay server: with B away A's edit is left at the relay; with
// A gone too, B comes back, fetches what was left for it (as the front-end does when a session
// starts) and holds A's edit.
const relay = await startRelay();
await a.ok("stop_sync");
await b.ok("stop_sync");
await a.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: spaceA, relayUrl: relay.url });
await tabA.edit(tabA.text().length, "left at the relay\n");
await until("A's upload for B", () => relay.lines.some((l) => /^REQ POST \/relay\/blob .* 201$/.test(l)), 30000);
await a.ok("stop_sync");
const relayed = fs.readFileSync(fileA, "utf8");
assert.equal(relayed, "# > hello world\noffline\nleft at the relay\n");
assert.notEqual(fs.readFileSync(fileB, "utf8"), relayed);
await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl: relay.url });
await b.ok("sync_fetch_relay_blobs", { relayUrl: relay.url });
await until("the relayed edit on B", () => fs.readFileSync(fileB, "utf8") === relayed, 30000);
assert.ok(relay.lines.some((l) => /^REQ GET \/relay\/blobs\/.* 200$/.test(l)), "B fetched from the relay");
const relayedA = new Y.Doc();
Y.applyUpdate(relayedA, Uint8Array.from((await b.ok("sync_get_crdt_state", { spacePath: target, relativePath: "note.md" })).state));
assert.equal(relayedA.getText("content").toString(), relayed, "B's actor holds the relayed history");
await a.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: spaceA, relayUrl });
try {
  await until("A and B reconnected", async () => (await b.connected()).includes(idA), 5000);
} catch {
  await b.ok("connect_to_peer", { peerId: idA, isTrusted: true });
}
relay.stop();

// Board: both devices change one item of plan.tvwb while stopped; after reconnecting both list it,
// and "keepReplaced" through the running actor clears it on both.
const page = '{"type":"page","id":"p","order":1}';
const shape = (x) => `{"type":"shape","pageId":"p","shape":{"id":"s1","order":1,"x":${x},"y":2}}`;
const planA = path.join(spaceA, "plan.tvwb");
const planB = path.join(target, "plan.tvwb");
fs.writeFileSync(planA, page + "\n" + shape(1));
await a.ok("sync_notify_created", { relativePath: "plan.tvwb", absPath: planA });
await until("the board on B", () => fs.existsSync(planB) && fs.readFileSync(planB, "utf8").includes('"x":1'));
await sleep(500);
await a.ok("stop_sync");
await b.ok("stop_sync");
fs.writeFileSync(planA, page + "\n" + shape(100));
fs.writeFileSync(planB, page + "\n" + shape(200));
await a.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: spaceA, relayUrl });
await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl });
try {
  await until("A and B reconnected", async () => (await b.connected()).includes(idA), 5000);
} catch {
  await b.ok("connect_to_peer", { peerId: idA, isTrusted: true });
}
const conflictsOf = (core, space) => core.ok("list_item_conflicts", { spacePath: space });
for (const [core, space] of [
  [a, spaceA],
  [b, target],
])
  await until(`${core.name} lists the board item`, async () => (await conflictsOf(core, space)).length === 1, 30000);
const [item] = await conflictsOf(a, spaceA);
assert.equal(item.relPath, "plan.tvwb");
assert.equal(item.key, "shape:s1");
const mark = a.events.length;
await a.ok("resolve_item_conflict", { spacePath: spaceA, relPath: "plan.tvwb", key: "shape:s1", choice: "keepReplaced" });
await a.event("sync-item-conflicts-changed", (p) => p.space_id === spaceId && p.relative_path === "plan.tvwb", 10000, mark);
for (const [core, space] of [
  [a, spaceA],
  [b, target],
])
  await until(`${core.name}'s board item answered`, async () => (await conflictsOf(core, space)).length === 0, 30000);
const repeated = await a.call("resolve_item_conflict", { spacePath: spaceA, relPath: "plan.tvwb", key: "shape:s1", choice: "keepBoard" });
assert.equal(repeated.err, "shape:s1 is no longer in question: another device may have answered it");

// With another space active on B, A's dial (the scan of the device whose id sorts first) brings
// no offer of the space B already holds in its own folder: B refuses it without asking.
const other = path.join(root, "b", "Other");
const otherId = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
makeSpaceFolder(other, otherId, "Other", "B");
await b.ok("mount_space", { folderPath: other });
await b.ok("stop_sync");
const offersBefore = b.events.filter((e) => e.event === "sync-space-offer").length;
const logOther = logSize("b");
await b.ok("start_space_sync", { spaceId: otherId, spaceName: "Other", spacePath: other, relayUrl });
const scanned = await a.call("connect_to_peer", { peerId: idB, isTrusted: true });
await until(
  "B's refusal of the space it holds",
  () => logSince("b", logOther).includes("the peer offers a space this device already holds in another folder"),
  30000,
);
assert.ok(logSince("b", logOther).includes(target), "the refusal names B's own folder of the space");
// The refusal is made where the offer would be: none can follow it.
assert.equal(b.events.filter((e) => e.event === "sync-space-offer").length, offersBefore, "no offer of " + JSON.stringify(scanned));
assert.deepEqual(fs.readdirSync(path.join(root, "b")).sort(), ["Other", "Spaces", "config", "home"], "no second copy");
await b.ok("stop_sync");
await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl });
try {
  await until("A and B reconnected", async () => (await b.connected()).includes(idA), 5000);
} catch {
  await b.ok("connect_to_peer", { peerId: idA, isTrusted: true });
}
await until("A sees B again", async () => (await a.connected()).includes(idB), 30000);

// Disconnect: the event, and B's redials are not taken.
const seen = a.events.length;
await a.ok("disconnect_peer", { peerId: idB });
await a.event("sync-peer-disconnected", (p) => p.peer_id === idB, 5000, seen);
await sleep(3000);
assert.ok(!(await a.connected()).includes(idB), "no redial after disconnect");

// Revocation edits the device's trusted peers and the space's members.
const trustedFile = path.join(A.data, "trusted-peers.json");
assert.ok(JSON.parse(fs.readFileSync(trustedFile, "utf8")).peers.includes(idB));
await a.ok("revoke_trusted_peer", { peerId: idB });
assert.ok(!JSON.parse(fs.readFileSync(trustedFile, "utf8")).peers.includes(idB));
const members = JSON.parse(fs.readFileSync(path.join(spaceA, ".vorn", "workspace.json"), "utf8")).sync;
assert.ok(!(members?.trusted_peers ?? []).includes(idB) && !(members?.pending_consent ?? []).includes(idB));

await a.ok("stop_sync");
await b.ok("stop_sync");
await a.close();
await b.close();
fs.rmSync(root, { recursive: true, force: true });
console.log("ok: two desktops paired, shared a space, edited it tab to tab, offline and on a board");
