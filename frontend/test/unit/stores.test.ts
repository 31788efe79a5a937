import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_PREFERENCES, loadPreferences, PREFERENCES_KEY } from "../../src/stores/preferences";
import { showToast, toasts } from "../../src/stores/toast";

afterEach(() => localStorage.clear());

describe("preferences", () => {
  it.each([
    ["nothing stored", null, DEFAULT_PREFERENCES],
    ["unreadable", "{not json", DEFAULT_PREFERENCES],
    ["an array", "[1,2]", DEFAULT_PREFERENCES],
    ["stored keys override", '{"theme":"dark","toolbarVisible":true,"unknown":1}', { ...DEFAULT_PREFERENCES, theme: "dark", toolbarVisible: true }],
  ])("%s", (_n, stored, expected) => {
    if (stored !== null) localStorage.setItem(PREFERENCES_KEY, stored);
    expect(loadPreferences()).toEqual(expected);
  });
});

describe("toasts", () => {
  it("numbers them and removes each when its time is up", () => {
    vi.useFakeTimers();
    try {
      const a = showToast("info", "one");
      const b = showToast("error", "two", 8000);
      expect(a).toMatch(/^toast-\d+$/);
      expect(toasts.map((t) => [t.message, t.duration])).toEqual([
        ["one", 5000],
        ["two", 8000],
      ]);
      vi.advanceTimersByTime(5000);
      expect(toasts.map((t) => t.id)).toEqual([b]);
      vi.advanceTimersByTime(3000);
      expect(toasts).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
