// Visual Markdown on a 76 kB, 1,000-block file in jsdom: the first computation of the canonical
// forms, each edit's merge (the editor's Markdown merged into the file's text and written into the
// tab's text document as a character diff), and the re-render after a peer changes one block.
// Target: merge p50 <= 50 ms. Prints one line per figure.
import * as Y from "../../frontend/node_modules/yjs/dist/yjs.mjs";
import diff from "../../frontend/node_modules/fast-diff/diff.js";
import { editorContent, markdownOf, mergeMarkdown, newEditor, prepare, splitBlocks } from "../../frontend/src/lib/visualMerge";

declare const test: (name: string, fn: () => Promise<void>) => void;

const EDITS = 60;
const PEER_CHANGES = 20;

// A deterministic file mixing the constructs people write.
function makeFile(blocks: number): string {
  let seed = 7;
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
  const words = ["alpha", "beta", "gamma", "delta", "layer", "keep", "files", "space", "sync", "peer", "note", "draft"];
  const sentence = (n: number) => Array.from({ length: n }, () => words[rnd(words.length)]).join(" ");
  const out: string[] = [];
  for (let i = 0; i < blocks; i++) {
    switch (i % 10) {
      case 0:
        out.push(`## Section ${i / 10 + 1}`);
        break;
      case 3:
        out.push(`* ${sentence(4)}\n* ${sentence(5)}\n* ${sentence(3)}`);
        break;
      case 5:
        out.push("```js\nconst x = " + i + ";\nconsole.log(x);\n```");
        break;
      case 7:
        out.push(`> ${sentence(9)}`);
        break;
      case 9:
        out.push(i % 50 === 49 ? "| a | b |\n|---|---|\n| " + i + " | x |" : `1. ${sentence(4)}\n2. ${sentence(4)}`);
        break;
      default:
        out.push(`${sentence(6)} _${words[rnd(words.length)]}_ ${sentence(4)} **${sentence(2)}** ${sentence(3)}.`);
    }
  }
  return out.join("\n\n") + "\n";
}

function write(text: Y.Text, next: string): void {
  const current = text.toString();
  text.doc!.transact(() => {
    let pos = 0;
    for (const [op, chunk] of diff(current, next)) {
      if (op === 0) pos += chunk.length;
      else if (op === -1) text.delete(pos, chunk.length);
      else {
        text.insert(pos, chunk);
        pos += chunk.length;
      }
    }
  });
}

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const ms = (x: number) => x.toFixed(1) + " ms";

test("visual merge", async () => {
  Range.prototype.getClientRects = () => [] as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
  const file = makeFile(1000);
  const blocks = splitBlocks(file).length;
  console.log(`file: ${file.length} bytes, ${blocks} blocks`);
  const doc = new Y.Doc();
  const ytext = doc.getText("content");
  ytext.insert(0, file);

  let t = performance.now();
  const content = editorContent(file);
  const host = document.createElement("div");
  document.body.append(host);
  const editor = newEditor(host, content);
  const load = performance.now() - t;
  t = performance.now();
  await prepare(file, () => true);
  const first = performance.now() - t;
  console.log(`first load (editor content + editor): ${ms(load)}; canonical forms (40-block slices): ${ms(first)}`);

  // Edits: one character typed into a paragraph somewhere in the file.
  const merges: number[] = [];
  const serialise: number[] = [];
  const paragraphs: number[] = [];
  editor.state.doc.forEach((node, offset) => {
    if (node.type.name === "paragraph") paragraphs.push(offset + 2);
  });
  for (let i = 0; i < EDITS; i++) {
    const at = paragraphs[(i * 37) % paragraphs.length];
    editor.commands.insertContentAt(at, "z");
    const s = performance.now();
    const M = markdownOf(editor);
    serialise.push(performance.now() - s);
    const next = mergeMarkdown(M, ytext.toString());
    write(ytext, next);
    merges.push(performance.now() - s);
  }
  console.log(`per-edit merge: p50 ${ms(pct(merges, 50))}, p90 ${ms(pct(merges, 90))}, max ${ms(Math.max(...merges))} (target p50 <= 50 ms; ${EDITS} edits)`);
  console.log(`  of which the editor's Markdown (changed blocks serialised): p50 ${ms(pct(serialise, 50))}`);

  // A peer changes one word of one block: the editor reloads the new text.
  const renders: number[] = [];
  for (let i = 0; i < PEER_CHANGES; i++) {
    const text = ytext.toString();
    const b = splitBlocks(text)[(i * 53 + 11) % blocks];
    const next = text.slice(0, b.start) + "peer" + i + " " + text.slice(b.start);
    const s = performance.now();
    editor.commands.setContent(editorContent(next), { emitUpdate: false });
    renders.push(performance.now() - s);
    write(ytext, next);
  }
  console.log(`peer-change re-render: p50 ${ms(pct(renders, 50))}, max ${ms(Math.max(...renders))} (${PEER_CHANGES} changes)`);
  editor.destroy();
});
