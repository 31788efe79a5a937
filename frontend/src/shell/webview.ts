// Web-view functions of the shell: file drops (enter, over, leave, drop with paths), dialogs,
// path functions, the local-file address and revealing an item.
import { invoke, listen } from "./core";

export type DragDrop =
  | { type: "enter"; paths: string[] }
  | { type: "over" }
  | { type: "leave" }
  | { type: "drop"; paths: string[] };

export function onDragDrop(fn: (e: DragDrop) => void): () => void {
  const offs = [
    listen<{ paths?: string[] }>("vorn://drag-enter", (p) => fn({ type: "enter", paths: p?.paths ?? [] })),
    listen("vorn://drag-over", () => fn({ type: "over" })),
    listen("vorn://drag-leave", () => fn({ type: "leave" })),
    listen<{ paths?: string[] }>("vorn://drag-drop", (p) => fn({ type: "drop", paths: p?.paths ?? [] })),
  ];
  return () => offs.forEach((off) => off());
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export function openDialog(options: {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options });
}

export function saveDialog(options: { title?: string; defaultPath?: string; filters?: DialogFilter[] }) {
  return invoke<string | null>("plugin:dialog|save", { options });
}

// The shell's base folders by its numbering: 6 documents, 11 home, 15 application data.
export const documentDir = () => invoke<string>("plugin:path|resolve_directory", { directory: 6 });
export const join = (...paths: string[]) => invoke<string>("plugin:path|join", { paths });

export { convertFileSrc } from "./core";

export const revealItemInDir = (path: string) => invoke<null>("plugin:opener|reveal_item_in_dir", { paths: [path] });
export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
