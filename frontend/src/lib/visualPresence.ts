// Cursors in the visual Markdown editor. Presence carries cursors as positions in the file's text;
// the rich-text editor shows a document made from that text. The map between the two pairs each
// visible character of a top-level node with its character in the matching Markdown block: the
// visible text is the block's text with the markup left out, so a greedy walk finds each one.
import type { Node as PmNode } from "@tiptap/pm/model";
import { splitBlocks } from "./visualMerge";

// One visible character (or, with `start`, the inside of a top-level node and the start of its
// block): its position in the rich-text document and its offset in the text.
interface Pair {
  pm: number;
  md: number;
  start?: boolean;
}

// How far ahead in the text a visible character is looked for (markup such as a link's address
// lies between two visible characters).
const LOOKAHEAD = 400;

const same = (visible: string, source: string) => visible === source || (visible === " " && source === "\n");

export class PositionMap {
  // In document order.
  private pairs: Pair[] = [];

  constructor(doc: PmNode, text: string) {
    const blocks = splitBlocks(text).filter((b) => !b.definition);
    let index = 0;
    doc.forEach((node, offset) => {
      const block = blocks[Math.min(index, blocks.length - 1)];
      index++;
      const inside = offset + 1;
      if (!block) {
        this.pairs.push({ pm: inside, md: text.length, start: true });
        return;
      }
      this.pairs.push({ pm: inside, md: block.start, start: true });
      let j = block.start;
      node.descendants((child, pos) => {
        if (!child.isText || !child.text) return true;
        const at = inside + pos;
        for (let i = 0; i < child.text.length; i++) {
          const c = child.text[i];
          let k = j;
          const limit = Math.min(block.end, j + LOOKAHEAD);
          while (k < limit && !same(c, text[k])) k++;
          if (k < limit) {
            this.pairs.push({ pm: at + i, md: k });
            j = k + 1;
          } else this.pairs.push({ pm: at + i, md: j });
        }
        return false;
      });
    });
  }

  // The position in the document of a caret at `offset` in the text.
  toDoc(offset: number, size: number): number {
    let best: number | null = null;
    for (const p of this.pairs) {
      if (p.start) {
        if (p.md <= offset) best = p.pm;
      } else if (p.md === offset) return clamp(p.pm, size);
      else if (p.md < offset) best = p.pm + 1;
    }
    return clamp(best ?? 1, size);
  }

  // The offset in the text of a caret at document position `pos`.
  toText(pos: number): number {
    let best = 0;
    for (const p of this.pairs) {
      if (p.start) {
        if (p.pm <= pos) best = p.md;
      } else if (p.pm === pos) return p.md;
      else if (p.pm < pos) best = p.md + 1;
    }
    return best;
  }
}

const clamp = (pos: number, size: number) => Math.max(0, Math.min(pos, size));
