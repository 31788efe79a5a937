// The folder browser core app: one tab per folder, with back and forward, icon, list and detail
// views, sorting, multi-selection, new, rename, delete, copy, cut and paste.
import { revealLabel } from "../lib/paths";
import { Icon } from "./Icon";
import { createMemo, createResource, createSignal, For, Show } from "solid-js";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import { basename, listed, nameProblem, relativeTo } from "../lib/paths";
import {
  alreadyHereText,
  clickSelection,
  deleteQuestion,
  parentOf,
  pastePlan,
  pathSegments,
  sortEntries,
  typeOf,
  type SortDir,
  type SortKey,
} from "../lib/folderView";
import { fileStore, type Tab } from "../stores/files";
import { preferences } from "../stores/preferences";
import { ui } from "../stores/ui";
import { activeSpace, triggerFileListRefresh } from "../stores/spaces";
import { ask, setDialogs } from "../stores/dialog";
import { showToast } from "../stores/toast";
import { sizeText } from "../stores/trash";
import { deleteEntry, renameEntry } from "./Sidebar";

type View = "icons" | "list" | "details";
interface BrowserState {
  path: string;
  view: View;
  iconSize: 64 | 96 | 128;
  sortBy: SortKey;
  sortDir: SortDir;
  history: string[];
  historyIndex: number;
}

// One clipboard for every folder tab.
const [clipboard, setClipboard] = createSignal<{ mode: "copy" | "cut"; paths: string[] } | null>(null);
export { clipboard };

const inActiveSpace = (p: string) => {
  const s = activeSpace();
  if (!s) return false;
  const rel = relativeTo(s.path, p);
  return rel !== null && rel !== "";
};
const join = (folder: string, name: string) => folder.replace(/[\\/]+$/, "") + "/" + name;

async function copyTree(src: string, dest: string, isDir: boolean): Promise<void> {
  if (!isDir) return void (await cmd.copyFile(src, dest));
  await cmd.createDirectory(dest);
  for (const child of await cmd.listDirectory(src)) await copyTree(child.path, join(dest, child.name), child.is_dir);
}

