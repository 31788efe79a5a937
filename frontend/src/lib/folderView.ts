// The folder browser's pure parts: sorting, selection ranges, the delete question and paste plans.
import type { DirEntry } from "./commands";
import { extensionOf } from "./paths";

export type SortKey = "name" | "size" | "modified" | "type";
export type SortDir = "asc" | "desc";

export const typeOf = (e: DirEntry) => (e.is_dir ? "Folder" : extensionOf(e.name).replace(/^\./, "").toLowerCase());

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// Folders first; then by the key, names breaking ties.
export function sortEntries(list: DirEntry[], key: SortKey, dir: SortDir): DirEntry[] {
  const sign = dir === "asc" ? 1 : -1;
  const by = (a: DirEntry, b: DirEntry): number => {
    switch (key) {
      case "size":
        return a.size - b.size;
      case "modified":
        return a.modified - b.modified;
      case "type":
        return collator.compare(typeOf(a), typeOf(b));
      default:
        return 0;
    }
  };
  return [...list].sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    return sign * (by(a, b) || collator.compare(a.name, b.name));
  });
}

// The paths selected after a click: plain (one), with Ctrl (toggle), with Shift (the range from
// the anchor in the shown order).
export function clickSelection(
  order: string[],
  selected: string[],
  anchor: string | null,
  clicked: string,
  mods: { ctrl: boolean; shift: boolean },
): string[] {
  if (mods.shift && anchor !== null && order.includes(anchor)) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(clicked);
    const [from, to] = a <= b ? [a, b] : [b, a];
    const range = order.slice(from, to + 1);
    return mods.ctrl ? [...new Set([...selected, ...range])] : range;
  }
  if (mods.ctrl) return selected.includes(clicked) ? selected.filter((p) => p !== clicked) : [...selected, clicked];
  return [clicked];
}

export interface DeleteItem {
  name: string;
  isDir: boolean;
  inSpace: boolean;
}

export function deleteQuestion(items: DeleteItem[]): { title: string; message: string } {
  const title = items.length === 1 ? `Delete "${items[0].name}"?` : `Delete ${items.length} items?`;
  const inside = items.filter((i) => i.inSpace).length;
  let message: string;
  if (inside > 0 && inside < items.length) message = "Items in this space move to its Trash, where they can be restored. The others are deleted permanently.";
  else if (inside === items.length) {
    if (items.length > 1) message = "These items move to the Trash, where they can be restored.";
    else if (items[0].isDir) message = "The folder and all its contents move to the Trash, where they can be restored.";
    else message = "This file moves to the Trash, where it can be restored.";
  } else if (items.length > 1) message = "These items will be permanently deleted.";
  else if (items[0].isDir) message = "This will permanently delete the folder and all its contents.";
  else message = "This file will be permanently deleted.";
  return { title, message };
}

export const parentOf = (p: string) => {
  const s = p.replace(/[\\/]+$/, "");
  const i = Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\"));
  return i <= 0 ? (s.startsWith("/") ? "/" : s) : s.slice(0, i);
};
const sameFolder = (a: string, b: string) => a.replace(/\\/g, "/").replace(/\/+$/, "") === b.replace(/\\/g, "/").replace(/\/+$/, "");

export const alreadyHereText = (names: string[]) =>
  `Already in this folder, so ${names.length === 1 ? "it was" : "they were"} not pasted: ${names.join(", ")}`;

// Which clipboard items can go into the folder.
export function pastePlan(paths: string[], destination: string): { here: string[]; move: string[] } {
  const here: string[] = [];
  const move: string[] = [];
  for (const p of paths) (sameFolder(parentOf(p), destination) ? here : move).push(p);
  return { here, move };
}

// The buttons of the path bar: each folder from the root down.
export function pathSegments(path: string): { label: string; path: string }[] {
  const p = path.replace(/\\/g, "/");
  const parts = p.split("/").filter((x) => x !== "");
  const out: { label: string; path: string }[] = [];
  let acc = p.startsWith("/") ? "" : null;
  if (p.startsWith("/")) out.push({ label: "/", path: "/" });
  for (const part of parts) {
    acc = acc === null ? part : acc + "/" + part;
    out.push({ label: part, path: acc });
  }
  return out;
}
