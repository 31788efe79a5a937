// Questions for the person: pairs of copies two devices made of one file while apart, and board
// items two devices changed differently. One question is shown at a time; "Later" hides it for as
// long as the app runs.
import { createEffect, createRoot, on } from "solid-js";
import { createStore } from "solid-js/store";
import { call } from "../lib/commands";
import { listen } from "../shell/core";
import { activeSpace } from "./spaces";
import { ui } from "./ui";

export interface FileStat {
  relPath: string;
  modifiedMs: number | null;
  size: number;
}
export interface CopyConflict {
  original: FileStat;
  copy: FileStat;
  device: string;
  copyIsOurs: boolean;
  suggestedName: string;
  mergeable: boolean;
}
export interface ItemVersion {
  line: string | null;
  at: number;
  device: string;
}
export interface ItemConflict {
  relPath: string;
  key: string;
  kept: ItemVersion;
  lost: ItemVersion;
}
export type CopyChoice = { kind: "keepOriginal" } | { kind: "keepCopy" } | { kind: "keepBoth"; newName: string } | { kind: "merge" };
export type ItemChoice = "keepBoard" | "keepReplaced" | "keepBoth";

export const lastComponent = (p: string) => p.slice(p.lastIndexOf("/") + 1);
export const copyKey = (c: CopyConflict) => c.copy.relPath;
export const itemKey = (c: ItemConflict) => c.relPath + "#" + c.key;

// ---- copy conflict texts ---------------------------------------------------------------------

export const deviceText = (c: CopyConflict) => c.device + (c.copyIsOurs ? " (this device)" : "");

export function copyTexts(c: CopyConflict) {
  const name = lastComponent(c.original.relPath);
  return {
    name,
    title: `Two copies of ${name}`,
    text: `${name} was made on two devices while they were apart. Neither copy was changed: the one from ${deviceText(c)} was saved beside it.`,
    keepOriginal: `Keep ${name}`,
    keepCopy: `Keep ${c.copyIsOurs ? "this device’s" : c.device + "’s"} copy`,
    merging: `Merging puts both into ${name} and removes the copy. Lines the two share appear once; where they differ, both versions are kept, one after the other. Read it through afterwards.`,
    failed: `Could not settle the two copies of ${name}.`,
  };
}

// Which side is newer: only when both times are known and differ.
export function newerSide(c: CopyConflict): "original" | "copy" | null {
  const a = c.original.modifiedMs;
  const b = c.copy.modifiedMs;
  if (a == null || b == null || a === b) return null;
  return a > b ? "original" : "copy";
}

// ---- board item texts ------------------------------------------------------------------------

type Obj = Record<string, unknown>;
function parseObject(line: string | null): Obj | null {
  if (line == null) return null;
  try {
    const v: unknown = JSON.parse(line);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null;
  } catch {
    return null;
  }
}

export function itemDescription(c: Pick<ItemConflict, "key" | "kept" | "lost">): string {
  const obj = parseObject(c.kept.line) ?? parseObject(c.lost.line);
  if (c.key === "document") return "the board’s settings";
  if (c.key.startsWith("page:")) {
    const name = obj && typeof obj.name === "string" ? obj.name : null;
    return name != null ? `page “${name}”` : `page ${c.key.slice("page:".length)}`;
  }
  const shape = obj?.shape && typeof obj.shape === "object" && !Array.isArray(obj.shape) ? (obj.shape as Obj) : null;
  if (shape) {
    if (typeof shape.name === "string" && shape.name !== "") return `“${shape.name}”`;
    if (typeof shape.type === "string" && shape.type !== "") return (/^[aeiou]/i.test(shape.type) ? "an " : "a ") + shape.type;
  }
  return "an item";
}

const round1 = (n: number) => String(Math.round(n * 10) / 10);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

type Trait = [kind: string, text: string];

export function traits(line: string | null): Trait[] {
  const top = parseObject(line);
  if (!top) return [];
  const out: Trait[] = [];
  const isShape = top.type === "shape";
  // A shape's own fields live in its "shape" member.
  const o = isShape ? (top.shape && typeof top.shape === "object" && !Array.isArray(top.shape) ? (top.shape as Obj) : {}) : top;
  const name = typeof o.name === "string" && o.name !== "" ? o.name : null;
  if (isShape) {
    const x = num(o.x);
    const y = num(o.y);
    if (x != null && y != null) out.push(["position", `at ${round1(x)}, ${round1(y)}`]);
    const w = num(o.width);
    const h = num(o.height);
    if (w != null && h != null) out.push(["size", `${round1(w)} × ${round1(h)}`]);
    const r = num(o.rotation);
    if (r != null && r !== 0) out.push(["rotation", `turned ${round1(r)}°`]);
    if (typeof o.text === "string" && o.text !== "") {
      const chars = [...o.text];
      out.push(["text", `“${chars.length > 40 ? chars.slice(0, 40).join("") + "…" : o.text}”`]);
    }
    const attrs = o.attributes && typeof o.attributes === "object" ? (o.attributes as Obj) : null;
    if (attrs && typeof attrs.fill === "string" && attrs.fill !== "") out.push(["fill", `filled ${attrs.fill}`]);
    if (o.visible === false) out.push(["hidden", "hidden"]);
  }
  if (o.locked === true) out.push(["locked", "locked"]);
  if (name != null) out.push(["name", `named “${name}”`]);
  return out;
}

