// What registered extensions contribute besides menus and commands: title-bar buttons and
// settings groups and panels, in the order the app draws them.
import type { Preferences } from "../stores/preferences";
import type { Component } from "solid-js";
import { extensionStore, type ExtensionDef } from "../stores/extensions";

export interface TitlebarButton {
  id: string;
  position?: "left" | "right";
  order?: number;
  label?: string;
  icon?: string;
  title?: string;
  command?: string;
  onClick?: () => unknown;
  component?: Component;
  extensionId: string;
}

export interface SettingDef {
  id: string;
  type: "toggle" | "select" | "folder";
  label: string;
  description?: string;
  default?: unknown;
  options?: { label: string; value: string }[];
  // A core app's setting that is one of the person's preferences (kept there, not per extension).
  preference?: keyof Preferences;
}

export interface SettingsGroup {
  id: string;
  title?: string;
  order?: number;
  settings?: SettingDef[];
  extensionId: string;
  extensionName: string;
}

export interface SettingsPanel {
  id: string;
  title?: string;
  order?: number;
  component?: Component;
  extensionId: string;
  extensionName: string;
}

const DEFAULT_ORDER = 99;
const byOrder = <T extends { order?: number }>(list: T[]) =>
  list
    .map((item, i) => [item, i] as const)
    .sort(([a, i], [b, j]) => (a.order ?? DEFAULT_ORDER) - (b.order ?? DEFAULT_ORDER) || i - j)
    .map(([item]) => item);

const objects = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && typeof x.id === "string") : [];

function contributes(d: ExtensionDef): Record<string, unknown> {
  return (d.contributes ?? {}) as Record<string, unknown>;
}

export function titlebarButtons(position: "left" | "right", registered: ExtensionDef[] = extensionStore.state.registered): TitlebarButton[] {
  const out: TitlebarButton[] = [];
  for (const d of registered) {
    const bar = contributes(d).titlebar as { buttons?: unknown } | undefined;
    for (const b of objects(bar?.buttons)) {
      if ((b.position === "left" ? "left" : "right") !== position) continue;
      out.push({ ...(b as unknown as TitlebarButton), extensionId: d.id });
    }
  }
  return byOrder(out);
}

function settingsOf<T>(key: "groups" | "panels", registered: ExtensionDef[]): T[] {
  const out: T[] = [];
  for (const d of registered) {
    const settings = contributes(d).settings as Record<string, unknown> | undefined;
    for (const g of objects(settings?.[key])) out.push({ ...g, extensionId: d.id, extensionName: d.name } as T);
  }
  return byOrder(out as { order?: number }[]) as T[];
}

export const settingsGroups = (registered: ExtensionDef[] = extensionStore.state.registered) => settingsOf<SettingsGroup>("groups", registered);
export const settingsPanels = (registered: ExtensionDef[] = extensionStore.state.registered) => settingsOf<SettingsPanel>("panels", registered);

// The group that carries the relay panel above its own settings.
export const RELAY_GROUP_ID = "network";
