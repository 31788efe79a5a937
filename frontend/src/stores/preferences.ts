// The person's preferences, kept under "vorn-preferences".
import { createStore } from "solid-js/store";
import { createEffect, createRoot } from "solid-js";
import { readJson, write } from "../lib/storage";

export interface Preferences {
  rememberOpenFiles: boolean;
  showPathBar: boolean;
  maintainUnsavedNewFiles: boolean;
  maintainUnsavedEditsForSaved: boolean;
  showRemoteCursors: boolean;
  autoOpenFolderBrowser: boolean;
  toolbarVisible: boolean;
  showRelativePath: boolean;
  customRelayUrl: string | null;
  theme: "light" | "dark" | "system";
  defaultSpaceLocation: string | null;
  openLinksInSplitView: boolean;
  showAiIntegrationFiles: boolean;
}

export const DEFAULT_PREFERENCES: Preferences = {
  rememberOpenFiles: true,
  showPathBar: true,
  maintainUnsavedNewFiles: true,
  maintainUnsavedEditsForSaved: true,
  showRemoteCursors: true,
  autoOpenFolderBrowser: true,
  toolbarVisible: false,
  showRelativePath: true,
  customRelayUrl: null,
  theme: "system",
  defaultSpaceLocation: null,
  openLinksInSplitView: true,
  showAiIntegrationFiles: false,
};

export const PREFERENCES_KEY = "vorn-preferences";

// Stored keys override the defaults; an unreadable value means the defaults.
export function loadPreferences(): Preferences {
  const stored = readJson<unknown>(PREFERENCES_KEY, null);
  const out: Preferences = { ...DEFAULT_PREFERENCES };
  if (stored && typeof stored === "object" && !Array.isArray(stored)) {
    for (const key of Object.keys(DEFAULT_PREFERENCES) as (keyof Preferences)[]) {
      if (key in (stored as object)) (out as unknown as Record<string, unknown>)[key] = (stored as Record<string, unknown>)[key];
    }
  }
  return out;
}

const [preferences, setPreferencesRaw] = createStore<Preferences>(loadPreferences());

createRoot(() => {
  createEffect(() => {
    write(PREFERENCES_KEY, JSON.stringify({ ...preferences }));
  });
});

export function setPreference<K extends keyof Preferences>(key: K, value: Preferences[K]): void {
  setPreferencesRaw(key, value as never);
}

export const preferencesStore = { preferences, setPreference };
export { preferences };
