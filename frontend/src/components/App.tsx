// The root: splash, app bar, sidebar, panes and the dialogs over them.
import { Icon } from "./Icon";
import { ContextMenu, type MenuItem } from "./ContextMenu";
import * as P from "../lib/panes";
import { followPointer } from "../lib/drag";
import { createEffect, createSignal, For, Index, lazy, onCleanup, onMount, Show } from "solid-js";
import { Dynamic } from "solid-js/web";
import { fileStore, isDirty, type Tab } from "../stores/files";
import { ui, setUi } from "../stores/ui";
import { dialogs, setDialogs } from "../stores/dialog";
import { preferences } from "../stores/preferences";
import { userIdentityStore } from "../stores/identity";
import { activeSpace, spacesStore } from "../stores/spaces";
import { definition } from "../stores/extensions";
import { buildMenus, effectiveTheme, menuContext, onGlobalKey, run, type MenuEntry } from "../actions";
import { isSwitching, requestExit, start } from "../startup";
import { Sidebar } from "./Sidebar";
import { TextEditor } from "./TextEditor";
import { About, AddSpaceDialog, ConfirmDialog, Home, Marketplace, NewFileDialog, Onboarding, Settings, SpacePropertiesDialog, Toasts } from "./Screens";
import { inShell, listen } from "../shell/core";
import * as cmd from "../lib/commands";
import { reportStartupPaint } from "../perf";
import { afterFirstFrame } from "../lib/frame";
import { TrashPanel } from "./Trash";
import { TitlebarButtons } from "./ExtensionSettings";
import { trashStore } from "../stores/trash";
import { conflictStore } from "../stores/conflicts";
import { NetworkDialogs } from "./Network";
import { syncStore } from "../stores/sync";

// Panels that the first frame does not show load on demand.
const SearchPanel = lazy(() => import("./SearchPanel").then((m) => ({ default: m.SearchPanel })));
const ConflictDialogs = lazy(() => import("./Conflicts").then((m) => ({ default: m.ConflictDialogs })));

function Splash() {
  return (
    <div class="splash" aria-hidden="true">
      <img src="/logo.svg" alt="" width="96" height="96" />
      <p>Formed in layers. Yours to keep.</p>
    </div>
  );
}

function MenuBar(props: { syncActive: boolean; peers: number }) {
  const [open, setOpen] = createSignal<string | null>(null);
  // Built afresh when a menu opens: whether Undo or Paste can run is asked of the providers then.
  const menus = () => (open(), buildMenus(menuContext(props.syncActive, props.peers, syncStore.state.scanning)));
  // An open menu closes on Escape, wherever the focus is, and on a click outside the menu bar.
  let nav!: HTMLElement;
  onMount(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || open() === null) return;
      e.stopPropagation();
      setOpen(null);
    };
    const away = (e: MouseEvent) => {
      if (open() !== null && !nav.contains(e.target as Node)) setOpen(null);
    };
    document.addEventListener("keydown", key, true);
    document.addEventListener("mousedown", away, true);
    onCleanup(() => {
      document.removeEventListener("keydown", key, true);
      document.removeEventListener("mousedown", away, true);
    });
  });
  const choose = (item: MenuEntry) => {
    setOpen(null);
    if (item.disabled || !item.action) return;
    if (typeof item.action === "function") item.action();
    else run(item.action);
  };
  const Item = (p: { item: MenuEntry }) => (
    <li role="none">
      <Show
        when={!p.item.submenu}
        fallback={
          <div class="submenu" role="group" aria-label={p.item.label}>
            <span class="submenu-label">{p.item.label}</span>
            <ul role="menu" aria-label={p.item.label}>
              <For each={p.item.submenu}>{(s) => <Item item={s} />}</For>
            </ul>
          </div>
        }
      >
        <button role="menuitem" disabled={p.item.disabled} onClick={() => choose(p.item)}>
          <span>{p.item.label}</span>
          <Show when={p.item.shortcut}>
            <span class="shortcut">{p.item.shortcut}</span>
          </Show>
        </button>
      </Show>
    </li>
  );
  return (
    <nav class="menubar" aria-label="Menu" ref={nav}>
      <Index each={menus()}>
        {(m) => (
          <div class="menu">
            <button aria-haspopup="menu" aria-expanded={open() === m().name} onClick={() => setOpen(open() === m().name ? null : m().name)}>
              {m().name}
            </button>
            <Show when={open() === m().name}>
              <ul role="menu" aria-label={m().name}>
                <For each={m().items}>{(item) => <Item item={item} />}</For>
              </ul>
            </Show>
          </div>
        )}
      </Index>
    </nav>
  );
}

