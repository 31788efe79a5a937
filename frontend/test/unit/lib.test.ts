import { describe, expect, it, vi } from "vitest";
import { encodeRandom, encodeTime, ulid } from "../../src/lib/ulid";
import { errorText } from "../../src/lib/errors";
import { colourIndex, PROFILE_COLOURS, profileOf } from "../../src/lib/profile";
import { decide, decideAsking, type DiskChange } from "../../src/lib/diskChange";
import { NotifyThrottle } from "../../src/lib/notifyThrottle";
import { firstFreeName, nameProblem, relativeTo, spaceFolderName, untitledName, listed } from "../../src/lib/paths";
import { renderMarkdownFallback } from "../../src/lib/commands";

describe("ULID", () => {
  it("encodes the time in 10 characters and 80 random bits in 16", () => {
    expect(encodeTime(0)).toBe("0000000000");
    expect(encodeTime(2 ** 48 - 1)).toBe("7ZZZZZZZZZ");
    expect(encodeTime(1469918176385)).toBe("01ARYZ6S41"); // the format's published example
    expect(encodeRandom(new Uint8Array(10))).toBe("0".repeat(16));
    expect(encodeRandom(new Uint8Array(10).fill(255))).toBe("Z".repeat(16));
    expect(() => encodeTime(-1)).toThrow();
    expect(() => encodeTime(2 ** 48)).toThrow();
  });
  it("makes distinct ids of Crockford base 32 that sort by time", () => {
    const a = ulid(1000);
    const b = ulid(2000);
    expect(a).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(a < b).toBe(true);
    expect(new Set(Array.from({ length: 100 }, () => ulid(5))).size).toBe(100);
  });
});

describe("error texts", () => {
  it.each([
    ["  disk full \n", "disk full"],
    [new Error(" boom "), "boom"],
    [{ message: "  told " }, "told"],
    [{ message: "" }, "fallback"],
    [{ code: 5 }, "fallback"],
    ["   ", "fallback"],
    [null, "fallback"],
    [42, "fallback"],
  ])("%j reads %j", (input, out) => expect(errorText(input, "fallback")).toBe(out));
});

describe("profile colour", () => {
  it("picks by the hash of the user id", () => {
    // sha256("alice"): the same handle gives the same colour on every device.
    expect(PROFILE_COLOURS[colourIndex("2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90")]).toBe("#795548");
    expect(colourIndex("a")).toBe(97 % 19); // h = 97
    expect(colourIndex("ab")).toBe((98 + (97 << 5) - 97) % 19);
    expect(colourIndex("")).toBe(0);
  });
  it("derives the shown name and the light colour", () => {
    const base = { user_id: "a", is_anonymous: false, devices: [{ device_name: "laptop" }] };
    expect(profileOf(null)).toEqual({ name: "Connecting...", color: "#999999", colorLight: "#99999933" });
    expect(profileOf({ ...base, label: "ann" })).toMatchObject({ name: "ann", color: "#9c27b0", colorLight: "#9c27b033" });
    expect(profileOf({ ...base, label: "  " }).name).toBe("laptop");
    expect(profileOf({ ...base, label: "", devices: [], is_anonymous: true }).name).toBe("Anonymous");
    expect(profileOf({ ...base, label: "", devices: [] }).name).toBe("User");
  });
});

