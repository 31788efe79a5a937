// Two desktop cores (two `vorn_invoke` processes over QUIC on 127.0.0.1, paired and sharing a
// space as in two_desktops_test.mjs) and the file-tree actions as the front-end performs them:
// the desktop's own command (rename_folder_safe, delete_folder_safe, create_folder_safe,
// rename_file_safe) followed by its sync notice, editor tabs that are yjs documents, and empty
// folders made and deleted by another program. Each round ends with both spaces holding the same
// folders and the same bytes.
//
//   node two_desktops_folders_test.mjs VORN_INVOKE SYNC_PEER
//
// Exits 77 (skipped), or fails under CI=true, when tests/node/node_modules lacks yjs.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { until } from "./waiting.mjs";
import { twoDesktops } from "./two_desktops_kit.mjs";

const { root, logSize, logSince, Tab, relayUrl, pairedWithSpace } = twoDesktops("vorn-two-desktops-folders-");

const { idA, idB, a, b, spaceA, spaceId, target } = await pairedWithSpace((space) => {
  fs.mkdirSync(path.join(space, "docs"));
  fs.writeFileSync(path.join(space, "docs", "x.md"), "one\n");
});
// The first exchange has put the file and its id in place (a restart before that makes the next
// session meet a file of another id, which it keeps as a conflict copy).
await until("the file and its id on B", () => {
  const manifest = path.join(target, ".vorn", "space-manifest.json");
  return fs.existsSync(manifest) && fs.readFileSync(manifest, "utf8").includes("docs/x.md") &&
    fs.existsSync(path.join(target, "docs", "x.md")) && fs.readFileSync(path.join(target, "docs", "x.md"), "utf8") === "one\n";
});
await b.call("mount_space", { folderPath: target }); // the space list; the sync itself does not need it
await b.ok("stop_sync");
const logMark = { a: logSize("a"), b: logSize("b") };
await b.ok("start_space_sync", { spaceId, spaceName: "Notes", spacePath: target, relayUrl });
await until("A and B reconnected", async () => (await a.connected()).includes(idB) && (await b.connected()).includes(idA), 30000);
// Both sessions stream live changes.
for (const side of ["a", "b"])
  await until(`${side}'s live stream`, () => logSince(side, logMark[side]).includes("stream_deltas: session started"));

// The oracle: every folder and every file's sha256 outside ".vorn" (and other dot names).
function treeOf(space) {
  const out = {};
  const walk = (dir, rel) => {
    for (const name of fs.readdirSync(dir).sort()) {
      if (name.startsWith(".")) continue;
      const full = path.join(dir, name);
      const key = rel ? rel + "/" + name : name;
      if (fs.statSync(full).isDirectory()) {
        out[key + "/"] = "folder";
        walk(full, key);
      } else {
        out[key] = createHash("sha256").update(fs.readFileSync(full)).digest("hex");
      }
    }
  };
  try {
    walk(space, "");
  } catch (e) {
    if (e.code === "ENOENT") return null; // changing while it was read: not settled yet
    throw e;
  }
  return out;
}
async function sameTrees(what, check = () => true) {
  await until(
    what,
    () => {
      const ta = treeOf(spaceA);
      const tb = treeOf(target);
      return ta !== null && JSON.stringify(ta) === JSON.stringify(tb) && check(ta);
    },
    30000,
  );
}
const read = (space, rel) => (fs.existsSync(path.join(space, rel)) ? fs.readFileSync(path.join(space, rel), "utf8") : null);
const manifestOf = (space) => JSON.parse(fs.readFileSync(path.join(space, ".vorn", "space-manifest.json"), "utf8"));

