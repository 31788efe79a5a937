// What extensions get: the context given to `activate`, and window.VornAPI.
import * as solid from "solid-js";
import * as solidWeb from "solid-js/web";
import * as solidStore from "solid-js/store";
import * as Y from "yjs";
import { fileStore } from "../stores/files";
import { uiStore } from "../stores/ui";
import { dialogStore } from "../stores/dialog";
import { userIdentityStore } from "../stores/identity";
import { invokeExtension } from "../stores/extensions";
import { readJson, remove, write } from "../lib/storage";
import { shellModules } from "../shell/core";

type Handler = (...args: unknown[]) => unknown;
const commands = new Map<string, Handler>();
const listeners = new Set<(id: string, args: unknown[]) => void>();

export interface Shortcut {
  key: string;
  label?: string;
  category?: string;
  ctrl?: boolean;
  shift?: boolean;
  global?: boolean;
  when?: () => boolean;
  priority?: number;
  preventDefault?: boolean;
  handler: (e: KeyboardEvent) => unknown;
}
export const shortcuts = new Set<Shortcut>();

export const extensionContext = {
  stores: { fileStore, uiStore, dialogStore },
  registerCommand(id: string, handler: Handler) {
    commands.set(id, handler);
    return { dispose: () => commands.delete(id) };
  },
  registerShortcut(s: Shortcut) {
    shortcuts.add(s);
    return { dispose: () => shortcuts.delete(s) };
  },
  executeCommand(id: string, ...args: unknown[]) {
    for (const l of listeners) l(id, args);
    return commands.get(id)?.(...args);
  },
  onCommandExecute(fn: (id: string, args: unknown[]) => void) {
    listeners.add(fn);
    return { dispose: () => listeners.delete(fn) };
  },
};

const SETTINGS_PREFIX = "vorn-ext-settings-";
export const extensionSettingsStore = {
  getSettings(id: string): Record<string, unknown> | null {
    const v = readJson<unknown>(SETTINGS_PREFIX + id, null);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  },
  updateSettings(id: string, partial: Record<string, unknown>) {
    write(SETTINGS_PREFIX + id, JSON.stringify({ ...(extensionSettingsStore.getSettings(id) ?? {}), ...partial }));
  },
  clearSettings(id: string) {
    remove(SETTINGS_PREFIX + id);
  },
};

declare global {
  interface Window {
    VornAPI?: unknown;
  }
}

export function installVornAPI(): void {
  window.VornAPI = Object.freeze({
    solid,
    solidWeb,
    solidStore,
    Y,
    CoreAPI: { uiRegistry: { commands, shortcuts } },
    fileStore,
    uiStore,
    userIdentityStore,
    extensionSettingsStore,
    // An extension's user interface reaches its own back end through this.
    invokeExtension,
    shell: shellModules,
  });
}