function SyncIndicator(props: { active: boolean; peers: number }) {
  return (
    <Show
      when={props.active}
      fallback={
        <button class="sync" title="Network & Sharing" aria-label="Network & Sharing" onClick={() => setUi("peerDiscoveryOpen", true)}>
          <Icon name="swap" />
        </button>
      }
    >
      <button
        class="sync live"
        title={props.peers > 0 ? `Live — ${props.peers} ${props.peers === 1 ? "peer" : "peers"} connected. Click to open Discover Peers.` : "Discovering peers..."}
        onClick={() => setUi("peerDiscoveryOpen", true)}
      >
        {props.peers > 0 ? `Live ${props.peers}` : "Waiting..."}
      </button>
    </Show>
  );
}

function AppBar() {
  const [status, setStatus] = createSignal<{ active: boolean; peers: number }>({ active: false, peers: 0 });
  // Asks every 2 s, never two at once.
  let polling = false;
  const poll = async () => {
    if (polling || !inShell()) return;
    polling = true;
    try {
      const s = await cmd.getSyncStatus();
      setStatus({ active: !!s.active, peers: s.peer_count ?? 0 });
    } catch {
      /* not yet available */
    } finally {
      polling = false;
    }
  };
  onMount(() => {
    void poll();
    const t = setInterval(() => void poll(), 2000);
    onCleanup(() => clearInterval(t));
  });
  const windowCall = async (name: "minimize" | "toggleMaximize") => {
    if (!inShell()) return;
    const w = await import("../shell/window");
    await w[name]().catch(() => {});
  };
  return (
    <header class="appbar" onMouseDown={(e) => e.target === e.currentTarget && inShell() && void import("../shell/window").then((w) => w.startDragging())}>
      <MenuBar syncActive={status().active} peers={status().peers} />
      <TitlebarButtons position="left" />
      <button aria-label="Undo" title="Undo" onClick={() => run("undo")}><Icon name="undo" /></button>
      <button aria-label="Redo" title="Redo" onClick={() => run("redo")}><Icon name="redo" /></button>
      <button aria-label="Home" title="Home" onClick={() => run("home")}><Icon name="home" /></button>
      <button aria-label="Marketplace" title="Marketplace" onClick={() => setUi("marketplaceOpen", true)}><Icon name="marketplace" /></button>
      <SpaceSwitcher />
      <span class="title">{fileStore.activeTab()?.filename ?? "Vorn"}</span>
      <Show when={ui.syncStatusText}>
        <span class="status-text">{ui.syncStatusText}</span>
      </Show>
      <SyncIndicator active={status().active} peers={status().peers} />
      <TitlebarButtons position="right" />
      <div class="window-controls">
        <button aria-label="Minimize" onClick={() => void windowCall("minimize")}><Icon name="minimize" /></button>
        <button aria-label="Maximize" onClick={() => void windowCall("toggleMaximize")}><Icon name="maximize" /></button>
        <button aria-label="Close" onClick={() => void requestExit()}><Icon name="close" /></button>
      </div>
    </header>
  );
}