describe("changes on disk", () => {
  const c = (p: Partial<DiskChange>): DiskChange => ({
    policy: "host",
    diskText: "disk",
    content: "buffer",
    savedContent: "saved",
    syncActive: false,
    liveDocument: false,
    ...p,
  });
  it.each([
    ["host: disk equals saved", c({ diskText: "saved" }), "nothing"],
    ["host: sync on, live document", c({ syncActive: true, liveDocument: true }), "notify"],
    ["host: sync on, no document", c({ syncActive: true }), "reload-notify"],
    ["host: sync off", c({}), "ask"],
    ["host: unreadable, sync off", c({ diskText: null }), "ask"],
    ["immediate: unreadable", c({ policy: "immediate", diskText: null }), "nothing"],
    ["immediate: equals the buffer", c({ policy: "immediate", diskText: "buffer" }), "nothing"],
    ["deferred: equals saved", c({ policy: "deferred", diskText: "saved" }), "nothing"],
    ["deferred: sync on", c({ policy: "deferred", syncActive: true }), "reload-notify"],
    ["deferred: sync off", c({ policy: "deferred" }), "reload"],
    ["immediate: sync on", c({ policy: "immediate", syncActive: true }), "reload"],
  ])("%s", (_name, change, action) => expect(decide(change)).toBe(action));

  it("asks sync only when the first decision is not nothing", async () => {
    const ask = vi.fn(async () => true);
    const base = { policy: "host" as const, content: "b", savedContent: "s", liveDocument: false };
    expect(await decideAsking({ ...base, diskText: "s" }, ask)).toBe("nothing");
    expect(ask).not.toHaveBeenCalled();
    expect(await decideAsking({ ...base, diskText: "x" }, ask)).toBe("reload-notify");
    expect(ask).toHaveBeenCalledTimes(1);
  });
});

describe("failed sync notifications", () => {
  it("six failures in two seconds give two toasts", () => {
    vi.useFakeTimers();
    try {
      const shown: string[] = [];
      let now = 0;
      const t = new NotifyThrottle((_type, message) => shown.push(message), () => now);
      for (let i = 0; i < 6; i++) {
        t.failed("saved", "notes/a.md", "offline");
        now += 400;
        vi.advanceTimersByTime(400);
      }
      vi.advanceTimersByTime(5000);
      expect(shown).toEqual([
        '"notes/a.md" was saved here, but the change did not reach your other devices: offline',
        "5 further changes did not reach your other devices. The log has the full list.",
      ]);
      now += 10000;
      t.failed("renamed", "b.md", "x");
      t.failed("deleted", "c.md", "y");
      vi.advanceTimersByTime(5000);
      expect(shown.slice(2)).toEqual([
        '"b.md" was renamed here, but the change did not reach your other devices: x',
        "1 further change did not reach your other devices. The log has the full list.",
      ]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("paths and names", () => {
  it("finds the space-relative path exactly", () => {
    expect(relativeTo("/w/space", "/w/space/a.md")).toBe("a.md");
    expect(relativeTo("/w/space/", "/w/space")).toBe("");
    expect(relativeTo("/w/space", "C:\\x".replace("C:", "/w/space"))).toBe("x");
    expect(relativeTo("/w/Space", "/w/space/a.md")).toBeNull(); // another folder on Linux
    expect(relativeTo("/w/space", "/w/spaces/a.md")).toBeNull();
  });
  it.each([
    ["../x.md", true],
    ["a/b", true],
    ["a\\b", true],
    ["..", true],
    [".", true],
    ["", true],
    [".hidden", false],
    ["notes.md", false],
  ])("name %j refused: %s", (name, refused) => expect(nameProblem(name) !== null).toBe(refused));
  it("names new spaces and files", () => {
    expect(spaceFolderName("  Q3 Plan! ")).toBe("q3-plan-");
    expect(spaceFolderName("My Project")).toBe("my-project");
    expect(untitledName(0)).toBe("Untitled");
    expect(untitledName(2)).toBe("Untitled 3");
    expect(firstFreeName(".md", ["untitled.MD", "Untitled 1.md"])).toBe("Untitled 2.md");
    expect(firstFreeName(".txt", [])).toBe("Untitled.txt");
  });
  it("hides dot files and agent files unless asked", () => {
    expect(listed(".vorn", false, false)).toBe(false);
    expect(listed("AGENTS.md", false, false)).toBe(false);
    expect(listed("AGENTS.md", false, true)).toBe(true);
    expect(listed("notes.md", false, false)).toBe(true);
  });
});

describe("Markdown outside the shell", () => {
  it("escapes before it formats", () => {
    expect(renderMarkdownFallback("# T\n<b>&</b> **x** *y* `z`")).toBe(
      "<h1>T</h1><br>&lt;b&gt;&amp;&lt;/b&gt; <strong>x</strong> <em>y</em> <code>z</code>",
    );
  });
});
