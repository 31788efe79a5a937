// Visual Markdown without rewriting the file: the rich-text editor's Markdown is merged back into
// the file's own text block by block, so that only the blocks the person changed take the
// editor's style. Blocks the editor cannot reproduce are shown as raw source blocks.
import MarkdownIt from "markdown-it";
import type Token from "markdown-it/lib/token.mjs";
import { Editor, Node, createDocument, mergeAttributes, type AnyExtension } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import StarterKit from "@tiptap/starter-kit";
import { TaskItem, TaskList } from "@tiptap/extension-list";
import { Markdown } from "tiptap-markdown";

export interface Block {
  start: number;
  end: number;
  text: string;
  definition: boolean;
}

// A word ordinary text never holds: it marks the first block of a round trip.
export const SENTINEL = "vornsentinelq7x9k2";
export const SOURCE_TITLE = "Markdown visual mode cannot show — edited as source";
export const FIDELITY_WARNING =
  "Visual mode cannot reproduce this file exactly — editing here will change parts you did not touch. Switch to Plain to edit it safely.";

// ---------------------------------------------------------------------------------------------
// Caches

export class BoundedCache<V> {
  private map = new Map<string, V>();
  constructor(readonly limit: number) {}
  get(key: string): V | undefined {
    return this.map.get(key);
  }
  has(key: string): boolean {
    return this.map.has(key);
  }
  set(key: string, value: V): void {
    if (this.map.has(key)) this.map.delete(key);
    else if (this.map.size >= this.limit) {
      const oldest = this.map.keys().next();
      if (!oldest.done) this.map.delete(oldest.value);
    }
    this.map.set(key, value);
  }
  get size(): number {
    return this.map.size;
  }
  clear(): void {
    this.map.clear();
  }
}

export const CACHE_LIMIT = 20000;
export const CONTENT_CACHE_MAX_CHARS = 16384;
// A canonical form with its blocks' texts.
interface Canonical {
  form: string;
  blocks: string[];
}
const canonicalCache = new BoundedCache<Canonical>(CACHE_LIMIT);
const unshowableCache = new BoundedCache<boolean>(CACHE_LIMIT);
const contentCache = new BoundedCache<string>(CACHE_LIMIT);
export const caches = { canonical: canonicalCache, unshowable: unshowableCache, content: contentCache };

// ---------------------------------------------------------------------------------------------
// Blocks

const parser = new MarkdownIt({ html: true });
// Splitting needs only the block structure.
const splitter = new MarkdownIt({ html: true });
splitter.core.ruler.disable(["inline", "linkify", "replacements", "smartquotes", "text_join"], true);

function lineStarts(text: string): number[] {
  const starts = [0];
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 10) starts.push(i + 1);
  return starts;
}

export function splitBlocks(text: string): Block[] {
  const starts = lineStarts(text);
  const lineCount = starts.length;
  const lineEnd = (l: number) => (l + 1 < lineCount ? starts[l + 1] - 1 : text.length);
  const blank = (l: number) => text.slice(starts[l], lineEnd(l)).trim() === "";
  const covered = new Uint8Array(lineCount);
  const blocks: Block[] = [];
  for (const t of splitter.parse(text, {})) {
    if (t.level !== 0 || t.nesting < 0 || !t.map) continue;
    const [first, endLine] = t.map;
    let last = Math.min(endLine, lineCount) - 1;
    for (let l = first; l <= last; l++) covered[l] = 1;
    while (last > first && blank(last)) last--;
    const start = starts[first];
    const end = lineEnd(last);
    blocks.push({ start, end, text: text.slice(start, end), definition: false });
  }
  for (let l = 0; l < lineCount; ) {
    if (covered[l] || blank(l)) {
      l++;
      continue;
    }
    let last = l;
    while (last + 1 < lineCount && !covered[last + 1] && !blank(last + 1)) last++;
    const start = starts[l];
    const end = lineEnd(last);
    blocks.push({ start, end, text: text.slice(start, end), definition: true });
    l = last + 1;
  }
  return blocks.sort((a, b) => a.start - b.start);
}

// ---------------------------------------------------------------------------------------------
// Structural signature