function SpaceSwitcher() {
  const [open, setOpen] = createSignal(false);
  const [filter, setFilter] = createSignal("");
  // The highlighted entry of the list: the matching spaces, then New Space and Close Space.
  const [at, setAt] = createSignal(0);
  const matching = () => spacesStore.state.spaces.filter((s) => s.name.toLowerCase().includes(filter().toLowerCase()));
  const entries = (): { label: string; run: () => void }[] => [
    ...matching().map((s) => ({ label: s.name, run: () => void spacesStore.switchSpace(s.id) })),
    { label: "New Space", run: () => setDialogs("createSpace", true) },
    { label: "Close Space", run: () => void spacesStore.closeSpace() },
  ];
  const close = () => {
    setOpen(false);
    setFilter("");
    setAt(0);
  };
  const choose = (i: number) => {
    const e = entries()[i];
    close();
    e?.run();
  };
  const onKey = (e: KeyboardEvent) => {
    const n = entries().length;
    if (e.key === "ArrowDown") setAt((at() + 1) % n);
    else if (e.key === "ArrowUp") setAt((at() - 1 + n) % n);
    else if (e.key === "Enter") choose(at());
    else if (e.key === "Escape") close();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <Show
      when={spacesStore.state.spaces.length > 0}
      fallback={<button onClick={() => setDialogs("createSpace", true)}>New Space</button>}
    >
      <div class="switcher">
        <button aria-haspopup="listbox" aria-expanded={open()} onClick={() => (open() ? close() : setOpen(true))}>
          <span class="dot" style={{ background: activeSpace()?.color ?? "#3b82f6" }} /> {activeSpace()?.name ?? "No space"}
        </button>
        <Show when={open()}>
          <div class="switcher-list" onKeyDown={onKey}>
            <input
              aria-label="Filter spaces"
              placeholder="Filter spaces..."
              value={filter()}
              ref={(el) => setTimeout(() => el.focus())}
              aria-controls="space-switcher-list"
              aria-activedescendant={`space-switcher-${at()}`}
              onInput={(e) => (setFilter(e.currentTarget.value), setAt(0))}
            />
            <Show when={matching().length === 0}>
              <p class="hint">No matching spaces</p>
            </Show>
            <ul id="space-switcher-list" role="listbox" aria-label="Spaces">
              <For each={entries()}>
                {(entry, i) => (
                  <li
                    id={`space-switcher-${i()}`}
                    role="option"
                    aria-selected={i() === at()}
                    class={i() === at() ? "highlighted" : ""}
                    onMouseEnter={() => setAt(i())}
                    onClick={() => choose(i())}
                  >
                    {entry.label}
                  </li>
                )}
              </For>
            </ul>
          </div>
        </Show>
      </div>
    </Show>
  );
}

function ChangeBar(props: { tab: Tab }) {
  return (
    <Show when={props.tab.externallyChanged}>
      <div class="change-bar" role="alert">
        <Show
          when={props.tab.externallyChanged === "modified"}
          fallback={
            <>
              <span>This file was deleted outside the editor. Your unsaved changes are only here.</span>
              <button title="Save it again" onClick={() => void fileStore.saveTab(props.tab.id)}>Save</button>
              <button title="Close this tab" onClick={() => void fileStore.closeTab(props.tab.id)}>Close</button>
            </>
          }
        >
          <span>
            This file has been changed outside the editor.{isDirty(props.tab) ? " Reloading will overwrite your unsaved changes." : ""}
          </span>
          <button title="Reload file from disk" onClick={() => void fileStore.reloadTab(props.tab.id, true)}>Reload</button>
        </Show>
        <button onClick={() => fileStore.updateTab(props.tab.id, { externallyChanged: false })}>Dismiss</button>
      </div>
    </Show>
  );
}

// Where a tab can go from its menu: along its tab bar, into a new pane on the right, or into the
// next pane.
function tabMenu(paneId: string, tabId: string): MenuItem[] {
  const layout = fileStore.state.layout;
  const at = layout.panes.findIndex((p) => p.id === paneId);
  const pane = layout.panes[at];
  const index = pane?.tabs.indexOf(tabId) ?? -1;
  const next = layout.panes[at + 1] ?? layout.panes[at - 1];
  return [
    { label: "Move Left", disabled: index <= 0, action: () => fileStore.setLayout((l) => P.reorderTab(l, paneId, tabId, index - 1)) },
    { label: "Move Right", disabled: !pane || index >= pane.tabs.length - 1, action: () => fileStore.setLayout((l) => P.reorderTab(l, paneId, tabId, index + 1)) },
    { label: "Split Right", disabled: !pane || pane.tabs.length < 2, action: () => fileStore.setLayout((l) => P.split(l, tabId, paneId, "right")) },
    { label: "Move to Other Pane", disabled: !next, action: () => next && fileStore.setLayout((l) => P.moveTab(l, tabId, next.id)) },
    { label: "Close", action: () => void fileStore.closeTab(tabId) },
  ];
}

// The share of the row each pane takes, by pane id (1 each unless a divider was moved).
const [paneSizes, setPaneSizes] = createSignal<Record<string, number>>({});
const sizeOf = (id: string) => paneSizes()[id] ?? 1;
export const MIN_PANE_SHARE = 0.1;

