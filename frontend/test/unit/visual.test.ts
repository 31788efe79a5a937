import { describe, expect, it, vi } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { render } from "solid-js/web";
import {
  BoundedCache,
  cannotShow,
  editorContent,
  mergeMarkdown,
  fullMarkdownOf,
  markdownOf,
  newEditor,
  roundTrip,
  signature,
  splitBlocks,
} from "../../src/lib/visualMerge";
import { wrapSelection, toggleLinePrefix } from "../../src/components/Toolbar";
import { classifyLink, resolveLink } from "../../src/lib/links";
import { PositionMap } from "../../src/lib/visualPresence";
import { navMessage, previewDocument, previewPolicy } from "../../src/components/Preview";

// What the visual editor hands back for a file: load its editor content, take the Markdown.
const shown = (text: string) => roundTrip(editorContent(text));

describe("blocks", () => {
  it("splits top-level blocks by line, trims trailing blank lines and keeps definitions apart", () => {
    const t = "# H\n\n- a\n- b\n\n\npara\nline 2\n\n[r]: http://x\n[s]: http://y\n";
    expect(splitBlocks(t).map((b) => [b.text, b.definition])).toEqual([
      ["# H", false],
      ["- a\n- b", false],
      ["para\nline 2", false],
      ["[r]: http://x\n[s]: http://y", true],
    ]);
    const b = splitBlocks(t)[2];
    expect(t.slice(b.start, b.end)).toBe(b.text);
    expect(splitBlocks("")).toEqual([]);
    expect(splitBlocks("\n\n  \n")).toEqual([]);
  });

  it("signatures ignore emphasis markers and white space but not structure", () => {
    expect(signature("Some _x_  **y**\ntext")).toBe(signature("Some *x* y text"));
    expect(signature("a [l](u) `c` <b>h</b>")).toBe("paragraph_open:p\ntext:a\nlink:u\ntext:l\n/link\ncode:c\nhtml:<b>\ntext:h\nhtml:</b>\nparagraph_close:p");
    expect(signature("3. x")).toContain("ol:3");
    expect(signature("```js\ncode\n\n```")).toContain("code:js:code");
    expect(signature("- a")).not.toBe(signature("1. a"));
  });

  it("a table or raw HTML the editor would change is a source block; plain Markdown is not", () => {
    expect(cannotShow("| a | b |\n|---|---|\n| 1 | 2 |")).toBe(true);
    expect(cannotShow("* one\n* two")).toBe(false);
    expect(cannotShow("Some _emph_ text.")).toBe(false);
    const content = editorContent("Intro\n\n| a | b |\n|---|---|\n| 1 | <2> |\n\nEnd\n");
    expect(content).toBe('Intro\n\n<pre data-vorn-source="">| a | b |\n|---|---|\n| 1 | &lt;2&gt; |</pre>\n\nEnd\n');
  });
});

describe("round trips", () => {
  it.each([
    "# T\n\n* a\n* b\n\nSome _x_ and __y__ with `c` and [l](u).",
    "> quote\n> more\n\n1) one\n2) two\n\n---\n\n```js\nx\n```",
    "- [ ] task\n- [x] done\n\n<div>\nhtml\n</div>\n\na  \nb",
    '<pre data-vorn-source="">| a |\n|---|\n| &lt;1&gt; |</pre>\n\ntext',
  ])("agree with the editor's own loading: %j", (md) => {
    const editor = newEditor(document.createElement("div"), md);
    expect(roundTrip(md)).toBe(markdownOf(editor));
    editor.destroy();
  });
});

describe("the editor's Markdown block by block", () => {
  it.each([
    "* a\n* b\n\n- c\n\nSome _x_ [l](u).\n\n1. a\n\n1. b\n\n2) c\n\n3. d\n\n4) e\n\n- [ ] t\n\n* [x] u",
    "> q\n\n```js\nx\n```\n\n```\n\n```\n\n<div>\nh\n</div>\n\na  \nb",
    "![img](x.png)\n\n<!-- c -->\n\nx",
    "",
  ])("is the serialiser's, also after an edit: %j", (md) => {
    const editor = newEditor(document.createElement("div"), md);
    expect(markdownOf(editor)).toBe(fullMarkdownOf(editor));
    editor.commands.insertContentAt(1, "1. z\n\n");
    expect(markdownOf(editor)).toBe(fullMarkdownOf(editor));
    editor.destroy();
  });
});

