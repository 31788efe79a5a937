import { describe, expect, it } from "vitest";
import { eventPath } from "../../src/startup";

describe("paths of workspace events", () => {
  it.each<[unknown, string | null, string]>([
    ["dos.txt", "/home/a/notes", "/home/a/notes/dos.txt"],
    ["docs/a.md", "/home/a/notes/", "/home/a/notes/docs/a.md"],
    ["/home/a/notes/x.md", "/home/a/notes", "/home/a/notes/x.md"],
    ["C:\\w\\x.md", "/home/a/notes", "C:\\w\\x.md"],
    ["dos.txt", null, "dos.txt"],
    [42, "/s", ""],
  ])("%s in %s → %s", (p, space, expected) => expect(eventPath(p, space)).toBe(expected));
});