// Moves the divider between panes `left` and `right` so that `left` ends at `x` (pixels from the
// row's left edge); neither of the two becomes narrower than a tenth of the row.
function moveDivider(row: HTMLElement, left: string, right: string, x: number) {
  const panes = fileStore.state.layout.panes;
  const total = panes.reduce((n, p) => n + sizeOf(p.id), 0);
  const width = row.clientWidth || 1;
  const i = panes.findIndex((p) => p.id === left);
  const before = panes.slice(0, i).reduce((n, p) => n + sizeOf(p.id), 0);
  const pair = sizeOf(left) + sizeOf(right);
  const min = MIN_PANE_SHARE * total;
  const wanted = (x / width) * total - before;
  const l = Math.max(min, Math.min(pair - min, wanted));
  setPaneSizes({ ...paneSizes(), [left]: l, [right]: pair - l });
}

function Divider(props: { left: string; right: string; row: () => HTMLElement }) {
  const share = () => {
    const panes = fileStore.state.layout.panes;
    const total = panes.reduce((n, p) => n + sizeOf(p.id), 0);
    const i = panes.findIndex((p) => p.id === props.left);
    return Math.round((panes.slice(0, i + 1).reduce((n, p) => n + sizeOf(p.id), 0) / total) * 100);
  };
  const at = (clientX: number) => clientX - props.row().getBoundingClientRect().left;
  return (
    <div
      class="pane-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize panes"
      aria-valuemin={10}
      aria-valuemax={90}
      aria-valuenow={share()}
      tabindex="0"
      onPointerDown={(e) => followPointer(e, (x) => moveDivider(props.row(), props.left, props.right, at(x)))}
      onKeyDown={(e) => {
        if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
        e.preventDefault();
        const row = props.row();
        const x = (share() / 100 + (e.key === "ArrowLeft" ? -0.02 : 0.02)) * row.clientWidth;
        moveDivider(row, props.left, props.right, x);
      }}
    />
  );
}

// The tab being dragged, for dropping on a tab bar (another place in it, or another pane's).
let dragged: string | null = null;

function Panes() {
  const byId = (id: string) => fileStore.tabById(id);
  const [menu, setMenu] = createSignal<{ x: number; y: number; pane: string; tab: string } | null>(null);
  let row!: HTMLDivElement;
  const drop = (paneId: string, index: number | undefined) => {
    const id = dragged;
    dragged = null;
    if (!id) return;
    const from = fileStore.state.layout.panes.find((p) => p.tabs.includes(id));
    if (from?.id === paneId && index !== undefined) fileStore.setLayout((l) => P.reorderTab(l, paneId, id, index));
    else fileStore.setLayout((l) => P.moveTab(l, id, paneId, index));
  };
  return (
    <div class="panes" ref={row}>
      <For each={fileStore.state.layout.panes}>
        {(pane, i) => (
          <>
            <Show when={i() > 0}>
              <Divider left={fileStore.state.layout.panes[i() - 1]?.id ?? ""} right={pane.id} row={() => row} />
            </Show>
            <section class="pane" aria-label="Editor pane" style={{ flex: `${sizeOf(pane.id)} 1 0` }}>
              <div
                class="tabbar"
                role="toolbar"
                aria-label="Open tabs"
                onDragOver={(e) => dragged && e.preventDefault()}
                onDrop={(e) => {
                  e.preventDefault();
                  drop(pane.id, undefined);
                }}
              >
                <For each={pane.tabs}>
                  {(id, at) => (
                    <Show when={byId(id)}>
                      {(t) => (
                        <div
                          class={"tab" + (pane.activeTab === id ? " active" : "")}
                          draggable="true"
                          data-tab-id={id}
                          onDragStart={(e) => {
                            dragged = id;
                            e.dataTransfer?.setData("text/plain", t().filename);
                          }}
                          onDragOver={(e) => dragged && e.preventDefault()}
                          onDrop={(e) => {
                            e.preventDefault();
                            e.stopPropagation();
                            drop(pane.id, at());
                          }}
                          onContextMenu={(e) => {
                            e.preventDefault();
                            setMenu({ x: e.clientX, y: e.clientY, pane: pane.id, tab: id });
                          }}
                        >
                          <button
                            class="tab-name"
                            aria-current={pane.activeTab === id ? "page" : undefined}
                            onClick={() => fileStore.setActiveTab(id)}
                            onKeyDown={(e) => {
                              if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
                                e.preventDefault();
                                const r = e.currentTarget.getBoundingClientRect();
                                setMenu({ x: r.left, y: r.bottom, pane: pane.id, tab: id });
                              }
                            }}
                          >
                            {t().filename}
                            {isDirty(t()) ? " •" : ""}
                          </button>
                          <button class="close" aria-label={`Close ${t().filename}`} onClick={() => void fileStore.closeTab(id)}>
                            <Icon name="close" size={12} />
                          </button>
                        </div>
                      )}
                    </Show>
                  )}
                </For>
              </div>
              <Show when={pane.activeTab ? byId(pane.activeTab) : undefined}>
                {(t) => (
                  <>
                    <Show when={preferences.showPathBar && t().path}>
                      <div class="path-bar">{t().path}</div>
                    </Show>
                    <ChangeBar tab={t()} />
                    <div class="editor-host">
                      <Show when={t().id} keyed>
                        {(_id: string) => <Dynamic component={definition(t().extensionId)?.editorComponent ?? TextEditor} tab={t()} />}
                      </Show>
                    </div>
                  </>
                )}
              </Show>
            </section>
          </>
        )}
      </For>
      <Show when={menu()}>
        {(m) => (
          <ContextMenu
            x={m().x}
            y={m().y}
            label={`Tab ${byId(m().tab)?.filename ?? ""}`}
            items={tabMenu(m().pane, m().tab)}
            onClose={() => setMenu(null)}
          />
        )}
      </Show>
    </div>
  );
}