function inlineSignature(children: Token[], out: string[]): void {
  let run = "";
  const flush = () => {
    const t = run.replace(/\s+/g, " ").trim();
    if (t) out.push("text:" + t);
    run = "";
  };
  for (const c of children) {
    switch (c.type) {
      case "text":
        run += c.content;
        break;
      case "softbreak":
        run += " ";
        break;
      case "em_open":
      case "em_close":
      case "strong_open":
      case "strong_close":
      case "s_open":
      case "s_close":
        break;
      case "hardbreak":
        flush();
        out.push("br");
        break;
      case "code_inline":
        flush();
        out.push("code:" + c.content);
        break;
      case "html_inline":
        flush();
        out.push("html:" + c.content);
        break;
      case "link_open":
        flush();
        out.push("link:" + (c.attrGet("href") ?? ""));
        break;
      case "link_close":
        flush();
        out.push("/link");
        break;
      case "image":
        flush();
        out.push("image:" + (c.attrGet("src") ?? "") + ":" + c.content);
        break;
      default:
        flush();
        out.push(c.type);
    }
  }
  flush();
}

export function signature(markdown: string): string {
  const out: string[] = [];
  for (const t of parser.parse(markdown, {})) {
    if (t.type === "inline") inlineSignature(t.children ?? [], out);
    else if (t.type === "fence" || t.type === "code_block") out.push("code:" + t.info + ":" + t.content.replace(/\n+$/, ""));
    else if (t.type === "html_block") out.push("html:" + t.content.trim());
    else if (t.type === "ordered_list_open") out.push("ol:" + (t.attrGet("start") ?? "1"));
    else out.push(t.type + ":" + t.tag);
  }
  return out.join("\n");
}

// ---------------------------------------------------------------------------------------------
// The rich-text editor: its extensions and the hidden instance used for round trips

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

export const SourceBlock = Node.create({
  name: "sourceBlock",
  group: "block",
  content: "text*",
  marks: "",
  code: true,
  defining: true,
  parseHTML() {
    return [{ tag: "pre[data-vorn-source]", preserveWhitespace: "full", priority: 100 }];
  },
  renderHTML({ HTMLAttributes }) {
    return ["pre", mergeAttributes(HTMLAttributes, { class: "vorn-source-block", spellcheck: "false", title: SOURCE_TITLE }), 0];
  },
  addStorage() {
    return {
      markdown: {
        serialize(state: { write(s: string): void; text(s: string, escape?: boolean): void; closeBlock(n: unknown): void }, node: { textContent: string }) {
          state.text(node.textContent, false);
          state.closeBlock(node);
        },
        parse: {
          // A soft line break reads as a space, as a Markdown renderer shows it; left as a bare
          // line feed it is dropped between two inline elements and the words run together.
          setup(md: { renderer: { rules: Record<string, unknown> } }) {
            md.renderer.rules.softbreak = () => " ";
          },
        },
      },
    };
  },
});

export function editorExtensions(): AnyExtension[] {
  return [
    StarterKit.configure({
      link: { openOnClick: false, autolink: false, linkOnPaste: false },
      underline: false,
      trailingNode: false,
    }),
    TaskList,
    TaskItem.configure({ nested: true }),
    SourceBlock,
    Markdown.configure({ html: true, tightLists: true, bulletListMarker: "-", linkify: false, breaks: false }),
  ];
}

interface MarkdownStorage {
  getMarkdown(): string;
  parser: { parse(markdown: string): string; md: { use(plugin: unknown, ...args: unknown[]): unknown } };
  serializer: { serialize(doc: PmNode): string };
}
const storageOf = (editor: Editor) => (editor.storage as unknown as { markdown: MarkdownStorage }).markdown;

export function newEditor(element: HTMLElement, content: string, editorProps: Record<string, unknown> = {}): Editor {
  const editor = new Editor({ element, extensions: editorExtensions(), content, editorProps });
  // The task-list syntax is added to the parser before every parse; once is enough (each time
  // would add another copy of its rule, and every later parse would run them all).
  const md = storageOf(editor).parser.md;
  const use = md.use.bind(md);
  const used = new Set<unknown>();
  md.use = (plugin: unknown, ...args: unknown[]) => {
    if (used.has(plugin)) return md;
    used.add(plugin);
    return use(plugin, ...args);
  };
  return editor;
}

// A round trip through the editor's parser, document model and serialiser; the hidden editor's
// view is never updated.
let hidden: Editor | null = null;
let scratch: Document | null = null;