describe("merging an edit back", () => {
  const FILE = [
    "# Title",
    "",
    "* one",
    "* two",
    "",
    "Some _emph_ text here.",
    "",
    "",
    "Other _para_ with __strong__ stays.",
    "",
    "| a | b |",
    "|---|---|",
    "| 1 | 2 |",
    "",
    "See [x][ref] and [y][other].",
    "",
    "[ref]: http://e.com",
    "[other]: http://f.com",
    "",
  ].join("\n");

  it("an untouched file comes back byte for byte", () => {
    expect(mergeMarkdown(shown(FILE), FILE)).toBe(FILE);
  });

  it("editing one word changes only that paragraph; markers, blank lines and definitions stay", () => {
    const M = shown(FILE).replace("text here", "text there");
    const out = mergeMarkdown(M, FILE);
    expect(out).toBe(FILE.replace("Some _emph_ text here.", "Some *emph* text there."));
  });

  it("a GFM table is a source block and is written back exactly, also when edited as source", () => {
    const M = shown(FILE);
    expect(M).toContain("| a | b |\n|---|---|\n| 1 | 2 |");
    const edited = M.replace("| 1 | 2 |", "| 1 | 3 |");
    expect(mergeMarkdown(edited, FILE)).toBe(FILE.replace("| 1 | 2 |", "| 1 | 3 |"));
  });

  it("end definitions survive an edit elsewhere, in their place", () => {
    const M = shown(FILE).replace("# Title", "# New title");
    const out = mergeMarkdown(M, FILE);
    expect(out.endsWith("See [x][ref] and [y][other].\n\n[ref]: http://e.com\n[other]: http://f.com\n")).toBe(true);
    expect(out.startsWith("# New title\n\n* one\n* two\n")).toBe(true);
  });

  it("new, removed and moved blocks", () => {
    const T = "A _a_\n\nB _b_\n\nC _c_\n";
    const m = shown(T);
    expect(mergeMarkdown(m.replace("B *b*", "B *b*\n\nNew"), T)).toBe("A _a_\n\nB _b_\n\nNew\n\nC _c_\n");
    expect(mergeMarkdown(m.replace("B *b*\n\n", ""), T)).toBe("A _a_\n\nC _c_\n");
    expect(mergeMarkdown("", T)).toBe("\n");
    expect(mergeMarkdown("x", "")).toBe("x");
  });

  it("trailing line feeds come from the file", () => {
    expect(mergeMarkdown("A\n\nB changed", "A\n\nB\n\n\n")).toBe("A\n\nB changed\n\n\n");
    expect(mergeMarkdown("A\n\nB changed\n", "A\n\nB")).toBe("A\n\nB changed");
  });

  it("a file the editor cannot reproduce is detected (the warning's test)", () => {
    // Three lists, one per marker: the editor writes them all with "-".
    const T = "* a\n\n- b\n\n+ c\n";
    expect(mergeMarkdown(shown(T), T) === T).toBe(false);
    expect(mergeMarkdown(shown(FILE), FILE) === FILE).toBe(true);
  });
});

describe("the bounded caches", () => {
  it("drop the oldest entry when full", () => {
    const c = new BoundedCache<number>(2);
    c.set("a", 1);
    c.set("b", 2);
    c.set("c", 3);
    expect([c.has("a"), c.get("b"), c.get("c"), c.size]).toEqual([false, 2, 3, 2]);
  });
});

describe("Plain mode formatting", () => {
  const view = (doc: string, from: number, to = from) => new EditorView({ state: EditorState.create({ doc, selection: { anchor: from, head: to } }) });
  const sel = (v: EditorView) => v.state.sliceDoc(v.state.selection.main.from, v.state.selection.main.to);
  it.each([
    // [text, from, to, result, selected after]
    ["x **bold** y", 2, 10, "x bold y", "bold"], // the selection holds the markers
    ["x **bold** y", 4, 8, "x bold y", "bold"], // the markers lie just outside it
    ["x  y", 2, 2, "x **bold text** y", "bold text"], // nothing selected
    ["x word y", 2, 6, "x **word** y", "word"],
    ["****", 2, 2, "", ""], // empty markers around the cursor
  ])("Bold on %j [%i, %i]", (doc, from, to, result, selected) => {
    const v = view(doc, from, to);
    wrapSelection(v, "**", "**", "bold text");
    expect(v.state.doc.toString()).toBe(result);
    expect(sel(v)).toBe(selected);
  });
  it("line prefixes toggle at the line's start and move the selection", () => {
    const v = view("one\ntwo", 5);
    toggleLinePrefix(v, "# ");
    expect(v.state.doc.toString()).toBe("one\n# two");
    expect(v.state.selection.main.head).toBe(7);
    toggleLinePrefix(v, "# ");
    expect(v.state.doc.toString()).toBe("one\ntwo");
  });
});

