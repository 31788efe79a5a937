import { describe, expect, it } from "vitest";
import { alreadyHereText, clickSelection, deleteQuestion, pastePlan, pathSegments, sortEntries, type SortKey } from "../../src/lib/folderView";
import type { DirEntry } from "../../src/lib/commands";

const f = (name: string, size: number, modified: number, is_dir = false): DirEntry => ({ name, path: "/d/" + name, is_dir, size, modified });
const list = [f("b.txt", 30, 1), f("a10.md", 10, 3), f("a2.md", 20, 2), f("zdir", 0, 9, true), f("Adir", 0, 0, true)];

describe("sorting", () => {
  it.each<[SortKey, "asc" | "desc", string[]]>([
    ["name", "asc", ["Adir", "zdir", "a2.md", "a10.md", "b.txt"]],
    ["name", "desc", ["zdir", "Adir", "b.txt", "a10.md", "a2.md"]],
    ["size", "asc", ["Adir", "zdir", "a10.md", "a2.md", "b.txt"]],
    ["modified", "desc", ["zdir", "Adir", "a10.md", "a2.md", "b.txt"]],
    ["type", "asc", ["Adir", "zdir", "a2.md", "a10.md", "b.txt"]],
  ])("%s %s, folders first", (key, dir, names) => expect(sortEntries(list, key, dir).map((e) => e.name)).toEqual(names));
});

describe("selection by click", () => {
  const order = ["a", "b", "c", "d"];
  it.each<[string, string[], string | null, string, { ctrl: boolean; shift: boolean }, string[]]>([
    ["plain", ["a", "b"], "a", "c", { ctrl: false, shift: false }, ["c"]],
    ["ctrl adds", ["a"], "a", "c", { ctrl: true, shift: false }, ["a", "c"]],
    ["ctrl removes", ["a", "c"], "a", "c", { ctrl: true, shift: false }, ["a"]],
    ["shift range down", ["b"], "b", "d", { ctrl: false, shift: true }, ["b", "c", "d"]],
    ["shift range up", ["c"], "c", "a", { ctrl: false, shift: true }, ["a", "b", "c"]],
    ["ctrl+shift adds the range", ["d"], "a", "b", { ctrl: true, shift: true }, ["d", "a", "b"]],
    ["shift without anchor", [], null, "b", { ctrl: false, shift: true }, ["b"]],
  ])("%s", (_n, selected, anchor, clicked, mods, expected) => expect(clickSelection(order, selected, anchor, clicked, mods)).toEqual(expected));
});

describe("the delete question", () => {
  const file = (inSpace: boolean) => ({ name: "a.md", isDir: false, inSpace });
  const dir = (inSpace: boolean) => ({ name: "docs", isDir: true, inSpace });
  it.each([
    [[file(true)], 'Delete "a.md"?', "This file moves to the Trash, where it can be restored."],
    [[dir(true)], 'Delete "docs"?', "The folder and all its contents move to the Trash, where they can be restored."],
    [[file(true), dir(true)], "Delete 2 items?", "These items move to the Trash, where they can be restored."],
    [[file(true), dir(false)], "Delete 2 items?", "Items in this space move to its Trash, where they can be restored. The others are deleted permanently."],
    [[file(false)], 'Delete "a.md"?', "This file will be permanently deleted."],
    [[dir(false)], 'Delete "docs"?', "This will permanently delete the folder and all its contents."],
    [[file(false), file(false), dir(false)], "Delete 3 items?", "These items will be permanently deleted."],
  ])("%#", (items, title, message) => expect(deleteQuestion(items)).toEqual({ title, message }));
});

describe("pasting and the path bar", () => {
  it("keeps items already in the destination out", () => {
    expect(pastePlan(["/d/a.md", "/e/b.md", "/d/sub"], "/d/")).toEqual({ here: ["/d/a.md", "/d/sub"], move: ["/e/b.md"] });
    expect(alreadyHereText(["a.md"])).toBe("Already in this folder, so it was not pasted: a.md");
    expect(alreadyHereText(["a.md", "sub"])).toBe("Already in this folder, so they were not pasted: a.md, sub");
  });

  it("makes one button per folder from the root", () => {
    expect(pathSegments("/home/a/notes/")).toEqual([
      { label: "/", path: "/" },
      { label: "home", path: "/home" },
      { label: "a", path: "/home/a" },
      { label: "notes", path: "/home/a/notes" },
    ]);
  });
});