// The parser and the editor each read HTML by parsing "<body>…</body>" into a new document; one
// scratch document serves them all during a round trip (each reads it before the next parse).
class ScratchParser {
  parseFromString(source: string, type: DOMParserSupportedType): Document {
    if (type !== "text/html" || !source.startsWith("<body>") || !source.endsWith("</body>")) return new RealParser().parseFromString(source, type);
    scratch ??= document.implementation.createHTMLDocument("");
    scratch.body.innerHTML = source.slice(6, -7);
    return scratch;
  }
}
const RealParser = typeof window !== "undefined" ? window.DOMParser : (undefined as unknown as typeof DOMParser);

export function roundTrip(markdown: string): string {
  if (!hidden) hidden = newEditor(document.createElement("div"), "");
  const storage = storageOf(hidden);
  window.DOMParser = ScratchParser as unknown as typeof DOMParser;
  try {
    const doc = createDocument(storage.parser.parse(markdown), hidden.schema);
    return storage.serializer.serialize(doc);
  } finally {
    window.DOMParser = RealParser;
  }
}

// The editor's Markdown, one top-level block at a time: unchanged blocks keep their node objects
// from one edit to the next, so their Markdown comes from a cache. As the serialiser does,
// neighbouring lists of one kind are kept apart by three line feeds, and every second one of a
// run of numbered lists is written with ")".
const nodeMarkdown = new WeakMap<PmNode, [string | undefined, string | undefined]>();
const LISTS = new Set(["bulletList", "orderedList", "taskList"]);
export function markdownOf(editor: Editor): string {
  const storage = storageOf(editor);
  const top = editor.schema.topNodeType;
  const alone = (node: PmNode) => storage.serializer.serialize(top.create(null, node));
  let out = "";
  let prev: PmNode | null = null;
  let run = 0;
  let empty = false;
  editor.state.doc.forEach((node) => {
    const adjacent = !!prev && prev.type === node.type;
    run = adjacent ? run + 1 : 0;
    const parity = node.type.name === "orderedList" ? run % 2 : 0;
    let entry = nodeMarkdown.get(node);
    if (!entry) nodeMarkdown.set(node, (entry = [undefined, undefined]));
    let md = entry[parity];
    if (md === undefined) {
      if (parity === 0) md = alone(node);
      else {
        const first = entry[0] ?? (entry[0] = alone(node));
        md = storage.serializer.serialize(top.create(null, [node, node])).slice(first.length + 3);
      }
      entry[parity] = md;
    }
    if (md === "") empty = true;
    if (prev) out += adjacent && LISTS.has(node.type.name) ? "\n\n\n" : "\n\n";
    out += md;
    prev = node;
  });
  // A block that writes nothing changes the spacing around it: the serialiser decides.
  return empty ? storage.getMarkdown() : out;
}

export const fullMarkdownOf = (editor: Editor): string => storageOf(editor).getMarkdown();

// ---------------------------------------------------------------------------------------------
// Canonical forms

function canonical(text: string, firstBlock: boolean): Canonical {
  const key = (firstBlock ? "1" : "0") + "\u0000" + text;
  const hit = canonicalCache.get(key);
  if (hit !== undefined) return hit;
  let form: string;
  if (firstBlock) form = roundTrip(text);
  else {
    const withSentinel = roundTrip(SENTINEL + "\n\n" + text);
    const blocks = splitBlocks(withSentinel);
    if (blocks.length > 0 && blocks[0].text === SENTINEL) form = blocks.length > 1 ? withSentinel.slice(blocks[1].start) : "";
    else form = roundTrip(text);
  }
  const result = { form, blocks: splitBlocks(form).map((b) => b.text) };
  canonicalCache.set(key, result);
  return result;
}

export const canonicalForm = (text: string, firstBlock: boolean): string => canonical(text, firstBlock).form;

const definitionsOf = (blocks: Block[]) =>
  blocks
    .filter((b) => b.definition)
    .map((b) => b.text)
    .join("\n\n");

// The text a block is judged by: reference links resolve as they do in the file.
function withDefinitions(block: Block, definitions: string): string {
  return !block.definition && definitions && block.text.includes("[") ? block.text + "\n\n" + definitions : block.text;
}