describe("links", () => {
  it.each([
    ["", "ignore"],
    ["  ", "ignore"],
    ["#x", "ignore"],
    ["mailto:a@b.c", "ignore"],
    ["TEL:123", "ignore"],
    ["data:text/html,x", "ignore"],
    ["JavaScript:alert(1)", "ignore"],
    ["HTTPS://example.com", "web"],
    ["http://example.com", "web"],
    ["//example.com/x", "web"],
    ["../notes/a.md", "file"],
    ["b.md#part", "file"],
  ])("%j is %s", (address, kind) => expect(classifyLink(address)).toBe(kind));
  it.each([
    ["/w/space/docs/x.md", "../notes/a.md", "/w/space/notes/a.md"],
    ["/w/space/docs/x.md", "./b.md", "/w/space/docs/b.md"],
    ["/w/space/docs/x.md", " sub\\c.md ", "/w/space/docs/sub/c.md"],
    ["C:\\w\\docs\\x.md", "../notes/a.md", "C:\\w\\notes\\a.md"],
    ["/x.md", "../../a.md", "/a.md"],
  ])("from %s, %j opens %s", (tab, address, path) => expect(resolveLink(tab, address)).toBe(path));
});

describe("HTML preview document", () => {
  const O = "http://app.test";
  it.each([
    ["<html><head><title>t</title></head><body><p>x</p></body></html>", "<html><head><base href=\"B\"><title>t</title></head><body><script src=\"S\"></script><p>x</p></body></html>"],
    ["<html lang=en><p>x</p></html>", "<html lang=en><head><base href=\"B\"></head><p>x</p><script src=\"S\"></script></html>"],
    ["<p>x</p>", "<head><base href=\"B\"></head><p>x</p><script src=\"S\"></script>"],
    ["<!DOCTYPE html><p>x</p>", "<!DOCTYPE html><head><base href=\"B\"></head><p>x</p><script src=\"S\"></script>"],
  ])("%j", (html, expected) => {
    const out = previewDocument(html, "/w/my site/index.html", O);
    const policy = `<meta http-equiv="Content-Security-Policy" content="${previewPolicy("asset://localhost/w/my%20site/", O)}">`;
    const want = expected.replace("B", "asset://localhost/w/my%20site/").replace("S", O + "/vorn-link-catcher.js");
    // The policy comes before any markup of the page (after the doctype, which stays first).
    const doctype = /^<!DOCTYPE html>/.exec(want)?.[0] ?? "";
    expect(out).toBe(doctype + policy + want.slice(doctype.length));
  });
  it("lets the page load only from its own folder and the link catcher, and read nothing", () => {
    const policy = previewPolicy("asset://localhost/w/a;b's/", O);
    const directives = new Map(policy.split("; ").map((d) => [d.split(" ")[0], d.split(" ").slice(1).join(" ")]));
    const folder = "asset://localhost/w/a%3Bb%27s/";
    expect(directives.get("default-src")).toBe("'none'");
    expect(directives.get("script-src")).toBe(`${folder} ${O}/vorn-link-catcher.js 'self'`);
    expect(directives.get("img-src")).toBe(`${folder} data:`);
    for (const d of ["connect-src", "frame-src", "worker-src", "object-src", "form-action"]) expect(directives.get(d)).toBe("'none'");
    expect(directives.get("base-uri")).toBe(folder);
  });
  it("without a folder the text is shown unchanged", () => {
    expect(previewDocument("<p>x</p>", null, O)).toBe("<p>x</p>");
    expect(previewDocument("<p>x</p>", "index.html", O)).toBe("<p>x</p>");
  });
  it("a message counts only when it comes from the frame", () => {
    const frame = {} as Window;
    const data = { type: "vorn_html_nav", href: "a.html", ctrlKey: true };
    expect(navMessage(new MessageEvent("message", { data }), frame)).toBeNull();
    expect(navMessage({ data, source: frame } as unknown as MessageEvent, frame)).toEqual(data);
    expect(navMessage({ data: { type: "other" }, source: frame } as unknown as MessageEvent, frame)).toBeNull();
  });
});