export function FolderBrowser(props: { tab: Tab }) {
  const st = (): BrowserState => {
    const s = (props.tab.extensionState ?? {}) as Partial<BrowserState>;
    const path = s.path ?? props.tab.path ?? "/";
    return {
      path,
      view: s.view ?? "list",
      iconSize: s.iconSize ?? 64,
      sortBy: s.sortBy ?? "name",
      sortDir: s.sortDir ?? "asc",
      history: s.history ?? [path],
      historyIndex: s.historyIndex ?? 0,
    };
  };
  const patch = (p: Partial<BrowserState>) => fileStore.updateTab(props.tab.id, { extensionState: { ...st(), ...p } });
  const folder = () => st().path;
  const [entries, { refetch }] = createResource(
    () => [folder(), ui.fileListRefresh, preferences.showAiIntegrationFiles] as const,
    async ([f]) => {
      try {
        return (await cmd.listDirectory(f)).filter((e) => listed(e.name, false, preferences.showAiIntegrationFiles));
      } catch (e) {
        console.error("[FOLDER-BROWSER] load failed:", e);
        return null;
      }
    },
  );
  const shown = createMemo(() => sortEntries(entries() ?? [], st().sortBy, st().sortDir));
  const [selected, setSelected] = createSignal<string[]>([]);
  const [anchor, setAnchor] = createSignal<string | null>(null);
  const [renaming, setRenaming] = createSignal<string | null>(null);
  const chosen = () => shown().filter((e) => selected().includes(e.path));

  const go = (path: string) => {
    const s = st();
    const history = [...s.history.slice(0, s.historyIndex + 1), path];
    setSelected([]);
    patch({ path, history, historyIndex: history.length - 1 });
    fileStore.updateTab(props.tab.id, { filename: basename(path) || path });
  };
  const step = (by: -1 | 1) => {
    const s = st();
    const i = s.historyIndex + by;
    if (i < 0 || i >= s.history.length) return;
    setSelected([]);
    patch({ path: s.history[i], historyIndex: i });
    fileStore.updateTab(props.tab.id, { filename: basename(s.history[i]) || s.history[i] });
  };
  const open = (e: cmd.DirEntry) => (e.is_dir ? go(e.path) : void fileStore.openFile(e.path));
  const refresh = () => {
    triggerFileListRefresh();
    void refetch();
  };

  const click = (e: cmd.DirEntry, ev: MouseEvent) => {
    setSelected(clickSelection(shown().map((x) => x.path), selected(), anchor(), e.path, { ctrl: ev.ctrlKey || ev.metaKey, shift: ev.shiftKey }));
    if (!ev.shiftKey) setAnchor(e.path);
  };

  const rename = async (e: cmd.DirEntry, name: string) => {
    setRenaming(null);
    if (name === e.name || name.trim() === "") return;
    if (inActiveSpace(e.path)) await renameEntry(e, name);
    else {
      const problem = nameProblem(name);
      if (problem) return void (await ask("Rename Failed", problem, [{ label: "OK", value: "ok", primary: true }]));
      try {
        await cmd.renamePath(e.path, join(parentOf(e.path), name));
      } catch (err) {
        await ask("Rename Failed", "Rename failed: " + errorText(err, "unknown error"), [{ label: "OK", value: "ok" }]);
      }
    }
    refresh();
  };

  const remove = async () => {
    const items = chosen();
    if (items.length === 0) return;
    const q = deleteQuestion(items.map((e) => ({ name: e.name, isDir: e.is_dir, inSpace: inActiveSpace(e.path) })));
    const a = await ask(q.title, q.message, [
      { label: "Cancel", value: "cancel" },
      { label: "Delete", value: "delete", danger: true },
    ]);
    if (a !== "delete") return;
    for (const e of items) {
      if (inActiveSpace(e.path)) await deleteEntry(e, true);
      else await cmd.deletePath(e.path).catch((err) => showToast("error", `Could not delete ${e.name}: ${errorText(err, "unknown error")}`, 8000));
    }
    setSelected([]);
    refresh();
  };

  const copyOrCut = (mode: "copy" | "cut") => {
    const paths = chosen().map((e) => e.path);
    if (paths.length) setClipboard({ mode, paths });
  };

  const paste = async () => {
    const clip = clipboard();
    if (!clip) return;
    const destination = folder();
    let existing: cmd.DirEntry[];
    try {
      existing = await cmd.listDirectory(destination);
    } catch {
      showToast("error", "Could not read the destination folder; nothing was pasted.", 8000);
      return;
    }
    const { here, move } = pastePlan(clip.paths, destination);
    if (here.length) showToast("warning", alreadyHereText(here.map((p) => basename(p))), 6000);
    const taken = new Set(existing.map((e) => e.name));
    const failures: string[] = [];
    for (const src of move) {
      const name = basename(src);
      if (taken.has(name)) {
        failures.push(`${name} (a file of that name is already here)`);
        continue;
      }
      try {
        if (clip.mode === "cut") await cmd.renamePath(src, join(destination, name));
        else {
          let isDir = false;
          try {
            await cmd.listDirectory(src);
            isDir = true;
          } catch {
            /* a file */
          }
          await copyTree(src, join(destination, name), isDir);
        }
        taken.add(name);
      } catch (e) {
        failures.push(`${name} (${errorText(e, "unknown error")})`);
      }
    }
    if (failures.length) showToast("error", `Could not paste ${failures.join(", ")}`, 8000);
    if (clip.mode === "cut") setClipboard(null);
    refresh();
  };

  const reveal = async () => {
    const target = chosen()[0]?.path ?? folder();
    try {
      await (await import("../shell/webview")).revealItemInDir(target);
    } catch (e) {
      console.error("[FOLDER-BROWSER] could not reveal", target, e);
    }
  };

  const onKey = (e: KeyboardEvent) => {
    if ((e.target as HTMLElement).tagName === "INPUT") return;
    const ctrl = e.ctrlKey || e.metaKey;
    const k = e.key.toLowerCase();
    if (ctrl && k === "a") setSelected(shown().map((x) => x.path));
    else if (ctrl && k === "c") copyOrCut("copy");
    else if (ctrl && k === "x") copyOrCut("cut");
    else if (ctrl && k === "v") void paste();
    else if (e.key === "Delete") void remove();
    else if (e.key === "F2" && chosen().length === 1) setRenaming(chosen()[0].path);
    else if (e.key === "Enter" && chosen().length === 1) open(chosen()[0]);
    else if (e.key === "Backspace" || (e.altKey && e.key === "ArrowLeft")) step(-1);
    else if (e.altKey && e.key === "ArrowRight") step(1);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const sortBy = (key: SortKey) => patch({ sortBy: key, sortDir: st().sortBy === key && st().sortDir === "asc" ? "desc" : "asc" });

  const Name = (p: { e: cmd.DirEntry }) => (
    <Show
      when={renaming() === p.e.path}
      fallback={<span class="fb-name">{p.e.name}</span>}
    >
      <input
        class="rename"
        aria-label="New name"
        value={p.e.name}
        ref={(el) => queueMicrotask(() => el.select())}
        onKeyDown={(k) => {
          if (k.key === "Enter") void rename(p.e, k.currentTarget.value);
          else if (k.key === "Escape") setRenaming(null);
          k.stopPropagation();
        }}
        onBlur={(k) => void rename(p.e, k.currentTarget.value)}
      />
    </Show>
  );

  return (
    <div class="folder-browser" data-testid="folder-browser" data-view={st().view}>
      <div class="fb-toolbar" role="toolbar" aria-label="Folder">
        <button aria-label="Back" disabled={st().historyIndex === 0} onClick={() => step(-1)}><Icon name="left" /></button>
        <button aria-label="Forward" disabled={st().historyIndex >= st().history.length - 1} onClick={() => step(1)}><Icon name="right" /></button>
        <nav class="fb-path" aria-label="Path">
          <For each={pathSegments(folder())}>{(s) => <button onClick={() => go(s.path)}>{s.label}</button>}</For>
        </nav>
        <button onClick={() => setDialogs("newFile", { folder: folder(), onCreated: () => refresh() })}>New File</button>
        <button onClick={() => setDialogs("newFile", { folder: folder(), ext: "folder", onCreated: () => refresh() })}>New Folder</button>
        <button disabled={chosen().length !== 1} onClick={() => setRenaming(chosen()[0]?.path ?? null)}>Rename</button>
        <button disabled={chosen().length === 0} onClick={() => void remove()}>Delete</button>
        <button disabled={chosen().length === 0} onClick={() => copyOrCut("copy")}>Copy</button>
        <button disabled={chosen().length === 0} onClick={() => copyOrCut("cut")}>Cut</button>
        <button disabled={!clipboard()} onClick={() => void paste()}>Paste</button>
        <button onClick={() => void reveal()}>{revealLabel()}</button>
        <label>
          View
          <select value={st().view} onChange={(e) => patch({ view: e.currentTarget.value as View })}>
            <option value="icons">Icons</option>
            <option value="list">List</option>
            <option value="details">Details</option>
          </select>
        </label>
        <Show when={st().view === "icons"}>
          <label>
            Icon size
            <select value={String(st().iconSize)} onChange={(e) => patch({ iconSize: Number(e.currentTarget.value) as 64 | 96 | 128 })}>
              <option value="64">64</option>
              <option value="96">96</option>
              <option value="128">128</option>
            </select>
          </label>
        </Show>
        <label>
          Sort by
          <select value={st().sortBy} onChange={(e) => patch({ sortBy: e.currentTarget.value as SortKey })}>
            <option value="name">Name</option>
            <option value="size">Size</option>
            <option value="modified">Modified</option>
            <option value="type">Type</option>
          </select>
        </label>
        <button aria-label={st().sortDir === "asc" ? "Ascending" : "Descending"} onClick={() => patch({ sortDir: st().sortDir === "asc" ? "desc" : "asc" })}>
          <Icon name={st().sortDir === "asc" ? "up" : "down"} />
        </button>
      </div>
      <Show when={entries() !== null} fallback={<p>The specified path could not be found. It may have been moved, renamed, or deleted outside</p>}>
        <Show when={(entries() ?? []).length > 0} fallback={<p>This folder is empty.</p>}>
          <>
            <Show when={st().view === "details"}>
              <div class="fb-head" role="group" aria-label="Sort">
                <For each={[["name", "Name"], ["size", "Size"], ["modified", "Modified"], ["type", "Type"]] as [SortKey, string][]}>
                  {([key, label]) => (
                    <button aria-label={`Sort by ${label}`} onClick={() => sortBy(key)}>
                      {label}
                      <Show when={st().sortBy === key}>
                        <Icon name={st().sortDir === "asc" ? "up" : "down"} size={12} />
                      </Show>
                    </button>
                  )}
                </For>
              </div>
            </Show>
          <div class="fb-items" tabindex="0" role="listbox" aria-multiselectable="true" aria-label="Folder contents" onKeyDown={onKey}>
            <For each={shown()}>
              {(e) => (
                <div
                  data-path={e.path}
                  role="option"
                  aria-selected={selected().includes(e.path)}
                  class={"fb-item" + (selected().includes(e.path) ? " selected" : "") + (clipboard()?.mode === "cut" && clipboard()!.paths.includes(e.path) ? " cut" : "")}
                  onClick={(ev) => click(e, ev)}
                  onDblClick={() => open(e)}
                >
                  <span class="fb-icon" aria-hidden="true" style={st().view === "icons" ? { width: `${st().iconSize}px` } : {}}>
                    <Icon name={e.is_dir ? "folder" : "file"} size={st().view === "icons" ? st().iconSize / 2 : 16} />
                  </span>
                  <Name e={e} />
                  <Show when={st().view === "details"}>
                    <span class="fb-size">{e.is_dir ? "" : sizeText(e.size)}</span>
                    <span class="fb-modified">{e.modified ? new Date(e.modified * 1000).toLocaleString() : ""}</span>
                    <span class="fb-type">{typeOf(e)}</span>
                  </Show>
                </div>
              )}
            </For>
          </div>
          </>
        </Show>
      </Show>
    </div>
  );
}