// 1. A renames the folder with the desktop's command; its own tab keeps editing the file under
// the new name, and B, whose copy followed, edits inside it too.
await a.ok("rename_folder_safe", { spacePath: spaceA, spaceId, oldRelPath: "docs", newRelPath: "papers" });
await a.ok("sync_notify_folder_renamed", { oldRelativePath: "docs", newRelativePath: "papers" });
await sameTrees("B's copy of the renamed folder", (t) => "papers/x.md" in t && !("docs/" in t));
const idOf = (space, rel) => manifestOf(space).files[rel]?.crdt_id;
assert.ok(idOf(spaceA, "papers/x.md"), "A's entry keeps its id under the new name");
await until("one id for the moved file on both devices", () => idOf(target, "papers/x.md") === idOf(spaceA, "papers/x.md"));
const renamedA = Object.values(manifestOf(spaceA).renamed ?? {});
assert.ok(renamedA.some((r) => r.from === "docs/x.md" && r.to === "papers/x.md"), JSON.stringify(renamedA));
const tabA = new Tab(a, spaceA, "papers/x.md");
const tabB = new Tab(b, target, "papers/x.md");
await tabA.seed();
await tabB.seed();
await tabA.edit(tabA.text().length, "from A\n");
await until("A's edit on B", () => read(target, "papers/x.md") === "one\nfrom A\n");
// B's tab appends after A's line once the edit has reached the tab too, not only the disk.
await until("A's edit in B's tab", () => tabB.text() === "one\nfrom A\n");
await tabB.edit(tabB.text().length, "from B\n");
await until("B's edit on A", () => read(spaceA, "papers/x.md") === "one\nfrom A\nfrom B\n");
await sameTrees("both after the first folder rename");

// 2. The reverse: B renames, A edits inside.
await b.ok("rename_folder_safe", { spacePath: target, spaceId, oldRelPath: "papers", newRelPath: "notes" });
await b.ok("sync_notify_folder_renamed", { oldRelativePath: "papers", newRelativePath: "notes" });
await sameTrees("A's copy of B's renamed folder", (t) => "notes/x.md" in t && !("papers/" in t));
const tabA2 = new Tab(a, spaceA, "notes/x.md");
await tabA2.seed();
await tabA2.edit(0, "# ");
await until("A's edit inside B's renamed folder on B", () => read(target, "notes/x.md") === "# one\nfrom A\nfrom B\n");
await sameTrees("both after the second folder rename");

// 3. A file renamed with the desktop's command keeps its id on the wire.
await a.ok("rename_file_safe", { spacePath: spaceA, spaceId, oldRelPath: "notes/x.md", newRelPath: "notes/y.md" });
await a.ok("sync_notify_renamed", { oldRelativePath: "notes/x.md", newRelativePath: "notes/y.md" });
await sameTrees("B's copy of the renamed file", (t) => "notes/y.md" in t && !("notes/x.md" in t));
await until("the renamed file's id on both devices", () => idOf(target, "notes/y.md") === idOf(spaceA, "notes/y.md"));
assert.ok(Object.values(manifestOf(spaceA).renamed).some((r) => r.from === "notes/x.md" && r.to === "notes/y.md"));

// 4. A deletes the folder while B edits the file inside it: both end alike, and no bytes are
// lost (B's copy in its trash, or the edit kept on both).
const tabB2 = new Tab(b, target, "notes/y.md");
await tabB2.seed();
await Promise.all([
  (async () => {
    await a.ok("delete_folder_safe", { spacePath: spaceA, spaceId, relPath: "notes" });
    await a.ok("sync_notify_deleted", { relativePath: "notes", isFolder: true });
  })(),
  tabB2.edit(tabB2.text().length, "late B\n"),
]);
await sameTrees("both after the folder deletion");
if (!("notes/" in (treeOf(spaceA) ?? {}))) {
  const deletedA = manifestOf(spaceA).deleted ?? {};
  assert.ok("notes/y.md" in deletedA, "A records the deletion: " + JSON.stringify(deletedA));
  assert.equal(manifestOf(spaceA).files["notes/y.md"], undefined);
  // The entry's record is written just after its file moves in: wait for it, not only the move.
  let trashed = [];
  await until("B's copy in its trash", async () => {
    trashed = await b.ok("trash_list", { spacePath: target });
    return JSON.stringify(trashed).includes("notes");
  }).catch(() => assert.fail("B's copy went to its trash: " + JSON.stringify(trashed)));
}

