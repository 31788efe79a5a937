// The sidebar: the active space's files, and the open files.
import { Icon } from "./Icon";
import { createResource, createSignal, For, Show } from "solid-js";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import { listed, nameProblem, relativeTo } from "../lib/paths";
import { activeSpace, spacesStore, triggerFileListRefresh } from "../stores/spaces";
import { fileStore } from "../stores/files";
import { ui } from "../stores/ui";
import { preferences } from "../stores/preferences";
import { ask, setDialogs } from "../stores/dialog";
import { TrashRow } from "./Trash";
import { offerUndoDelete } from "../stores/trash";
import { isExpanded, setExpanded, stableEntries } from "../stores/tree";
import { ContextMenu, type MenuItem } from "./ContextMenu";

// File operations inside the active space.
export async function renameEntry(entry: cmd.DirEntry, newName: string): Promise<void> {
  const s = activeSpace();
  if (!s) return;
  const problem = nameProblem(newName);
  if (problem) {
    await ask("Rename Failed", problem, [{ label: "OK", value: "ok", primary: true }]);
    return;
  }
  const rel = relativeTo(s.path, entry.path);
  if (rel === null || rel === "") {
    console.error("refusing a path outside the space:", entry.path);
    return;
  }
  const parent = rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/") + 1) : "";
  try {
    if (entry.is_dir) await cmd.renameFolderSafe(s.path, s.id, rel, parent + newName);
    else await cmd.renameFileSafe(s.path, s.id, rel, parent + newName);
  } catch (e) {
    if (entry.is_dir) await ask("Rename Failed", "Rename failed: " + errorText(e, "unknown error"), [{ label: "OK", value: "ok" }]);
    else await ask("Rename Failed", "Failed to rename file: " + errorText(e, "unknown error"), [{ label: "OK", value: "ok" }]);
  }
  triggerFileListRefresh();
}

export async function deleteEntry(entry: cmd.DirEntry, alreadyAsked = false): Promise<void> {
  const s = activeSpace();
  if (!s) return;
  const rel = relativeTo(s.path, entry.path);
  if (rel === null || rel === "") {
    console.error("refusing a path outside the space:", entry.path);
    return;
  }
  if (entry.is_dir) {
    if (!alreadyAsked) {
      const a = await ask("Delete Folder", `Move folder "${rel}" and all its contents to the Trash?`, [
        { label: "Cancel", value: "cancel" },
        { label: "Move to Trash", value: "delete", danger: true },
      ]);
      if (a !== "delete") return;
    }
    try {
      await cmd.deleteFolderSafe(s.path, s.id, rel);
      void offerUndoDelete(s.path, rel);
    } catch (e) {
      console.error("could not delete the folder:", e);
    }
  } else {
    try {
      await cmd.deleteFileSafe(s.path, s.id, rel);
      void offerUndoDelete(s.path, rel);
    } catch (e) {
      await ask("Delete Failed", errorText(e, "Could not delete the file"), [{ label: "OK", value: "ok" }]);
    }
  }
  triggerFileListRefresh();
}

// Where an entry lies in the active space ("docs/a.md"), or its own path outside it.
const shownPath = (path: string) => {
  const s = activeSpace();
  const rel = s ? relativeTo(s.path, path) : null;
  return rel ?? path;
};

function Entry(props: { entry: cmd.DirEntry; depth: number; withPath?: boolean }) {
  const open = () => props.entry.is_dir && isExpanded(props.entry.path);
  const [renaming, setRenaming] = createSignal(false);
  const [menu, setMenu] = createSignal<{ x: number; y: number } | null>(null);
  let button: HTMLButtonElement | undefined;
  const menuItems = (): MenuItem[] => [
    { label: props.entry.is_dir ? (open() ? "Collapse" : "Expand") : "Open", action: activate },
    { label: "Rename", action: () => setRenaming(true) },
    { label: "Delete", action: () => void deleteEntry(props.entry), danger: true },
  ];
  const [children] = createResource(
    () => (open() ? [props.entry.path, ui.fileListRefresh, preferences.showAiIntegrationFiles] : null),
    async ([p]) => {
      try {
        return stableEntries((await cmd.listDirectory(p as string)).filter((e) => listed(e.name, false, preferences.showAiIntegrationFiles)));
      } catch {
        return [];
      }
    },
  );
  const activate = () => (props.entry.is_dir ? setExpanded(props.entry.path, !open()) : void fileStore.openFile(props.entry.path));
  return (
    <li role="treeitem" aria-expanded={props.entry.is_dir ? open() : undefined}>
      <Show
        when={!renaming()}
        fallback={
          <input
            class="rename"
            aria-label="New name"
            value={props.entry.name}
            ref={(el) => setTimeout(() => el.select())}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                const v = e.currentTarget.value;
                setRenaming(false);
                if (v !== props.entry.name) void renameEntry(props.entry, v);
              } else if (e.key === "Escape") setRenaming(false);
            }}
            onBlur={() => setRenaming(false)}
          />
        }
      >
        <button
          ref={button}
          class="entry"
          style={{ "padding-left": 8 + props.depth * 12 + "px" }}
          data-path={props.entry.path}
          title={shownPath(props.entry.path)}
          onClick={activate}
          onContextMenu={(e) => {
            e.preventDefault();
            setMenu({ x: e.clientX, y: e.clientY });
          }}
          onKeyDown={(e) => {
            if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
              e.preventDefault();
              const r = e.currentTarget.getBoundingClientRect();
              setMenu({ x: r.left + 16, y: r.bottom });
            } else if (e.key === "F2") {
              e.preventDefault();
              setRenaming(true);
            } else if (e.key === "Delete") {
              e.preventDefault();
              void deleteEntry(props.entry);
            }
          }}
        >
          <Show when={props.entry.is_dir} fallback={<Icon name="file" class="entry-icon" />}>
            <Icon name={open() ? "chevronDown" : "chevronRight"} class="entry-icon" />
          </Show>
          {props.entry.name}
          <Show when={props.withPath}>
            <span class="entry-path">{shownPath(props.entry.path)}</span>
          </Show>
        </button>
      </Show>
      <Show when={menu()}>
        {(m) => (
          <ContextMenu
            x={m().x}
            y={m().y}
            label={props.entry.name}
            items={menuItems()}
            onClose={() => {
              setMenu(null);
              if (!renaming()) button?.focus();
            }}
          />
        )}
      </Show>
      <Show when={open() && children()}>
        <ul role="group">
          <For each={children()}>{(c) => <Entry entry={c} depth={props.depth + 1} />}</For>
        </ul>
      </Show>
    </li>
  );
}

