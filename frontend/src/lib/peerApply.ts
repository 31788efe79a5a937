// Applying a peer's CRDT update to a tab's document (loaded on demand with the first update).
import * as Y from "yjs";
import { REMOTE, isBoard } from "./liveDoc";

// "replaced": the actor took a peer's history; the tab takes the text and its document is rebuilt
// from the program's history (writing the text into the old document would leave it holding
// changes the program never gets, and every later local update would wait on them).
export type PeerOutcome = { kind: "reread" } | { kind: "text"; text: string } | { kind: "replaced"; text: string } | null;

export function applyPeerUpdate(rec: { doc: Y.Doc; text: Y.Text }, update: number[] | Uint8Array, replacedWith: string | null): PeerOutcome {
  const board = rec.doc.getMap("board");
  let boardChanged = false;
  const watch = () => {
    boardChanged = true;
  };
  board.observeDeep(watch);
  const before = rec.text.toString();
  try {
    if (replacedWith !== null && replacedWith !== undefined) {
      return isBoard(rec.doc) ? { kind: "reread" } : { kind: "replaced", text: replacedWith };
    } else {
      Y.applyUpdate(rec.doc, Uint8Array.from(update), REMOTE);
    }
  } finally {
    board.unobserveDeep(watch);
  }
  if (isBoard(rec.doc)) return boardChanged ? { kind: "reread" } : null;
  const after = rec.text.toString();
  return after !== before ? { kind: "text", text: after } : null;
}
