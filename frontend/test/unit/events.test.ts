import { describe, expect, it } from "vitest";
import { eventPath, linkedPath } from "../../src/startup";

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

describe("core-app links handed to the program", () => {
  it.each<[string, string | null]>([
    ["vorn://text/?path=%2Fhome%2Fa%2Fnotes%2Fplan%20one.md", "/home/a/notes/plan one.md"],
    ["vorn://sheets/?path=data.vncsv", "data.vncsv"],
    ["vorn://text/", null],
    ["vorn://text/?path=", null],
    ["vorn:nothing", null],
    ["/home/a/plain.md", null],
  ])("%s → %s", (link, expected) => expect(linkedPath(link)).toBe(expected));
});
