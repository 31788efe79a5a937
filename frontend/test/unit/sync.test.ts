import { afterEach, describe, expect, it, vi } from "vitest";
import {
  fileErrorText,
  formatPin,
  formatSize,
  onFileError,
  peerName,
  peerPlacement,
  radarColour,
  radarName,
  RADAR_COLOURS,
} from "../../src/stores/sync";
import { spacesStore } from "../../src/stores/spaces";
import { toasts } from "../../src/stores/toast";

describe("peers as shown", () => {
  it.each([
    ["123456", "12 · 34 · 56"],
    ["042917", "04 · 29 · 17"],
    ["12345", "12345"],
    ["1234567", "1234567"],
    ["12ab56", "12ab56"],
  ])("PIN %j is shown as %j", (pin, shown) => expect(formatPin(pin)).toBe(shown));

  it.each([
    [{ user_name: "u", user_label: "l", device_name: "d", short_name: "s" }, "u", "l"],
    [{ user_label: "l", device_name: "d", short_name: "s" }, "l", "l"],
    [{ device_name: "d", short_name: "s" }, "d", "d"],
    [{ short_name: "s" }, "s", "s"],
    [{}, "", "Unknown Peer"],
  ])("names %j: %j, on the radar %j", (peer, name, radar) => {
    expect(peerName(peer)).toBe(name);
    expect(radarName(peer)).toBe(radar);
  });

  it("colours a peer by the hash of its id, the same id the same colour", () => {
    const id = "a3".repeat(32);
    expect(RADAR_COLOURS).toContain(radarColour(id));
    expect(radarColour(id)).toBe(radarColour(id));
    expect(new Set(["a", "b", "c", "d", "e", "f", "g"].map(radarColour)).size).toBeGreaterThan(1);
  });

  it("moves a peer out along its direction until its box clears this device's box", () => {
    // This device 200 × 32, a peer 120 × 76: the half sizes added.
    const clear = { w: 160, h: 54 };
    for (let i = 0; i < 24; i++) {
      const p = peerPlacement(i, 560, clear);
      expect([i, Math.abs(p.x) >= clear.w || Math.abs(p.y) >= clear.h]).toEqual([i, true]);
      // Never nearer than without the rule, and on the same bearing.
      const plain = peerPlacement(i, 560);
      expect(Math.hypot(p.x, p.y)).toBeGreaterThanOrEqual(Math.hypot(plain.x, plain.y) - 1e-9);
      expect(Math.atan2(p.y, p.x)).toBeCloseTo(Math.atan2(plain.y, plain.x));
    }
  });

  it("places peers at 137.5° steps, 22 % of the width from the centre", () => {
    expect(peerPlacement(0, 1000)).toEqual({ x: 220, y: 0 });
    const p = peerPlacement(2, 1000);
    expect(Math.hypot(p.x, p.y)).toBeCloseTo(220);
    expect((Math.atan2(p.y, p.x) * 180) / Math.PI + 360).toBeCloseTo(275);
  });

  it.each([
    [0, "0 B"],
    [1536, "1.5 KB"],
    [2 ** 29, "512 MB"],
    [1.5 * 2 ** 30, "1.5 GB"],
  ])("size %d is %j", (n, s) => expect(formatSize(n)).toBe(s));
});

describe("peers' file errors", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["read", 'Could not send "a.md" to a peer: e'],
    ["send", 'Could not send "a.md" to a peer: e'],
    ["write", 'Could not save "a.md" from a peer: e'],
    ["delete folder", 'Could not delete the folder "a.md" from a peer: e'],
    ["chmod", 'Could not apply a change to "a.md" from a peer: e'],
  ])("%s", (op, text) => expect(fileErrorText(op, "a.md", "e")).toBe(text));

  it("shows the same operation and path once in 10 s, and only for the active space", () => {
    vi.useFakeTimers();
    spacesStore.setActiveSpace("s1");
    const shown = () => toasts.filter((t) => t.message.includes("x.md")).length;
    const p = { space_id: "s1", relative_path: "x.md", op: "write", error: "full" };
    for (let i = 0; i < 5; i++) onFileError(p, 1000 + i * 200);
    expect(shown()).toBe(1);
    onFileError({ ...p, op: "delete" }, 2000);
    onFileError({ ...p, space_id: "s2" }, 2000);
    expect(shown()).toBe(2);
    onFileError(p, 11001);
    expect(shown()).toBe(3);
  });
});