describe("the visual editor", () => {
  // jsdom lays nothing out; the editor asks for rectangles when it scrolls the selection into view.
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
  it("shows the warning for a file it cannot reproduce, and Dismiss hides it", async () => {
    const { fileStore } = await import("../../src/stores/files");
    const { default: VisualEditor } = await import("../../src/components/VisualEditor");
    const tab = fileStore.newUntitled("w.md", "markdown");
    fileStore.updateTab(tab.id, { content: "* a\n\n- b\n\n+ c\n" });
    const host = document.createElement("div");
    document.body.append(host);
    const dispose = render(() => VisualEditor({ tab: fileStore.tabById(tab.id)! }), host);
    await vi.waitFor(() => expect(host.querySelector(".fidelity-warning")).not.toBeNull());
    (host.querySelector(".fidelity-warning button") as HTMLButtonElement).click();
    expect(host.querySelector(".fidelity-warning")).toBeNull();
    dispose();
    host.remove();
  });

  it("writes each edit into the tab's text as a merge and reloads on a change from elsewhere", async () => {
    const { fileStore } = await import("../../src/stores/files");
    const { richEditors } = await import("../../src/components/Toolbar");
    const { default: VisualEditor } = await import("../../src/components/VisualEditor");
    const T = "* one\n* two\n\nA _word_ here.\n\n[r]: http://x\n";
    const tab = fileStore.newUntitled("e.md", "markdown");
    fileStore.updateTab(tab.id, { content: T });
    const host = document.createElement("div");
    document.body.append(host);
    const dispose = render(() => VisualEditor({ tab: fileStore.tabById(tab.id)! }), host);
    const rec = fileStore.docFor(tab.id);
    const ed = richEditors.get(tab.id)!;
    let updates = 0;
    rec.doc.on("update", () => updates++);
    // Type at the end of "here".
    let at = -1;
    ed.state.doc.descendants((n, pos) => {
      if (n.isText && n.text?.includes("here")) at = pos + n.text.indexOf("here") + 4;
    });
    ed.commands.insertContentAt(at, "!");
    expect(rec.text.toString()).toBe("* one\n* two\n\nA *word* here!.\n\n[r]: http://x\n");
    expect(fileStore.tabById(tab.id)!.content).toBe(rec.text.toString());
    expect(updates).toBe(1);
    // A peer's change reloads the editor and is not written back.
    rec.doc.transact(() => rec.text.insert(0, "# Head\n\n"), "remote");
    expect(ed.getText()).toContain("Head");
    expect(rec.text.toString().startsWith("# Head\n\n* one")).toBe(true);
    expect(updates).toBe(2);
    dispose();
    host.remove();
  });
});

describe("cursor positions between the text and the visual editor", () => {
  it("puts every visible character of the text on the same character in the editor, and back", () => {
    const texts = [
      "# Head\n\nsome **bold** and _it_ text\nnext line\n\n- a\n- b\n\n> quote [link](http://x.y/z) end\n",
      "para one\n\n[r]: http://x\n\nafter `code` done",
      "1. one\n2. two\n\n---\n\nlast",
    ];
    for (const text of texts) {
      const editor = newEditor(document.createElement("div"), editorContent(text));
      const doc = editor.state.doc;
      const map = new PositionMap(doc, text);
      const skip = splitBlocks(text).filter((b) => b.definition);
      for (let o = 0; o < text.length; o++) {
        if (!/[a-z]/.test(text[o]) || skip.some((b) => o >= b.start && o < b.end)) continue;
        // Inside a link's address nothing is visible.
        if (text.slice(0, o).lastIndexOf("](") > text.slice(0, o).lastIndexOf(")")) continue;
        const p = map.toDoc(o, doc.content.size);
        expect([text, o, doc.textBetween(p, p + 1)]).toEqual([text, o, text[o]]);
        expect([text, p, map.toText(p)]).toEqual([text, p, o]);
      }
      // The end of the text is the end of the last block; positions never leave the document.
      expect(map.toDoc(text.length, doc.content.size)).toBeLessThanOrEqual(doc.content.size);
      expect(map.toText(doc.content.size)).toBeLessThanOrEqual(text.length);
      editor.destroy();
    }
  });
});
