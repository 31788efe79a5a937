// The app's actions, the global keyboard shortcuts and the app bar menus.
import { fileStore } from "./stores/files";
import { setUi, ui } from "./stores/ui";
import { preferences, setPreference } from "./stores/preferences";
import { ask, setDialogs } from "./stores/dialog";
import { clipboardProvider, contributedMenus, definition, historyProvider, type ClipboardProvider, type HistoryProvider, type MenuItemDef } from "./stores/extensions";
import { shortcuts as extensionShortcuts } from "./extensions/context";
import { requestExit } from "./startup";
import { inShell } from "./shell/core";

export type Action =
  | "toggleFullScreen" | "undo" | "redo" | "newFile" | "openFile" | "save" | "saveAs" | "closeTab" | "home"
  | "togglePanels" | "toggleTheme" | "toggleToolbar" | "toggleAppBar" | "search" | "replace" | "globalSearch"
  | "globalReplace" | "cut" | "copy" | "paste" | "selectAll" | "settings" | "togglePeerDiscovery";

// keys: "ctrl+shift+<key>" with the key lower-cased.
export const SHORTCUTS: [string, Action][] = [
  ["f11", "toggleFullScreen"],
  ["ctrl+z", "undo"],
  ["ctrl+shift+z", "redo"],
  ["ctrl+y", "redo"],
  ["ctrl+n", "newFile"],
  ["ctrl+o", "openFile"],
  ["ctrl+s", "save"],
  ["ctrl+shift+s", "saveAs"],
  ["ctrl+w", "closeTab"],
  ["ctrl+shift+e", "home"],
  ["ctrl+b", "togglePanels"],
  ["ctrl+m", "toggleTheme"],
  ["ctrl+shift+t", "toggleToolbar"],
  ["ctrl+shift+a", "toggleAppBar"],
  ["ctrl+f", "search"],
  ["ctrl+h", "replace"],
  ["ctrl+shift+f", "globalSearch"],
  ["ctrl+shift+h", "globalReplace"],
  ["ctrl+x", "cut"],
  ["ctrl+c", "copy"],
  ["ctrl+v", "paste"],
  ["ctrl+a", "selectAll"],
  ["ctrl+,", "settings"],
  ["ctrl+shift+n", "togglePeerDiscovery"],
];

export function comboOf(e: { key: string; ctrlKey: boolean; metaKey?: boolean; shiftKey: boolean }): string {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key.toLowerCase();
  return (e.ctrlKey || e.metaKey ? "ctrl+" : "") + (e.shiftKey ? "shift+" : "") + key;
}

export const effectiveTheme = () =>
  preferences.theme === "system"
    ? typeof matchMedia !== "undefined" && matchMedia("(prefers-color-scheme: dark)").matches
      ? "dark"
      : "light"
    : preferences.theme;


export async function pickOpen(): Promise<void> {
  if (!inShell()) return;
  try {
    const { openDialog } = await import("./shell/webview");
    const picked = await openDialog({
      title: "Open File",
      filters: [
        { name: "Text Files", extensions: ["txt", "md", "markdown", "json", "jsonl"] },
        { name: "All Files", extensions: ["*"] },
      ],
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) await fileStore.openFile(path);
  } catch (e) {
    console.error("Native open dialog failed:", e);
  }
}


export function run(action: Action): boolean {
  const tab = fileStore.activeTab();
  switch (action) {
    case "toggleFullScreen":
      setUi("fullScreen", !ui.fullScreen);
      return true;
    case "undo":
    case "redo": {
      // The active extension's history, when it keeps one.
      const h = historyProvider(tab?.extensionId);
      if (!h) return false;
      if (action === "undo" ? h.canUndo() : h.canRedo()) h[action]();
      return true;
    }
    case "newFile":
      fileStore.newUntitled();
      return true;
    case "openFile":
      void pickOpen();
      return true;
    case "save":
      void fileStore.saveTab();
      return true;
    case "saveAs":
      void fileStore.saveTabAs();
      return true;
    case "closeTab":
      if (tab) void fileStore.closeTab(tab.id);
      return true;
    case "home":
      setUi("homeVisible", !ui.homeVisible);
      return true;
    case "togglePanels":
      setUi("panelsVisible", !ui.panelsVisible);
      return true;
    case "toggleTheme":
      setPreference("theme", effectiveTheme() === "dark" ? "light" : "dark");
      return true;
    case "toggleToolbar":
      setPreference("toolbarVisible", !preferences.toolbarVisible);
      return true;
    case "toggleAppBar":
      setUi("appBarVisible", !ui.appBarVisible);
      return true;
    case "search":
    case "replace":
    case "globalSearch":
    case "globalReplace": {
      const mode = ({ search: "file", replace: "replace", globalSearch: "global", globalReplace: "global-replace" } as const)[action];
      setUi("searchMode", ui.searchMode === mode ? null : mode);
      return true;
    }
    case "cut":
    case "copy":
    case "paste":
    case "selectAll": {
      // The active extension's clipboard, when it has one; the editors handle their own keys
      // while they have the focus (onGlobalKey does not come here then).
      const c = clipboardProvider(tab?.extensionId);
      if (!c) return false;
      const allowed = { cut: c.canCut, copy: c.canCopy, paste: c.canPaste, selectAll: c.canSelectAll }[action].call(c);
      if (allowed) void c[action]();
      return true;
    }
    case "settings":
      setUi("settingsOpen", !ui.settingsOpen);
      return true;
    case "togglePeerDiscovery":
      setUi("peerDiscoveryOpen", !ui.peerDiscoveryOpen);
      return true;
  }
}

const EDITING_KEYS: Action[] = ["undo", "redo", "cut", "copy", "paste", "selectAll"];
const NON_TEXT_INPUTS = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);

