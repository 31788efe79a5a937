import { describe, expect, it } from "vitest";
import { findMatches, replaceAll, replaceOne } from "../../src/lib/search";

const plain = { caseSensitive: false, regex: false };
const regex = { caseSensitive: true, regex: true };

describe("search provider", () => {
  it("caps at 500 matches", () => {
    expect(findMatches("a".repeat(1000), "a", plain)).toHaveLength(500);
  });
  it("answers nothing for an empty query or a broken expression", () => {
    expect(findMatches("abc", "", plain)).toEqual([]);
    expect(findMatches("a(b", "(", regex)).toEqual([]);
    expect(findMatches("a(b", "(", plain)).toHaveLength(1);
  });
  it("skips empty matches and ends", () => {
    const m = findMatches("baaab", "a*", regex);
    expect(m.map((x) => [x.index, x.length])).toEqual([[1, 3]]);
  });
  it("gives lines, columns and the line as context", () => {
    const m = findMatches("one\ntwo Two\nthree", "two", plain);
    expect(m.map(({ line, col, context }) => [line, col, context])).toEqual([
      [2, 1, "two Two"],
      [2, 5, "two Two"],
    ]);
    expect(findMatches("one\ntwo Two", "two", { caseSensitive: true, regex: false })).toHaveLength(1);
  });
  it("replaces literally without the regex option", () => {
    expect(replaceAll("a.b a.b", "a.b", "$&$&", plain)).toBe("$&$& $&$&");
    expect(replaceAll("axb", "a.b", "!", plain)).toBe("axb");
    expect(replaceAll("ab ab", "(a)b", "$1$1", regex)).toBe("aa aa");
    expect(replaceAll("ab", "(", "x", regex)).toBe("ab");
    const [first] = findMatches("x cat cat", "cat", plain);
    expect(replaceOne("x cat cat", first, "dog")).toBe("x dog cat");
  });
});

describe("search in all open files", async () => {
  const { searchTabs } = await import("../../src/components/SearchPanel");
  const tab = (id: string, content: string) => ({ id, content, fileType: "plaintext", filename: id }) as never;
  it("takes no further file once 1000 matches are listed", () => {
    const hits = searchTabs([tab("a", "x".repeat(600)), tab("b", "x".repeat(600)), tab("c", "x"), tab("d", "x")], "x", plain);
    expect(hits).toHaveLength(1000);
    expect(new Set(hits.map((h) => (h.tab as { id: string }).id))).toEqual(new Set(["a", "b"]));
    expect(searchTabs([tab("a", "x".repeat(10)), tab("b", "x")], "x", plain)).toHaveLength(11);
  });
});
