// The extension registry: the four core apps and the installed extension modules.
import { createStore, produce } from "solid-js/store";
import type { Component } from "solid-js";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import { extensionOf } from "../lib/paths";
import { readJson, write } from "../lib/storage";
import { convertFileSrc } from "../shell/core";
import type { Persistence } from "../lib/diskChange";
import type { Tab } from "./files";

export interface FileTypeDef {
  extensions: string[];
  displayName: string;
  icon?: string;
  creatable?: boolean;
}

export interface SaveProvider {
  save(tabId: string): Promise<void> | void;
  isDirty?(tabId: string): boolean;
}

export interface MenuItemDef {
  label: string;
  command?: string;
  shortcut?: string;
  run?: () => void;
  disabled?: boolean;
}

// What an extension offers the Edit menu and the editing keys (undo, redo and the clipboard).
export interface HistoryProvider {
  canUndo(): boolean;
  canRedo(): boolean;
  undo(): void;
  redo(): void;
  onHistoryChange?(listener: () => void): { dispose(): void };
}
export interface ClipboardProvider {
  canCopy(): boolean;
  canCut(): boolean;
  canPaste(): boolean;
  canSelectAll(): boolean;
  getSelection?(): string;
  copy(): void | Promise<void>;
  cut(): void | Promise<void>;
  paste(): void | Promise<void>;
  selectAll(): void;
  onClipboardChange?(listener: () => void): { dispose(): void };
}

export interface ExtensionDef {
  id: string;
  name: string;
  version?: string;
  fileTypes?: FileTypeDef[];
  priority?: number;
  editorComponent?: Component<{ tab: Tab }>;
  capabilities?: {
    hasToolbar?: boolean | ((tab: Tab) => boolean);
    hasSearch?: boolean;
    hasReplace?: boolean;
    hasHistory?: boolean | HistoryProvider;
    hasClipboard?: boolean | ClipboardProvider;
    persistence?: Persistence;
    saveProvider?: SaveProvider;
    [key: string]: unknown;
  };
  contributes?: {
    menus?: { menu: string; items: MenuItemDef[] }[];
    commands?: { id: string; handler: (...args: unknown[]) => unknown }[];
    [key: string]: unknown;
  };
  activate?: (context: unknown) => unknown;
  [key: string]: unknown;
}

export interface Installed extends cmd.InstalledManifest {
  iconUrl?: string;
}

const DISABLED_KEY = "vorn-disabled-extensions";

interface ExtState {
  registered: ExtensionDef[];
  installed: Installed[];
  loadErrors: { id: string; error: string }[];
  disabled: string[];
}