// A field that takes typed text and is not the document's editor.
export function isTextBox(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== "function" || el.closest(".cm-editor")) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(el.type);
  return el.isContentEditable && !el.closest(".visual-editor-content");
}

export function onGlobalKey(e: KeyboardEvent): void {
  const combo = comboOf(e);
  for (const s of [...extensionShortcuts].sort((a, b) => (b.priority ?? 0) - (a.priority ?? 0))) {
    const mine = (s.ctrl ? "ctrl+" : "") + (s.shift ? "shift+" : "") + s.key.toLowerCase();
    if (mine === combo && (!s.when || s.when())) {
      if (s.preventDefault !== false) e.preventDefault();
      s.handler(e);
      return;
    }
  }
  const hit = SHORTCUTS.find(([k]) => k === combo);
  if (!hit) return;
  const [, action] = hit;
  // In a text box of the app (a name, a filter, a setting) the editing keys are the box's own:
  // they must never reach the open document.
  if (EDITING_KEYS.includes(action) && isTextBox(e.target)) return;
  const inEditor = (e.target as HTMLElement | null)?.closest?.(".cm-editor");
  // Inside the editor, undo, redo and the clipboard keys are the editor's.
  if (inEditor && ["undo", "redo", "cut", "copy", "paste", "selectAll", "search", "replace"].includes(action)) {
    if (action === "search" || action === "replace") {
      e.preventDefault();
      run(action);
    }
    return;
  }
  // The rich-text editor keeps the clipboard keys (it copies and pastes formatted text).
  if (["cut", "copy", "paste", "selectAll"].includes(action) && (e.target as HTMLElement | null)?.closest?.(".visual-editor-content")) return;
  if (["cut", "copy", "paste", "selectAll"].includes(action) && !fileStore.activeTab()) return;
  if (run(action)) e.preventDefault();
}

// ---------------------------------------------------------------------------------------------
// Menus

export interface MenuEntry {
  label: string;
  shortcut?: string;
  action?: Action | (() => void);
  disabled?: boolean;
  submenu?: MenuEntry[];
}
export interface Menu {
  name: string;
  items: MenuEntry[];
}

export interface MenuContext {
  activeExtension: string | null;
  history?: HistoryProvider | null;
  clipboard?: ClipboardProvider | null;
  hasToolbar: boolean;
  hasSearch: boolean;
  hasReplace: boolean;
  theme: "light" | "dark";
  syncActive: boolean;
  peerCount: number;
  scanning: boolean;
}

// A clipboard item of the Edit menu: the active extension's provider, else the page's own command
// on whatever has the focus.
const clip = (action: "cut" | "copy" | "paste" | "selectAll") => () => {
  if (!run(action)) document.execCommand(action);
};

const fromExt = (items: MenuItemDef[]): MenuEntry[] =>
  items.map((i) => ({ label: i.label, shortcut: i.shortcut, disabled: i.disabled, action: i.run }));