export function cannotShow(text: string): boolean {
  const hit = unshowableCache.get(text);
  if (hit !== undefined) return hit;
  const result = signature(text) !== signature(canonicalForm(text, true));
  unshowableCache.set(text, result);
  return result;
}

// What the rich-text editor is loaded with: blocks it cannot show become source blocks.
export function editorContent(text: string): string {
  const hit = contentCache.get(text);
  if (hit !== undefined) return hit;
  const blocks = splitBlocks(text);
  const defs = definitionsOf(blocks);
  let out = "";
  let at = 0;
  for (const b of blocks) {
    if (b.definition || !cannotShow(withDefinitions(b, defs))) continue;
    out += text.slice(at, b.start) + `<pre data-vorn-source="">${escapeHtml(b.text)}</pre>`;
    at = b.end;
  }
  out += text.slice(at);
  if (text.length <= CONTENT_CACHE_MAX_CHARS) contentCache.set(text, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Merging

interface Canon {
  text: string;
  source: number;
}

function canonicalBlocks(blocks: Block[]): Canon[] {
  const defs = definitionsOf(blocks);
  const out: Canon[] = [];
  let first = true;
  blocks.forEach((b, i) => {
    const parts = canonical(withDefinitions(b, defs), first).blocks;
    for (const p of parts) out.push({ text: p, source: i });
    if (parts.length > 0) first = false;
  });
  return out;
}

// Pairs canonical block i with editor block pair[i] (or -1).
function align(a: string[], b: string[]): number[] {
  const pair = new Array<number>(a.length).fill(-1);
  let lo = 0;
  while (lo < a.length && lo < b.length && a[lo] === b[lo]) pair[lo] = lo++;
  let ha = a.length;
  let hb = b.length;
  while (ha > lo && hb > lo && a[ha - 1] === b[hb - 1]) pair[--ha] = --hb;
  const n = ha - lo;
  const m = hb - lo;
  if (n === 0 || m === 0) return pair;
  // dp[i][j]: the longest common subsequence of a[lo+i..ha) and b[lo+j..hb).
  const w = m + 1;
  const dp = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      dp[i * w + j] = a[lo + i] === b[lo + j] ? dp[(i + 1) * w + j + 1] + 1 : Math.max(dp[(i + 1) * w + j], dp[i * w + j + 1]);
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[lo + i] === b[lo + j]) {
      pair[lo + i] = lo + j;
      i++;
      j++;
    } else if (dp[(i + 1) * w + j] >= dp[i * w + j + 1]) i++;
    else j++;
  }
  return pair;
}

type Piece = { kind: "file"; first: number; last: number; eFirst: number; eLast: number } | { kind: "editor"; e: number };

// The file's blocks: the text merged into is usually the previous merge's result.
const lastSplit = { text: null as string | null, blocks: [] as Block[] };
function fileBlocks(T: string): Block[] {
  if (lastSplit.text !== T) {
    lastSplit.blocks = splitBlocks(T);
    lastSplit.text = T;
  }
  return lastSplit.blocks;
}