export function App() {
  const onKey = (e: KeyboardEvent) => onGlobalKey(e);
  onMount(() => {
    window.addEventListener("keydown", onKey, true);
    reportStartupPaint();
    afterFirstFrame(() => {
      void start();
      trashStore.start();
      conflictStore.start();
    });
    onCleanup(() => {
      window.removeEventListener("keydown", onKey, true);
      trashStore.stop();
      conflictStore.stop();
    });
  });
  createEffect(() => document.documentElement.setAttribute("data-theme", effectiveTheme()));
  // The running snapshot of the active space.
  createEffect(() => {
    JSON.stringify(fileStore.state.tabs);
    void fileStore.state.activeTabId;
    if (ui.initializing || !preferences.rememberOpenFiles || isSwitching()) return;
    fileStore.saveSession(spacesStore.state.activeSpaceId);
  });
  if (inShell()) listen("vorn://close-requested", () => void requestExit());
  return (
    <div class={"app" + (ui.fullScreen ? " fullscreen" : "")}>
      <Show when={ui.appBarVisible && !ui.fullScreen}>
        <AppBar />
      </Show>
      <div class="body">
        <Show when={ui.panelsVisible && !ui.fullScreen}>
          <Sidebar />
        </Show>
        <Show when={!ui.homeVisible} fallback={<Home />}>
          <main class="main" aria-label="Editor">
            <Show when={ui.searchMode}>
              <SearchPanel />
            </Show>
            <Panes />
          </main>
        </Show>
      </div>
      <Show when={ui.dragOverlay}>
        <div class="drag-overlay">{ui.dragOverlay}</div>
      </Show>
      <Show when={dialogs.createSpace}>
        <AddSpaceDialog />
      </Show>
      <Show when={dialogs.newFile}>
        <NewFileDialog />
      </Show>
      <Show when={dialogs.spaceProperties}>
        <SpacePropertiesDialog />
      </Show>
      <Show when={dialogs.about}>
        <About />
      </Show>
      <Show when={ui.settingsOpen}>
        <Settings />
      </Show>
      <Show when={ui.marketplaceOpen}>
        <Marketplace />
      </Show>
      <Show when={userIdentityStore.state.loaded && !userIdentityStore.state.identity && !ui.initializing}>
        <Onboarding />
      </Show>
      <Show when={trashStore.state.panelOpen}>
        <TrashPanel />
      </Show>
      <ConflictDialogs />
      <NetworkDialogs />
      <ConfirmDialog />
      <Toasts />
      <Show when={ui.initializing}>
        <Splash />
      </Show>
    </div>
  );
}