// What one version did, against the other.
export function versionDid(mine: string | null, other: string | null): string {
  if (mine == null) return "removed it";
  const theirs = new Map(traits(other));
  const differing = traits(mine).filter(([kind, text]) => theirs.get(kind) !== text);
  return differing.length ? differing.map(([, t]) => t).join(", ") : "changed it";
}

const capitalise = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);

export function itemTexts(c: ItemConflict) {
  const description = itemDescription(c);
  const file = lastComponent(c.relPath);
  const sameDevice = c.kept.device === c.lost.device;
  const boardIsLater = c.kept.at >= c.lost.at;
  const later = boardIsLater ? c.kept : c.lost;
  const earlier = boardIsLater ? c.lost : c.kept;
  const text =
    capitalise(description) +
    " in " +
    file +
    (sameDevice
      ? ` was changed on two devices while they were apart. The board shows the ${boardIsLater ? "later" : "earlier"} change; the other is kept until you choose.`
      : ` was changed on ${c.kept.device} and on ${c.lost.device} while they were apart. The board shows ${c.kept.device}’s; the other is kept until you choose.`);
  return {
    description,
    file,
    title: `Two versions of ${description}`,
    text,
    later: { version: later, onBoard: boardIsLater, did: versionDid(later.line, earlier.line) },
    earlier: { version: earlier, onBoard: !boardIsLater, did: versionDid(earlier.line, later.line) },
    keepLater: sameDevice ? "Keep the later" : `Keep ${later.device}’s`,
    keepEarlier: sameDevice ? "Keep the earlier" : `Keep ${earlier.device}’s`,
    laterChoice: (boardIsLater ? "keepBoard" : "keepReplaced") as ItemChoice,
    earlierChoice: (boardIsLater ? "keepReplaced" : "keepBoard") as ItemChoice,
    canKeepBoth: c.key.startsWith("shape:") && c.kept.line != null && c.lost.line != null,
    failed: `Could not settle the two versions of ${description} in ${file}.`,
  };
}

// ---- the store -------------------------------------------------------------------------------

interface ConflictState {
  copies: CopyConflict[];
  items: ItemConflict[];
  putOff: string[];
}

const [state, setState] = createStore<ConflictState>({ copies: [], items: [], putOff: [] });

export const currentCopy = (): CopyConflict | null => state.copies.find((c) => !state.putOff.includes(copyKey(c))) ?? null;
export const currentItem = (): ItemConflict | null =>
  currentCopy() ? null : (state.items.find((c) => !state.putOff.includes(itemKey(c))) ?? null);

export function putOff(key: string): void {
  if (!state.putOff.includes(key)) setState("putOff", (l) => [...l, key]);
}

let generation = 0;

export async function loadConflicts(spacePath: string | null): Promise<void> {
  const mine = ++generation;
  if (!spacePath) {
    setState({ copies: [], items: [] });
    return;
  }
  await Promise.all([
    call<CopyConflict[]>("list_conflicts", { spacePath }).then(
      (list) => mine === generation && Array.isArray(list) && setState("copies", list),
      (e) => console.warn("[conflicts] could not list conflicting copies", e),
    ),
    call<ItemConflict[]>("list_item_conflicts", { spacePath }).then(
      (list) => mine === generation && Array.isArray(list) && setState("items", list),
      (e) => console.warn("[conflicts] could not list the board items in question", e),
    ),
  ]);
}

export const reloadConflicts = () => loadConflicts(activeSpace()?.path ?? null);

export function resolveCopy(c: CopyConflict, choice: CopyChoice): Promise<null> {
  const s = activeSpace();
  return call<null>("resolve_conflict", {
    spacePath: s?.path ?? "",
    spaceId: s?.id ?? "",
    originalRel: c.original.relPath,
    copyRel: c.copy.relPath,
    choice,
  });
}

export function resolveItem(c: ItemConflict, choice: ItemChoice): Promise<null> {
  return call<null>("resolve_item_conflict", { spacePath: activeSpace()?.path ?? "", relPath: c.relPath, key: c.key, choice });
}

let stopAll: (() => void) | null = null;

export function startConflictStore(): void {
  if (stopAll) return;
  const unlisten = listen("sync-item-conflicts-changed", () => void reloadConflicts());
  const dispose = createRoot((dispose) => {
    createEffect(on([() => ui.fileListRefresh, () => activeSpace()?.path ?? null], ([, path]) => void loadConflicts(path)));
    return dispose;
  });
  stopAll = () => {
    unlisten();
    dispose();
  };
}

export function stopConflictStore(): void {
  stopAll?.();
  stopAll = null;
}

export const conflictStore = {
  state,
  currentCopy,
  currentItem,
  putOff,
  load: loadConflicts,
  reload: reloadConflicts,
  resolveCopy,
  resolveItem,
  start: startConflictStore,
  stop: stopConflictStore,
};