export function mergeMarkdown(M: string, T: string): string {
  const src = fileBlocks(T);
  if (src.length === 0) return M;
  const ed = splitBlocks(M);
  const canon = canonicalBlocks(src);
  const pair = align(
    canon.map((c) => c.text),
    ed.map((e) => e.text),
  );

  // Unchanged source blocks and the editor blocks they cover.
  const n = src.length;
  const counts = new Array<number>(n).fill(0);
  const range: ([number, number] | null)[] = new Array(n).fill(null);
  const ok = new Array<boolean>(n).fill(true);
  canon.forEach((c, k) => {
    counts[c.source]++;
    const e = pair[k];
    if (e < 0) ok[c.source] = false;
    else {
      const r = range[c.source];
      if (!r) range[c.source] = [e, e];
      else if (r[1] + 1 === e) r[1] = e;
      else ok[c.source] = false;
    }
  });
  const unchanged = src.map((_, i) => counts[i] > 0 && ok[i] && range[i] !== null);

  // Runs the editor dropped, and where each stays.
  type Run = { first: number; last: number };
  const atStart: Run[] = [];
  const atEnd: Run[] = [];
  const before = new Map<number, Run[]>();
  const after = new Map<number, Run[]>();
  const push = (m: Map<number, Run[]>, k: number, r: Run) => m.set(k, [...(m.get(k) ?? []), r]);
  for (let i = 0; i < n; ) {
    if (counts[i] > 0) {
      i++;
      continue;
    }
    let last = i;
    while (last + 1 < n && counts[last + 1] === 0) last++;
    const run = { first: i, last };
    const prev = i - 1;
    const next = last + 1;
    if (prev >= 0 && unchanged[prev]) push(after, prev, run);
    else if (next < n && unchanged[next]) push(before, next, run);
    else if (i === 0) atStart.push(run);
    else if (last === n - 1) atEnd.push(run);
    else {
      let p = prev;
      while (p >= 0 && !unchanged[p]) p--;
      let q = next;
      while (q < n && !unchanged[q]) q++;
      if (p >= 0) push(after, p, run);
      else if (q < n) push(before, q, run);
      else atEnd.push(run);
    }
    i = last + 1;
  }

  const startsAt = new Map<number, number>();
  src.forEach((_, i) => unchanged[i] && startsAt.set((range[i] as [number, number])[0], i));
  const filePiece = (r: Run): Piece => ({ kind: "file", first: r.first, last: r.last, eFirst: -1, eLast: -1 });
  const pieces: Piece[] = atStart.map(filePiece);
  for (let e = 0; e < ed.length; ) {
    const s = startsAt.get(e);
    if (s === undefined) {
      pieces.push({ kind: "editor", e });
      e++;
      continue;
    }
    const [eFirst, eLast] = range[s] as [number, number];
    const bef = before.get(s) ?? [];
    const aft = after.get(s) ?? [];
    const adjBefore = bef.find((r) => r.last === s - 1);
    const adjAfter = aft.find((r) => r.first === s + 1);
    for (const r of bef) if (r !== adjBefore) pieces.push(filePiece(r));
    pieces.push({ kind: "file", first: adjBefore ? adjBefore.first : s, last: adjAfter ? adjAfter.last : s, eFirst, eLast });
    for (const r of aft) if (r !== adjAfter) pieces.push(filePiece(r));
    e = eLast + 1;
  }
  pieces.push(...atEnd.map(filePiece));

  // Writing.
  const gapBefore = (i: number) => T.slice(src[i - 1].end, src[i].start);
  const edLast = (p: Piece) => (p.kind === "editor" ? p.e : p.eLast);
  const edFirst = (p: Piece) => (p.kind === "editor" ? p.e : p.eFirst);
  let out = "";
  pieces.forEach((p, k) => {
    if (k === 0) {
      if ((p.kind === "file" && p.first === 0) || (p.kind === "editor" && !unchanged[0])) out += T.slice(0, src[0].start);
    } else {
      const a = pieces[k - 1];
      if (p.kind === "file" && p.first > 0) out += gapBefore(p.first);
      else if (a.kind === "file" && p.kind === "editor" && a.last + 1 < n && !unchanged[a.last + 1]) out += gapBefore(a.last + 1);
      else if (edLast(a) >= 0 && edFirst(p) >= 0 && edLast(a) + 1 === edFirst(p)) out += M.slice(ed[edLast(a)].end, ed[edFirst(p)].start);
      else out += "\n\n";
    }
    out += p.kind === "file" ? T.slice(src[p.first].start, src[p.last].end) : ed[p.e].text;
    if (k === pieces.length - 1 && p.kind === "file" && p.last === n - 1) out += T.slice(src[n - 1].end);
  });
  const trailing = (s: string) => s.length - s.replace(/\n+$/, "").length;
  const result = out.replace(/\n+$/, "") + "\n".repeat(trailing(T));
  return result;
}

// The first computation for a large file, in slices that yield to the page; false when the
// caller's document changed meanwhile.
export const SLICE = 40;
export async function prepare(text: string, current: () => boolean): Promise<boolean> {
  const blocks = splitBlocks(text);
  const defs = definitionsOf(blocks);
  let first = true;
  for (let i = 0; i < blocks.length; i++) {
    if (i > 0 && i % SLICE === 0) {
      await new Promise((r) => setTimeout(r, 0));
      if (!current()) return false;
    }
    const t = withDefinitions(blocks[i], defs);
    if (canonical(t, first).blocks.length > 0) first = false;
    if (!blocks[i].definition) cannotShow(t);
  }
  return current();
}
