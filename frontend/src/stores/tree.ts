// The sidebar's file tree: which folders are expanded, by path, so that a listing refresh (opening
// a file, a change on disk, a peer's edit) keeps them open; and one object per listed entry, so
// that a refresh keeps the tree's rows instead of drawing them anew.
import { createStore, produce } from "solid-js/store";
import type { DirEntry } from "../lib/commands";
import { normalise, relativeTo } from "../lib/paths";

const [tree, setTree] = createStore<{ expanded: Record<string, true> }>({ expanded: {} });

export const isExpanded = (path: string): boolean => tree.expanded[normalise(path)] === true;

export function setExpanded(path: string, open: boolean): void {
  setTree(
    "expanded",
    produce((e) => {
      if (open) e[normalise(path)] = true;
      else delete e[normalise(path)];
    }),
  );
}

// Expanded folders at or below `oldPath` move to `newPath`; with no new path they are forgotten.
export function folderMoved(oldPath: string, newPath: string | null): void {
  setTree(
    "expanded",
    produce((e) => {
      for (const p of Object.keys(e)) {
        const rel = relativeTo(oldPath, p);
        if (rel === null) continue;
        delete e[p];
        if (newPath !== null) e[rel === "" ? normalise(newPath) : normalise(newPath) + "/" + rel] = true;
      }
    }),
  );
}

const MAX_KNOWN = 20000;
const known = new Map<string, DirEntry>();

// The listing with each entry that was listed before given as the object it was then.
export function stableEntries(list: DirEntry[]): DirEntry[] {
  if (known.size > MAX_KNOWN) known.clear();
  return list.map((e) => {
    const key = (e.is_dir ? "d:" : "f:") + e.path;
    const old = known.get(key);
    if (old && old.name === e.name) return old;
    known.set(key, e);
    return e;
  });
}

export const treeStore = { isExpanded, setExpanded, folderMoved, stableEntries };