export function buildMenus(c: MenuContext, contributed = contributedMenus()): Menu[] {
  const extra = (menu: string) => fromExt(contributed.filter((m) => m.menu === menu).flatMap((m) => m.items));
  const exportItems = fromExt(contributed.filter((m) => m.menu === "File/Export" && m.extensionId === c.activeExtension).flatMap((m) => m.items));
  const network = !c.syncActive
    ? "Manage Network"
    : c.peerCount > 0
      ? `Manage Network · ${c.peerCount} peer${c.peerCount === 1 ? "" : "s"}`
      : c.scanning
        ? "Discovering..."
        : "Manage Network";
  const menus: Menu[] = [
    {
      name: "File",
      items: [
        {
          label: "New",
          submenu: [
            { label: "Text File", shortcut: "Ctrl+N", action: "newFile" },
            { label: "Markdown", action: () => fileStore.newUntitled("Untitled.md", "markdown") },
            { label: "More...", action: () => setDialogs("newFile", { folder: null }) },
          ],
        },
        { label: "Open File...", shortcut: "Ctrl+O", action: "openFile" },
        { label: "Save", shortcut: "Ctrl+S", action: "save" },
        { label: "Save As...", shortcut: "Ctrl+Shift+S", action: "saveAs" },
        { label: "Reload from Disk", action: () => fileStore.state.activeTabId && void fileStore.reloadTab(fileStore.state.activeTabId) },
        ...(exportItems.length ? [{ label: "Export", submenu: exportItems }] : []),
        { label: "Close Tab", shortcut: "Ctrl+W", action: "closeTab" as Action },
        { label: "Exit", shortcut: "Alt+F4", action: () => void requestExit() },
        ...extra("File"),
      ],
    },
    {
      name: "Edit",
      items: [
        { label: "Undo", shortcut: "Ctrl+Z", action: "undo", disabled: !c.history?.canUndo() },
        { label: "Redo", shortcut: "Ctrl+Y", action: "redo", disabled: !c.history?.canRedo() },
        { label: "Cut", shortcut: "Ctrl+X", action: clip("cut"), disabled: !!c.clipboard && !c.clipboard.canCut() },
        { label: "Copy", shortcut: "Ctrl+C", action: clip("copy"), disabled: !!c.clipboard && !c.clipboard.canCopy() },
        { label: "Paste", shortcut: "Ctrl+V", action: clip("paste"), disabled: !!c.clipboard && !c.clipboard.canPaste() },
        { label: "Select All", shortcut: "Ctrl+A", action: clip("selectAll"), disabled: !!c.clipboard && !c.clipboard.canSelectAll() },
        { label: "Search", shortcut: "Ctrl+F", action: "search", disabled: !c.hasSearch },
        { label: "Replace", shortcut: "Ctrl+H", action: "replace", disabled: !c.hasReplace },
        { label: "Global Search", shortcut: "Ctrl+Shift+F", action: "globalSearch", disabled: !c.hasSearch },
        { label: "Global Replace", shortcut: "Ctrl+Shift+H", action: "globalReplace", disabled: !c.hasReplace },
        ...extra("Edit"),
      ],
    },
    {
      name: "View",
      items: [
        { label: "Home Screen", shortcut: "Ctrl+Shift+E", action: "home" },
        { label: "Toggle Sidebar", shortcut: "Ctrl+B", action: "togglePanels" },
        { label: c.theme === "dark" ? "Switch to Light Theme" : "Switch to Dark Theme", shortcut: "Ctrl+M", action: "toggleTheme" },
        ...(c.hasToolbar ? [{ label: "Toggle Toolbar", shortcut: "Ctrl+Shift+T", action: "toggleToolbar" as Action }] : []),
        { label: "Toggle App Bar", shortcut: "Ctrl+Shift+A", action: "toggleAppBar" },
        { label: "Toggle Full Screen", shortcut: "F11", action: "toggleFullScreen" },
        { label: "Zoom In", disabled: true },
        { label: "Zoom Out", disabled: true },
        { label: "Reset Zoom", disabled: true },
        ...extra("View"),
      ],
    },
    {
      name: "Tools",
      items: [
        { label: network, shortcut: "Ctrl+Shift+N", action: "togglePeerDiscovery" },
        { label: "Settings", shortcut: "Ctrl+,", action: "settings" },
        { label: "Marketplace", action: () => setUi("marketplaceOpen", true) },
        ...extra("Tools"),
      ],
    },
    {
      name: "Help",
      items: [
        { label: "About Vorn", action: () => setDialogs("about", true) },
        { label: "Check for Updates...", action: () => void checkForUpdates() },
        { label: "Documentation", disabled: true },
        { label: "Report Issue", disabled: true },
        ...extra("Help"),
      ],
    },
  ];
  const core = new Set(["File", "Edit", "View", "Tools", "Help", "File/Export"]);
  const others = [...new Set(contributed.filter((m) => !core.has(m.menu) && m.extensionId === c.activeExtension).map((m) => m.menu))];
  for (const name of others) menus.push({ name, items: extra(name) });
  return menus;
}

// This build carries no updater, so nothing is checked: say so rather than blame the network.
export const NO_UPDATER_TEXT = "This build of Vorn has no updater. To get a newer version, install it the way you installed this one.";
export async function checkForUpdates(): Promise<void> {
  await ask("No updater in this build", NO_UPDATER_TEXT, [{ label: "OK", value: "ok", primary: true }]);
}

export function menuContext(syncActive: boolean, peerCount: number, scanning: boolean): MenuContext {
  const tab = fileStore.activeTab();
  const def = tab ? definition(tab.extensionId) : undefined;
  const tb = def?.capabilities?.hasToolbar;
  return {
    activeExtension: def?.id ?? null,
    history: historyProvider(def?.id),
    clipboard: clipboardProvider(def?.id),
    hasToolbar: !!tab && (typeof tb === "function" ? tb(tab) : !!tb),
    hasSearch: !!def?.capabilities?.hasSearch,
    hasReplace: !!def?.capabilities?.hasReplace,
    theme: effectiveTheme(),
    syncActive,
    peerCount,
    scanning,
  };
}