const readDisabled = () => {
  const v = readJson<unknown>(DISABLED_KEY, []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
};

const [state, setState] = createStore<ExtState>({ registered: [], installed: [], loadErrors: [], disabled: readDisabled() });

export const NO_ID_ERROR = "the bundle has no default export with an id — it may be built for the wrong target";

export function register(def: ExtensionDef, context?: unknown): void {
  if (state.registered.some((d) => d.id === def.id)) return;
  setState("registered", (list) => [...list, def]);
  try {
    def.activate?.(context);
  } catch (e) {
    console.error(`[Extensions] ${def.id} failed to activate:`, e);
  }
}

export function unregister(id: string): void {
  setState("registered", (list) => list.filter((d) => d.id !== id));
}

export const definition = (id: string) => state.registered.find((d) => d.id === id);

// The stored extension when registered; else the highest priority claiming the extension; else
// the text editor.
export function extensionFor(filename: string, stored?: string): string {
  if (stored && definition(stored)) return stored;
  const ext = extensionOf(filename);
  if (ext === "") return "text-editor";
  let best: ExtensionDef | null = null;
  for (const d of state.registered) {
    const claims = d.fileTypes?.some((ft) => ft.extensions.some((e) => e.toLowerCase() === ext));
    if (claims && (!best || (d.priority ?? 0) > (best.priority ?? 0))) best = d;
  }
  return best?.id ?? "text-editor";
}

// The provider an extension declares (true alone declares none).
const provider = <T>(value: unknown): T | null => (value && typeof value === "object" ? (value as T) : null);
export const historyProvider = (id: string | null | undefined) => (id ? provider<HistoryProvider>(definition(id)?.capabilities?.hasHistory) : null);
export const clipboardProvider = (id: string | null | undefined) => (id ? provider<ClipboardProvider>(definition(id)?.capabilities?.hasClipboard) : null);

export function persistenceOf(id: string): { persistence: Persistence; isDirty?: (tabId: string) => boolean; save?: (tabId: string) => Promise<void> } {
  const caps = definition(id)?.capabilities;
  const persistence = caps?.persistence ?? "host";
  const sp = caps?.saveProvider;
  return {
    persistence,
    isDirty: persistence === "deferred" && sp?.isDirty ? (t) => sp.isDirty!(t) : undefined,
    save: sp ? async (t) => void (await sp.save(t)) : undefined,
  };
}

function setLoadError(id: string, error: string | null) {
  setState("loadErrors", (list) => [...list.filter((e) => e.id !== id), ...(error === null ? [] : [{ id, error }])]);
}

export async function refreshInstalled(): Promise<void> {
  try {
    const list = await cmd.listInstalled();
    setState(
      "installed",
      list.map((m) => ({ ...m, iconUrl: m.icon_path ? convertFileSrc(m.icon_path) : undefined })),
    );
  } catch (e) {
    console.error("[Extensions] could not read installed extensions from disk:", e);
  }
}

// Imports an installed module from the shell's local-file address; ?t= fetches a new copy each time.
export async function loadInstalled(m: Installed, context?: unknown): Promise<boolean> {
  if (!m.ui_entry) return false;
  const url = convertFileSrc(m.ui_entry.replace(/\\/g, "/")) + "?t=" + Date.now();
  try {
    const mod = (await import(/* @vite-ignore */ url)) as { default?: ExtensionDef };
    const def = mod.default;
    if (!def || typeof def !== "object" || !def.id) {
      setLoadError(m.id, NO_ID_ERROR);
      console.error(`[ExtensionLoader] ${m.id}: ${NO_ID_ERROR}`);
      return false;
    }
    unregister(def.id);
    register(def, context);
    setLoadError(m.id, null);
    return true;
  } catch (e) {
    const text = errorText(e, "could not import the extension bundle");
    setLoadError(m.id, text);
    console.error(`[ExtensionLoader] ${m.id}:`, text);
    return false;
  }
}

export async function loadAllInstalled(context?: unknown): Promise<void> {
  for (const m of state.installed) {
    if (state.disabled.includes(m.id)) {
      console.info("[Extensions] Skipping disabled extension: " + m.id);
      continue;
    }
    if (!(await loadInstalled(m, context))) console.error(`[Extensions] ${m.id} failed to load; continuing with the others:`, loadError(m.id));
  }
}

export const loadError = (id: string) => state.loadErrors.find((e) => e.id === id)?.error ?? null;

export async function setEnabled(id: string, on: boolean, context?: unknown): Promise<void> {
  const next = on ? state.disabled.filter((d) => d !== id) : [...new Set([...state.disabled, id])];
  setState("disabled", next);
  write(DISABLED_KEY, JSON.stringify(next));
  if (!on) {
    unregister(id);
    return;
  }
  const m = state.installed.find((x) => x.id === id);
  if (m && !(await loadInstalled(m, context))) console.error("Failed to reload extension after enabling:", loadError(id));
}

export async function uninstall(id: string): Promise<void> {
  await cmd.uninstallExtension(id);
  unregister(id);
  await refreshInstalled();
  setState(produce((s) => (s.disabled = s.disabled.filter((d) => d !== id))));
  write(DISABLED_KEY, JSON.stringify(state.disabled));
}

// Runs an extension's back end; the reply parsed as JSON when it parses.
export async function invokeExtension(name: string, list: unknown[]): Promise<unknown> {
  if (list.length === 0) throw new Error("invokeExtension requires at least an action as the first argument");
  const reply = await cmd.runExtension(name, String(list[0]), list.slice(1));
  if (typeof reply !== "string") return reply;
  try {
    return JSON.parse(reply);
  } catch {
    return reply;
  }
}

// Menus contributed for a menu name.
export function contributedMenus(): { menu: string; extensionId: string; items: MenuItemDef[] }[] {
  const out: { menu: string; extensionId: string; items: MenuItemDef[] }[] = [];
  for (const d of state.registered) for (const m of d.contributes?.menus ?? []) out.push({ menu: m.menu, extensionId: d.id, items: m.items });
  return out;
}

export const extensionStore = {
  state,
  register,
  unregister,
  definition,
  extensionFor,
  refreshInstalled,
  loadInstalled,
  loadAllInstalled,
  setEnabled,
  uninstall,
  invokeExtension,
  loadError,
};