// 5. An empty folder made with the desktop's command, announced as the front-end does (the
// relative path alone), and one made by another program, seen by the watcher.
await a.ok("create_folder_safe", { path: path.join(spaceA, "empty") });
await a.ok("sync_notify_folder_created", { relativePath: "empty" });
fs.mkdirSync(path.join(spaceA, "outside", "made"), { recursive: true });
await sameTrees("both hold the new empty folders", (t) => "empty/" in t && "outside/made/" in t);

// 6. Empty folders deleted by another program, seen by each side's watcher: a tree of empty
// folders on A, the desktop's empty folder on B.
fs.rmSync(path.join(spaceA, "outside"), { recursive: true });
fs.rmdirSync(path.join(target, "empty"));
await sameTrees("neither holds the deleted empty folders", (t) => !("outside/" in t) && !("empty/" in t));

// 7. A peer's edit that arrives between the desktop's command and its notice (the front-end sends
// the notice once the command has answered): B edits the file under its old name after A renamed
// it on disk and before A announced it. A takes the edit into the renamed file and writes nothing
// under the old name; both end with the one file.
fs.writeFileSync(path.join(spaceA, "w.md"), "w\n");
await until("the new file and its id on B", () => read(target, "w.md") === "w\n" && idOf(target, "w.md") === idOf(spaceA, "w.md"));
const tabW = new Tab(b, target, "w.md");
await tabW.seed();
await a.ok("rename_file_safe", { spacePath: spaceA, spaceId, oldRelPath: "w.md", newRelPath: "v.md" });
await tabW.edit(tabW.text().length, "from B\n");
await until("B's edit in A's renamed file before A's notice", () => read(spaceA, "v.md") === "w\nfrom B\n");
assert.equal(read(spaceA, "w.md"), null, "A wrote B's edit under the name the file had lost");
await a.ok("sync_notify_renamed", { oldRelativePath: "w.md", newRelativePath: "v.md" });
await sameTrees("both after the rename that B's edit crossed", (t) => "v.md" in t && !("w.md" in t));
assert.equal(read(target, "v.md"), "w\nfrom B\n");

// 8. The same for a folder: B edits inside it after A renamed it on disk, before A's notice.
fs.mkdirSync(path.join(spaceA, "box"));
fs.writeFileSync(path.join(spaceA, "box", "in.md"), "in\n");
await until("the boxed file and its id on B", () => read(target, "box/in.md") === "in\n" && idOf(target, "box/in.md") === idOf(spaceA, "box/in.md"));
const tabBox = new Tab(b, target, "box/in.md");
await tabBox.seed();
await a.ok("rename_folder_safe", { spacePath: spaceA, spaceId, oldRelPath: "box", newRelPath: "crate" });
await tabBox.edit(tabBox.text().length, "from B\n");
await until("B's edit in A's renamed folder before A's notice", () => read(spaceA, "crate/in.md") === "in\nfrom B\n");
assert.equal(read(spaceA, "box/in.md"), null, "A wrote B's edit under the folder's old name");
await a.ok("sync_notify_folder_renamed", { oldRelativePath: "box", newRelativePath: "crate" });
await sameTrees("both after the folder rename that B's edit crossed", (t) => "crate/in.md" in t && !("box/" in t));
assert.equal(read(target, "crate/in.md"), "in\nfrom B\n");

await a.ok("stop_sync");
await b.ok("stop_sync");
await a.close();
await b.close();
fs.rmSync(root, { recursive: true, force: true });
console.log("ok: folder renames both ways, a file rename, a folder deletion under an edit, new and deleted empty folders, and a peer's edit between a command and its notice agree");