import { NetworkRadar } from "./Network";

export function Sidebar() {
  const [filter, setFilter] = createSignal("");
  const [entries] = createResource(
    () => {
      const s = activeSpace();
      return s ? ([s.id, ui.fileListRefresh, filter().trim(), preferences.showAiIntegrationFiles] as const) : null;
    },
    async ([id, , q]) => {
      try {
        if (q) return stableEntries(await cmd.searchSpaceFiles(id, q));
        return stableEntries((await cmd.getSpaceFiles(id)).filter((e) => listed(e.name, false, preferences.showAiIntegrationFiles)));
      } catch {
        return [];
      }
    },
  );
  return (
    <aside class="sidebar" aria-label="Sidebar">
      <Show when={activeSpace()}>
        {(s) => (
          <section aria-label="Space">
            <header class="section-head">
              <span class="space-name">{s().name}</span>
              <span class="count">{(entries() ?? []).length}</span>
              <button title="Open in Folder Browser" aria-label="Open in Folder Browser" onClick={() => fileStore.openFolderTab(s().path)}>
                <Icon name="openFolder" />
              </button>
              <button title="New File" aria-label="New File" onClick={() => setDialogs("newFile", { folder: s().path, onCreated: (p) => void fileStore.openFile(p) })}>
                <Icon name="plus" />
              </button>
              <button title="New Folder" aria-label="New Folder" onClick={() => setDialogs("newFile", { folder: s().path, ext: "folder" })}>
                <Icon name="folderPlus" />
              </button>
            </header>
            <input class="filter" placeholder="Filter files..." aria-label="Filter files" value={filter()} onInput={(e) => setFilter(e.currentTarget.value)} />
            <Show
              when={(entries() ?? []).length > 0 || filter().trim() !== ""}
              fallback={
                <div class="empty-space">
                  <p>This space is empty.</p>
                  <button onClick={() => fileStore.newUntitled()}>New file (Ctrl+N)</button>
                  <button onClick={() => setDialogs("newFile", { folder: s().path, ext: "folder" })}>New folder</button>
                  <div class="quick">
                    <button onClick={() => void fileStore.quickCreate(".txt")}>txt</button>
                    <button onClick={() => void fileStore.quickCreate(".md")}>md</button>
                  </div>
                  <button onClick={() => setDialogs("newFile", { folder: s().path, onCreated: (p) => void fileStore.openFile(p) })}>More File Types</button>
                </div>
              }
            >
              <Show when={(entries() ?? []).length > 0} fallback={<p class="hint">No matching files</p>}>
                <ul class="tree" role="tree" aria-label="Files">
                  <For each={entries()}>{(e) => <Entry entry={e} depth={0} withPath={filter().trim() !== ""} />}</For>
                </ul>
              </Show>
            </Show>
          </section>
        )}
      </Show>
      <section aria-label="Open Files">
        <header class="section-head">Open Files</header>
        <ul class="open-files">
          <For each={fileStore.state.tabs}>
            {(t) => (
              <li>
                <button class={t.id === fileStore.state.activeTabId ? "active" : ""} onClick={() => fileStore.setActiveTab(t.id)}>
                  {t.filename}
                  {fileStore.isDirty(t) ? " •" : ""}
                  <Show when={preferences.showRelativePath && t.path}>
                    <span class="entry-path">{shownPath(t.path!)}</span>
                  </Show>
                </button>
              </li>
            )}
          </For>
        </ul>
      </section>
      <NetworkRadar />
      <Show when={activeSpace()}>
        <TrashRow />
      </Show>
      <Show when={spacesStore.state.spaces.length === 0 && !activeSpace()}>
        <p class="hint">No space yet.</p>
      </Show>
    </aside>
  );
}
